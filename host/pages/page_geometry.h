// The vector line work of one page, as straight segments in page space, for
// the page's snapping and its line-work overlay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/app_state.h"
#include "base/result.h"

namespace karv::pages {

// The JSON text of the page's geometry: {"segments":[…],"flags":[…]}.
Result<std::string> get_page_geometry(AppState& state, std::string_view path, std::uint32_t page_index);

}  // namespace karv::pages
