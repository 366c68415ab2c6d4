// Task threads and the growing blocking pool (see runtime.h).
#include "base/runtime.h"

#include <chrono>

namespace karv {

struct Runtime::BlockingPool {
  std::mutex mu;  // guards every field below
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
};

namespace {

void run_guarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // A fault inside a task ends that task only.
  }
}

// An idle blocking thread lingers this long for more work before it ends.
constexpr auto kBlockingIdle = std::chrono::seconds(10);

}  // namespace

Runtime::Runtime(unsigned task_threads) : blocking_(std::make_shared<BlockingPool>()) {
  if (task_threads == 0) {
    task_threads = std::thread::hardware_concurrency();
    if (task_threads < 2) task_threads = 2;
  }
  for (unsigned i = 0; i < task_threads; ++i) {
    task_threads_.emplace_back([this] {
      for (;;) {
        std::function<void()> fn;
        {
          std::unique_lock lock(tasks_.mu);
          tasks_.wake.wait(lock, [this] { return tasks_.stopping || !tasks_.queue.empty(); });
          if (tasks_.queue.empty()) return;  // stopping and drained
          fn = std::move(tasks_.queue.front());
          tasks_.queue.pop_front();
        }
        run_guarded(fn);
      }
    });
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(tasks_.mu);
    tasks_.stopping = true;
  }
  tasks_.wake.notify_all();
  for (auto& t : task_threads_) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_.mu);
    tasks_.queue.push_back(std::move(task));
  }
  tasks_.wake.notify_one();
}

void Runtime::spawn_blocking(std::function<void()> job) {
  std::shared_ptr<BlockingPool> pool = blocking_;
  bool start_thread = false;
  {
    std::lock_guard lock(pool->mu);
    pool->queue.push_back(std::move(job));
    // Every queued job needs a thread of its own: an idle thread takes one,
    // the rest get new threads. Idle threads counted here are already awake
    // or will be by the notify below.
    if (pool->idle >= pool->queue.size()) {
      pool->wake.notify_one();
    } else {
      ++pool->threads;
      start_thread = true;
    }
  }
  if (!start_thread) return;
  try {
    spawn_blocking_thread(pool);
  } catch (...) {
    // No thread could be started: the job stays queued for the next thread
    // of the pool that comes free.
    std::lock_guard lock(pool->mu);
    --pool->threads;
  }
}

void Runtime::spawn_blocking_thread(std::shared_ptr<BlockingPool> pool) {
  std::thread([pool] {
    std::unique_lock lock(pool->mu);
    for (;;) {
      if (pool->queue.empty()) {
        ++pool->idle;
        bool got = pool->wake.wait_for(lock, kBlockingIdle, [&] { return !pool->queue.empty(); });
        --pool->idle;
        if (!got) {
          --pool->threads;
          return;
        }
      }
      std::function<void()> fn = std::move(pool->queue.front());
      pool->queue.pop_front();
      lock.unlock();
      run_guarded(fn);
      fn = nullptr;  // release captures before taking the lock again
      lock.lock();
    }
  }).detach();
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(blocking_->mu);
  return blocking_->threads;
}

}  // namespace karv
