// Low-level file work (see file_io.h).
#include "store/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/os_error.h"

namespace karv::store::io {

namespace {

// Relaxed is enough for both: each is set once before a benchmark or a test
// runs.
std::atomic<bool> g_flush{true};
std::atomic<std::int64_t> g_stall_limit_ms{30000};

// Waits until `fd` takes bytes again, or has failed (the next write names
// the failure), or `deadline` has passed: 0, EAGAIN at the deadline, or
// poll's errno.
int wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return EAGAIN;
    struct pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

std::string error_text(int code) {
  if (code == kWriteZero) return "failed to write whole buffer";
  if (code == kNulInPath) return "path contains a NUL character";
  if (code == kNotRegularFile) return "not a regular file";
  return os_error_text(code);
}

int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  // Set when a write would block; each byte the reader takes starts it anew.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (size > 0) {
    // Linux moves at most about 2 GiB per call; the loop takes the rest.
    const std::size_t step = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
    ssize_t n = ::write(fd, p, step);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (!deadline) deadline = std::chrono::steady_clock::now() + write_stall_limit();
      if (int err = wait_writable(fd, *deadline)) return err;
      continue;
    }
    if (n == 0) return kWriteZero;
    deadline.reset();
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::chrono::milliseconds write_stall_limit() {
  return std::chrono::milliseconds(g_stall_limit_ms.load(std::memory_order_relaxed));
}
void set_write_stall_limit(std::chrono::milliseconds limit) {
  g_stall_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

PipeSignalHold::PipeSignalHold() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_) != 0) return;
  held_ = !sigismember(&old_mask_, SIGPIPE);
  sigset_t pending;
  was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
}

PipeSignalHold::~PipeSignalHold() {
  if (!held_) return;
  sigset_t pending;
  if (!was_pending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    // A write raised it: take it back, so that unblocking does not deliver it.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const struct timespec now{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

int read_all(int fd, std::string& out) {
  out.clear();
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One more byte than the length, so that a file that has not grown ends
    // with a read of zero bytes and no reallocation.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
  } else {
    out.resize(8192);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return errno;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return 0;
}

int sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EROFS) return 0;
    return errno;
  }
}

int sync_parent_dir(std::string_view path) {
  std::string_view dir = ".";
  const auto slash = path.find_last_of('/');
  if (slash == 0) {
    dir = "/";
  } else if (slash != std::string_view::npos) {
    dir = path.substr(0, slash);
  }
  Fd fd;
  if (int err = open_file(dir, O_RDONLY | O_DIRECTORY, fd)) return err == EACCES || err == EPERM ? 0 : err;
  return sync_fd(fd.get());
}

bool flush_enabled() { return g_flush.load(std::memory_order_relaxed); }
void set_flush_enabled(bool on) { g_flush.store(on, std::memory_order_relaxed); }

}  // namespace karv::store::io
