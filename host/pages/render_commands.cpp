// Render commands (see render_commands.h).
#include "pages/render_commands.h"

#include "pages/document_service.h"
#include "pages/job_queue.h"

namespace karv::pages {

namespace {

// Fails with the poisoned-lock text, or "pdfium_hung" for a hung path. The
// `hung_paths` lock is released before any other lock is taken.
Result<bool> is_hung(AppState& state, std::string_view path) {
  auto hung = state.hung_paths.lock();
  if (!hung) return std::move(hung).take_error();
  return (*hung)->count(std::string(path)) > 0;
}

}  // namespace

Result<std::string> render_page(AppState& state, std::string_view path, std::uint32_t page_index, float scale,
                                std::int32_t rotation) {
  auto hung = is_hung(state, path);
  if (!hung) return std::move(hung).take_error();
  if (*hung) return make_error("pdfium_hung");  // a hung path never starts a service

  auto queue = document_service(state, path);
  if (!queue) return std::move(queue).take_error();
  auto [sender, receiver] = make_reply_channel<PageReply>();
  (*queue)->enqueue_front(RenderJob{page_index, scale, rotation, std::move(sender)});
  // No lock is held while waiting; the command runs on the blocking pool, and
  // the queue reference is kept until the wait ends.
  std::optional<PageReply> reply = receiver.recv();
  if (!reply) return make_error("render worker dropped response");
  return std::move(*reply);
}

Result<void> prefetch_pages(AppState& state, std::string_view path, const std::vector<std::uint32_t>& page_indices,
                            float scale, std::int32_t rotation) {
  auto hung = is_hung(state, path);
  if (!hung) return std::move(hung).take_error();
  if (*hung) return success();

  auto queue = document_service(state, path);
  if (!queue) return std::move(queue).take_error();
  for (std::uint32_t page : page_indices) (*queue)->enqueue_back(RenderJob{page, scale, rotation, std::nullopt});
  return success();
}

Result<void> clear_render_cache(AppState& state, std::string_view path) {
  return close_document_service(state, path);
}

}  // namespace karv::pages
