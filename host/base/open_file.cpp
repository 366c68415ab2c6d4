// Opening a path without surprises (see open_file.h).
#include "base/open_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace karv {

int open_file(std::string_view path, int flags, UniqueFd& out, unsigned mode) {
  if (path.find('\0') != std::string_view::npos) return kOpenNulInPath;
  const std::string c_path(path);
  for (;;) {
    // O_NOCTTY: a terminal named by a path (the page may name one) would
    // otherwise become the controlling terminal of a process that leads its
    // session without one, and its hangup would end the process.
    int fd = ::open(c_path.c_str(), flags | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd >= 0) {
      out = UniqueFd(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int open_no_wait(std::string_view path, int flags, UniqueFd& out, struct stat* st) {
  UniqueFd fd;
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

}  // namespace karv
