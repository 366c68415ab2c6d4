// The get_page_geometry command (see page_geometry.h): one Geometry job
// through the document's service, waited for at most 2 seconds.
#include "pages/page_geometry.h"

#include <chrono>
#include <optional>

#include "pages/document_service.h"
#include "pages/job_queue.h"
#include "pages/reply_channel.h"

namespace karv::pages {

namespace {
constexpr auto kGeometryWait = std::chrono::seconds(2);
}

Result<std::string> get_page_geometry(AppState& state, std::string_view path, std::uint32_t page_index) {
  {
    // Held for the look-up alone: document_service takes `services` next,
    // and the two locks are never held together.
    auto hung = state.hung_paths.lock();
    if (!hung) return std::move(hung).take_error();
    if ((*hung)->count(std::string(path))) return make_error("pdfium_hung");
  }
  auto queue = document_service(state, path);
  if (!queue) return std::move(queue).take_error();

  auto [reply, answer] = make_reply_channel<PageReply>();
  (*queue)->enqueue_back(GeometryJob{page_index, std::move(reply)});

  // This command runs whole on the blocking pool, so the wait blocks no task
  // thread. A job dropped by a closed queue hangs up at once. On time-out the
  // job stays queued; the worker's later answer finds no receiver.
  std::optional<PageReply> message;
  if (answer.recv_for(kGeometryWait, message) != ReplyReceiver<PageReply>::Status::Message)
    return make_error("geometry timeout");
  return std::move(*message);
}

}  // namespace karv::pages
