// The asynchronous task runtime that runs every command but confirm_close:
// a fixed pool of task threads, plus a blocking pool for long waits (a page
// render waiting for PDFium, cache walks) that grows on demand, so that waits
// the page has long given up on never starve later blocking work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace karv {

class Runtime {
 public:
  // task_threads 0: one per hardware thread, at least 2.
  explicit Runtime(unsigned task_threads = 0);
  // Joins the task threads after the tasks already queued have run. Blocking
  // threads are detached: one may wait forever (for PDFium), and each one
  // keeps the shared pool state alive until it ends.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a task thread. An exception that escapes it is swallowed:
  // the thread runs on. Callers that reply do their own catching.
  void spawn(std::function<void()> task);

  // Runs `job` on a thread of the blocking pool: an idle one, else a new one.
  void spawn_blocking(std::function<void()> job);

  // For tests and benchmarks.
  std::size_t blocking_threads() const;

 private:
  struct TaskPool {
    std::mutex mu;  // guards queue and stopping
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
  };
  struct BlockingPool;

  static void spawn_blocking_thread(std::shared_ptr<BlockingPool> pool);

  TaskPool tasks_;
  std::vector<std::thread> task_threads_;
  std::shared_ptr<BlockingPool> blocking_;
};

}  // namespace karv
