// Document services (see document_service.h).
#include "pages/document_service.h"

#include <sys/stat.h>

#include <system_error>

#include "base/allocator.h"
#include "pages/render_cache_files.h"

namespace karv::pages {

unsigned worker_count(unsigned logical_processors) { return logical_processors >= 8 ? 4 : 3; }

std::uint64_t modified_secs(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);  // the fraction is dropped
}

Result<std::shared_ptr<JobQueue>> document_service(AppState& state, std::string_view path) {
  static const WorkerSpawner spawn = [](WorkerContext ctx) { return std::thread(render_worker_main, std::move(ctx)); };
  return document_service(state, path, worker_count(std::thread::hardware_concurrency()), spawn);
}

Result<std::shared_ptr<JobQueue>> document_service(AppState& state, std::string_view path, unsigned workers,
                                                   const WorkerSpawner& spawn) {
  // `services` is held for the whole call, the file's time and the thread
  // starts included, so two commands that need one new service start it once.
  auto services = state.services.lock();
  if (!services) return std::move(services).take_error();
  const std::string key(path);
  if (auto it = (*services)->find(key); it != (*services)->end()) return it->second->queue;

  const std::uint64_t mtime = modified_secs(key);
  const auto doc_cache_dir = state.cache_dir / document_dir_name(key);
  auto queue = std::make_shared<JobQueue>();
  // The memory cache goes with the last of the service's workers, after each
  // has closed its document and shut PDFium down: what the document used is
  // free then, and the tuned allocator would keep most of it for good.
  auto mem_cache = std::shared_ptr<MemCache>(new MemCache(), [](MemCache* cache) {
    delete cache;
    release_free_memory();
  });
  auto service = std::make_shared<DocumentService>();
  service->queue = queue;
  for (unsigned i = 0; i < workers; ++i) {
    WorkerContext ctx{state.resource_dir, key, doc_cache_dir, queue, mem_cache, i, mtime, kMemCacheBudget};
    try {
      service->workers.emplace_back(spawn(std::move(ctx)));
    } catch (const std::system_error&) {
      // The workers already started hold a queue nobody else will close:
      // close it so they end instead of waiting forever.
      queue->close_queue();
      return make_error("failed to spawn thread");
    }
  }
  (*services)->emplace(key, std::move(service));
  return queue;
}

Result<void> close_document_service(AppState& state, std::string_view path) {
  auto services = state.services.lock();
  if (!services) return std::move(services).take_error();
  auto it = (*services)->find(std::string(path));
  if (it == (*services)->end()) return success();
  // Lock order: `services`, then the queue's own lock inside close_queue.
  it->second->queue->close_queue();
  (*services)->erase(it);  // lets go of the queue and the worker handles, unjoined
  return success();
}

}  // namespace karv::pages
