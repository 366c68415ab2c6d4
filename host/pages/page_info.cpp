// Page information under the PDFium watchdog, and the PDFium probe (see
// page_info.h and page_info_watchdog.h).
#include "pages/page_info.h"

#include <optional>
#include <system_error>
#include <thread>

#include "base/json_writer.h"
#include "pages/document_service.h"
#include "pages/page_info_watchdog.h"
#include "pages/pdfium.h"

namespace karv::pages {

namespace {

// Shown by the page when the first page cannot be read (A4 in points).
constexpr PageSize kStandInSize{595.0f, 842.0f};

PageInfoReply read_page_info(const std::filesystem::path& resource_dir, const std::string& path) {
  auto lib = pdfium::Library::bind(pdfium::library_path(resource_dir));
  if (!lib) return std::move(lib).take_error();
  // Waits, without a time-out, while another thread holds PDFium; the
  // command's watchdog is what bounds this for the page.
  (*lib)->initialise();
  PageInfoReply out = [&]() -> PageInfoReply {
    auto doc = (*lib)->load_document(path);
    if (!doc) return std::move(doc).take_error();
    PageInfo info;
    info.page_count = doc->page_count();
    PageSize size = kStandInSize;
    if (auto page = doc->load_page(0)) size = PageSize{page->width(), page->height()};
    info.pages.push_back(size);
    return info;  // the page, then the document, are closed here
  }();
  (*lib)->shut_down();  // gives the PDFium right back
  return out;           // the library is unloaded as `lib` goes
}

}  // namespace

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

void page_info_worker(PageInfoJob job) {
  std::optional<PageInfoReply> message;
  try {
    message = read_page_info(job.resource_dir, job.path);
  } catch (...) {
    // Nothing is sent: the sending end goes with the job, and the waiting
    // command sees the thread end without a result.
    return;
  }
  job.reply.send(std::move(*message));  // false when the command gave up: ignored
}

Result<PageInfo> watch_page_info(AppState& state, std::string_view path, std::function<void(PageInfoJob)> body,
                                 std::chrono::milliseconds limit) {
  {
    auto hung = state.hung_paths.lock();
    if (!hung) return std::move(hung).take_error();
    if ((*hung)->count(std::string(path))) return make_error("pdfium_hung");
  }  // released: no lock is held while the thread runs or during the wait

  auto [reply, answer] = make_reply_channel<PageInfoReply>();
  try {
    // Never joined: PDFium may keep it waiting long after the command has
    // answered, and its late message is then discarded.
    std::thread(std::move(body), PageInfoJob{std::move(reply), state.resource_dir, std::string(path)}).detach();
  } catch (const std::system_error&) {
    return make_error("failed to spawn thread");
  }

  std::optional<PageInfoReply> message;
  if (answer.recv_for(limit, message) == ReplyReceiver<PageInfoReply>::Status::Message) return std::move(*message);

  // No answer in time, or the thread ended without one. A poisoned lock only
  // skips its step: the page must still hear "pdfium_hung".
  if (auto hung = state.hung_paths.lock()) (*hung)->insert(std::string(path));
  (void)close_document_service(state, path);
  return make_error("pdfium_hung");
}

Result<PageInfo> get_page_info(AppState& state, std::string_view path) {
  return watch_page_info(state, path, page_info_worker, kPageInfoLimit);
}

Result<bool> probe_pdfium(AppState& state) {
  // Only binds and drops the bindings (unloading the library): PDFium is
  // never initialised, so the probe never waits for a render worker.
  return pdfium::Library::bind(pdfium::library_path(state.resource_dir)).ok();
}

}  // namespace karv::pages
