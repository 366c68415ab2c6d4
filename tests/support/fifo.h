// A FIFO standing where a document should be, and a bounded wait for a call
// that must not block on it. Opening a FIFO for reading blocks until a writer
// comes; when a wait gives up, the FIFO is released: a descriptor that reads
// and writes is kept open on it for the rest of the run, which lets every open
// blocked on it return and keeps later ones from blocking, so a failing test
// ends instead of hanging the run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace karv::test {

class Fifo {
 public:
  explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
  }
  // Released in any case: a thread that the test no longer waits for may
  // still be blocked on it (the page-information thread outlives its wait).
  ~Fifo() { release(); }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  std::string path() const { return path_.string(); }

  // Never closed on purpose: a thread of a failed test may reach its open of
  // the FIFO only after the test has ended.
  void release() {
    if (!released_) released_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC) >= 0;
  }

  // Runs `fn` on a thread of its own and waits at most `limit` for its result;
  // nullopt when it did not come in time, after which the FIFO is released so
  // that the thread can still end.
  template <class Fn>
  auto within(std::chrono::milliseconds limit, Fn fn) -> std::optional<decltype(fn())> {
    auto result = std::async(std::launch::async, std::move(fn));
    if (result.wait_for(limit) == std::future_status::ready) return result.get();
    release();
    return std::nullopt;  // `result` waits for the thread here
  }

 private:
  std::filesystem::path path_;
  bool released_ = false;
};

}  // namespace karv::test
