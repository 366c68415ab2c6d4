// Render commands (see render_commands.h).
#include "pages/render_commands.h"

namespace karv::pages {

Result<std::string> render_page(AppState&, std::string_view, std::uint32_t, float, std::int32_t) {
  return make_error("not implemented yet");
}
Result<void> prefetch_pages(AppState&, std::string_view, const std::vector<std::uint32_t>&, float, std::int32_t) {
  return make_error("not implemented yet");
}
Result<void> clear_render_cache(AppState&, std::string_view) { return make_error("not implemented yet"); }

}  // namespace karv::pages
