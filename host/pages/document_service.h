// A document's render back-end: its job queue and the worker threads that
// serve it; one per document path in AppState::services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/app_state.h"
#include "base/result.h"
#include "pages/job_queue.h"
#include "pages/render_worker.h"

namespace karv::pages {

// A worker thread that is never joined: letting go of it detaches it, and the
// thread runs on until its queue is closed.
class WorkerHandle {
 public:
  explicit WorkerHandle(std::thread t) : thread_(std::move(t)) {}
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&&) = delete;
  ~WorkerHandle() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
};

struct DocumentService {
  std::vector<WorkerHandle> workers;
  std::shared_ptr<JobQueue> queue;  // each worker holds a reference too
};

// 4 workers with at least 8 logical processors, else 3 (also when the count
// is unknown, 0).
unsigned worker_count(unsigned logical_processors);

// Last-modification time of the file in whole seconds since 1970, 0 when it
// cannot be read or lies before 1970.
std::uint64_t modified_secs(const std::filesystem::path& file);

// The queue of the path's service, started with its workers when there is
// none. Fails with the poisoned-lock text or "failed to spawn thread".
Result<std::shared_ptr<JobQueue>> document_service(AppState& state, std::string_view path);

// Starts one worker thread; throws std::system_error when it cannot.
using WorkerSpawner = std::function<std::thread(WorkerContext)>;

// document_service with the worker count and the thread start given (tests).
Result<std::shared_ptr<JobQueue>> document_service(AppState& state, std::string_view path, unsigned workers,
                                                   const WorkerSpawner& spawn);

// Removes the path's service, if any, and closes its queue under the
// `services` lock: every waiting request sees a disconnect, and each worker
// ends the next time it asks for a job. Fails only with the poisoned-lock
// text.
Result<void> close_document_service(AppState& state, std::string_view path);

}  // namespace karv::pages
