// Page information (page count and first page size) under the PDFium
// watchdog, and the probe that tells whether PDFium can be bound at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_state.h"
#include "base/result.h"

namespace karv::pages {

struct PageSize {
  float width = 0;
  float height = 0;
};

struct PageInfo {
  std::uint32_t page_count = 0;
  std::vector<PageSize> pages;  // exactly one: the first page, or 595 x 842
};

// {"page_count":N,"pages":[{"width":W,"height":H}]}
std::string to_json(const PageInfo& info);

Result<PageInfo> get_page_info(AppState& state, std::string_view path);
Result<bool> probe_pdfium(AppState& state);

}  // namespace karv::pages
