// Another program's write lease on a file, as a file server holds one: any
// open of the file by someone else makes the system ask for it back (SIGIO
// to the holder), and the holder gives it back a short while after it was
// asked, or after a cap in any case, so that an open waiting for it never
// waits for long. The process's SIGIO handling is put back as it was.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace karv::test {

class WriteLease {
 public:
  // Takes the lease on `path`, which nobody else may have open; held() says
  // whether that worked, why_not() why it did not.
  WriteLease(const std::filesystem::path& path, std::chrono::milliseconds give_back_after,
             std::chrono::milliseconds cap = std::chrono::seconds(20)) {
    // The system only leases a file to its owner (or to root); the tests
    // write the file they lease, so they own it.
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      why_not_ = std::strerror(errno);
      return;
    }
    struct sigaction count {};
    count.sa_handler = [](int) { asked_.fetch_add(1); };
    count.sa_flags = SA_RESTART;
    sigemptyset(&count.sa_mask);
    asked_ = 0;
    ::sigaction(SIGIO, &count, &old_sigio_);  // the default action of SIGIO ends the process
    if (::fcntl(fd_.get(), F_SETLEASE, F_WRLCK) != 0) {
      why_not_ = std::strerror(errno);
      ::sigaction(SIGIO, &old_sigio_, nullptr);
      fd_.close();
      return;
    }
    holder_ = std::thread([this, give_back_after, cap] {
      const auto until = std::chrono::steady_clock::now() + cap;
      while (asked_.load() == 0 && !stop_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (asked_.load() != 0 && !stop_.load()) std::this_thread::sleep_for(give_back_after);
      ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
    });
  }
  ~WriteLease() {
    if (!holder_.joinable()) return;
    stop_ = true;
    holder_.join();
    fd_.close();
    ::sigaction(SIGIO, &old_sigio_, nullptr);
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;

  bool held() const { return holder_.joinable(); }
  const std::string& why_not() const { return why_not_; }
  // Whether the system has asked for the lease back.
  bool asked() const { return asked_.load() != 0; }

 private:
  // A signal handler reaches no object; one lease is held at a time.
  static inline std::atomic<int> asked_{0};
  UniqueFd fd_;
  struct sigaction old_sigio_ {};
  std::atomic<bool> stop_{false};
  std::thread holder_;
  std::string why_not_;
};

}  // namespace karv::test
