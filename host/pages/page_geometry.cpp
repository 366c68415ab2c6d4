// Page geometry (see page_geometry.h).
#include "pages/page_geometry.h"

namespace karv::pages {

Result<std::string> get_page_geometry(AppState&, std::string_view, std::uint32_t) {
  return make_error("not implemented yet");
}

}  // namespace karv::pages
