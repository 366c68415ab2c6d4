// The job queue of a document service (see job_queue.h).
#include "pages/job_queue.h"

// GCC 12 reports moves of a variant holding an optional as possibly
// uninitialised reads (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <vector>

namespace karv::pages {

namespace {

bool is_prefetch(const PageJob& job) {
  const auto* r = std::get_if<RenderJob>(&job);
  return r && !r->reply;
}

}  // namespace

void JobQueue::enqueue_front(PageJob job) {
  std::vector<PageJob> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // Nothing serves a closed queue: hand the job back to be dropped so its
      // waiting command sees a disconnect instead of waiting forever.
      dropped.push_back(std::move(job));
      return;
    }
    // drop_queued_prefetches: a stable filter over the whole queue.
    std::deque<PageJob> kept;
    for (auto& j : jobs_) {
      if (is_prefetch(j)) dropped.push_back(std::move(j));
      else kept.push_back(std::move(j));
    }
    jobs_.swap(kept);
    jobs_.push_front(std::move(job));
  }
  wake_.notify_one();
}

void JobQueue::enqueue_back(PageJob job) {
  std::vector<PageJob> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      dropped.push_back(std::move(job));  // as in enqueue_front
      return;
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

PageJob JobQueue::next_job() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Closed comes first: a closed queue yields Shutdown with jobs left in it.
    if (closed_) return ShutdownJob{};
    if (!jobs_.empty()) {
      PageJob job = std::move(jobs_.front());
      jobs_.pop_front();
      return job;
    }
    wake_.wait(lock);
  }
}

void JobQueue::close_queue() {
  std::deque<PageJob> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
}

bool JobQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t JobQueue::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace karv::pages
