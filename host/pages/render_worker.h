// The render worker: a plain thread that binds PDFium, takes the process-wide
// PDFium right, opens its document and serves the document's job queue until
// the queue is closed, answering renders from memory, then disk, then PDFium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "pages/job_queue.h"
#include "pages/mem_cache.h"

namespace karv::pages {

// Everything one worker owns; moved into its thread and dropped when it ends
// (which lets go of its references to the queue and the memory cache).
struct WorkerContext {
  std::filesystem::path resource_dir;        // PDFium is bound from here
  std::string document_path;                 // exactly as the page sent it
  std::filesystem::path document_cache_dir;  // cache_dir / document_dir_name(path)
  std::shared_ptr<JobQueue> queue;
  std::shared_ptr<MemCache> mem_cache;  // one per service, shared by its workers
  unsigned worker_index = 0;
  std::uint64_t modified_secs = 0;
  std::size_t mem_budget = kMemCacheBudget;
};

// The whole body of a worker thread. Returns when its queue is closed (or
// when its memory cache turns out poisoned); a worker that gets PDFium only
// after the close returns at once, without opening the document.
void render_worker_main(WorkerContext ctx);

}  // namespace karv::pages
