// The text of an operating-system failure as the page sees it:
// "{message} (os error {code})", the system's message without trailing white
// space, then its error number in decimal.
#pragma once

#include <string>

#include "base/result.h"

namespace karv {

std::string os_error_text(int err);

// os_error_text as an Error, optionally behind a prefix such as "open 'x': ".
Error os_error(int err, const std::string& prefix = {});

}  // namespace karv
