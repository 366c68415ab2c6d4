// Page information and the PDFium probe (see page_info.h).
#include "pages/page_info.h"

#include "app/json_writer.h"

namespace karv::pages {

std::string to_json(const PageInfo& info) {
  std::string out = "{\"page_count\":";
  json::append_u64(out, info.page_count);
  out += ",\"pages\":[";
  for (std::size_t i = 0; i < info.pages.size(); ++i) {
    if (i) out += ',';
    out += "{\"width\":";
    json::append_f32(out, info.pages[i].width);
    out += ",\"height\":";
    json::append_f32(out, info.pages[i].height);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<PageInfo> get_page_info(AppState&, std::string_view) { return make_error("not implemented yet"); }
Result<bool> probe_pdfium(AppState&) { return make_error("not implemented yet"); }

}  // namespace karv::pages
