// The page's commands around page images: render one page as PNG (waited
// for), prefetch pages into the caches (not waited for), and stop a
// document's service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_state.h"
#include "base/result.h"

namespace karv::pages {

Result<std::string> render_page(AppState& state, std::string_view path, std::uint32_t page_index, float scale,
                                std::int32_t rotation);  // PNG bytes
Result<void> prefetch_pages(AppState& state, std::string_view path, const std::vector<std::uint32_t>& page_indices,
                            float scale, std::int32_t rotation);
Result<void> clear_render_cache(AppState& state, std::string_view path);

}  // namespace karv::pages
