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

// A path as the system takes it: NUL-terminated, so an inner NUL would
// silently name another file.
bool to_c_path(std::string_view path, std::string& out) {
  if (path.find('\0') != std::string_view::npos) return false;
  out.assign(path);
  return true;
}

}  // namespace

std::string error_text(int code) {
  if (code == kWriteZero) return "failed to write whole buffer";
  if (code == kNulInPath) return "path contains a NUL character";
  if (code == kNotRegularFile) return "not a regular file";
  return os_error_text(code);
}

int open_file(std::string_view path, int flags, Fd& out, unsigned mode) {
  std::string c_path;
  if (!to_c_path(path, c_path)) return kNulInPath;
  for (;;) {
    int fd = ::open(c_path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      out = Fd(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int open_no_wait(std::string_view path, int flags, Fd& out, struct stat* st) {
  Fd fd;
  int err = open_file(path, flags | O_NONBLOCK, fd);
  // A regular file under another's lease (a file server's) refuses an open
  // that may not wait instead of asking for the lease back. A lease is given
  // back or broken within the system's lease-break time, so such a file is
  // opened the usual way, waiting for it.
  struct stat own{};
  if (err == EWOULDBLOCK && ::stat(std::string(path).c_str(), &own) == 0 && S_ISREG(own.st_mode))
    err = open_file(path, flags, fd);
  if (err) return err;
  if (!st) st = &own;
  if (::fstat(fd.get(), st) != 0) return errno;
  if (S_ISREG(st->st_mode)) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl == -1 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) == -1) return errno;
  }
  out = std::move(fd);
  return 0;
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
