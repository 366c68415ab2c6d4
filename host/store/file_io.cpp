// Low-level file work (see file_io.h).
#include "store/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/os_error.h"

namespace karv::store::io {

namespace {

// Relaxed is enough: the switch is set once before a benchmark runs.
std::atomic<bool> g_flush{true};

}  // namespace

std::string error_text(int code) {
  if (code == kWriteZero) return "failed to write whole buffer";
  if (code == kNulInPath) return "path contains a NUL character";
  if (code == kNotRegularFile) return "not a regular file";
  return os_error_text(code);
}

int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Linux moves at most about 2 GiB per call; the loop takes the rest.
    const std::size_t step = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
    ssize_t n = ::write(fd, p, step);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWriteZero;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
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
