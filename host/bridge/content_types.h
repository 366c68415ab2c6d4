// The content type of an embedded page file, chosen from its name's extension.
#pragma once

#include <string_view>

namespace karv {

// The MIME type for a file path ("/lib/pdf.min.js" -> "text/javascript").
// Unknown extensions are "application/octet-stream". Letter case is ignored.
std::string_view content_type_for(std::string_view path);

// Text types are served with an explicit UTF-8 charset in the header, so the
// page never depends on the engine's guess.
bool is_text_type(std::string_view content_type);

}  // namespace karv
