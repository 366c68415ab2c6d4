// A document's render back-end: its job queue and the worker threads that
// serve it; one per document path in AppState::services.
#pragma once

#include <memory>

namespace karv::pages {

class JobQueue;

struct DocumentService {
  std::shared_ptr<JobQueue> queue;
};

}  // namespace karv::pages
