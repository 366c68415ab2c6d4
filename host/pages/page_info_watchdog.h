// The page-information thread and the watchdog that waits for it. Split from
// page_info.h so tests can run the watchdog around a thread body of their own
// (one that hangs, or ends without an answer) and a shorter limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/app_state.h"
#include "base/result.h"
#include "pages/page_info.h"
#include "pages/reply_channel.h"

namespace karv::pages {

using PageInfoReply = Result<PageInfo>;

// What one page-information thread owns.
struct PageInfoJob {
  ReplySender<PageInfoReply> reply;
  std::filesystem::path resource_dir;
  std::string path;  // exactly as the page sent it
};

// The thread body of get_page_info: binds PDFium, waits for the PDFium right,
// reads the page count and the first page's size, gives everything back and
// then sends one message (dropped if nobody waits any more).
void page_info_worker(PageInfoJob job);

inline constexpr std::chrono::milliseconds kPageInfoLimit{8000};

// get_page_info with the thread body and the wait given. A body that ends
// without sending is treated like one that never answers: the path is marked
// hung and its service closed.
Result<PageInfo> watch_page_info(AppState& state, std::string_view path, std::function<void(PageInfoJob)> body,
                                 std::chrono::milliseconds limit);

}  // namespace karv::pages
