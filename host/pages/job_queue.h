// The job queue of one document service: page requests go to the front and
// cancel every waiting prefetch; prefetches and geometry requests wait at the
// back in arrival order; closing it ends the workers and answers every
// request still waiting with a disconnect.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "pages/reply_channel.h"

namespace karv::pages {

// One answer of a worker: PNG bytes or geometry JSON text, or an error text.
using PageReply = Result<std::string>;

struct RenderJob {
  std::uint32_t page = 0;
  float scale = 0;
  std::int32_t rotation = 0;
  std::optional<ReplySender<PageReply>> reply;  // absent for a prefetch
};

struct GeometryJob {
  std::uint32_t page = 0;
  ReplySender<PageReply> reply;
};

// Only ever returned by next_job of a closed queue; never stored in one.
struct ShutdownJob {};

using PageJob = std::variant<RenderJob, GeometryJob, ShutdownJob>;

class JobQueue {
 public:
  // Puts a page request first, after dropping the waiting prefetches.
  void enqueue_front(PageJob job);
  // Appends a prefetch or geometry job.
  void enqueue_back(PageJob job);
  // Blocks until a job is there or the queue is closed (then ShutdownJob,
  // even with jobs left inside).
  PageJob next_job();
  // Closes the queue for good: drops every waiting job (their waiting
  // commands see a disconnect) and wakes every worker.
  void close_queue();

  bool closed() const;
  std::size_t size() const;

 private:
  // Lock rule: mu_ is innermost. Nothing else is locked while it is held;
  // dropped jobs (whose reply channels have locks of their own) are
  // destroyed only after it is released.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<PageJob> jobs_;
  bool closed_ = false;
};

}  // namespace karv::pages
