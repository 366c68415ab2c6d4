// Opening a path into an owned descriptor: exactly the path given (an inner
// NUL refused), close-on-exec, never taking a terminal on as the process's
// controlling terminal, interrupted opens repeated; and an open that
// never waits on a FIFO or a device but still waits for a regular file's
// lease. Shared by the file commands, the keyed store and the PDF loader.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "base/unique_fd.h"

namespace karv {

// Returned instead of an errno when the path holds a NUL byte: the system
// would cut the path there and name another file.
constexpr int kOpenNulInPath = -2;

// open(2) with O_CLOEXEC and O_NOCTTY; 0 or the errno (or kOpenNulInPath).
int open_file(std::string_view path, int flags, UniqueFd& out, unsigned mode = 0666);

// open_file that never waits on a FIFO or a device: a FIFO with nobody at its
// other end, or a device that is not ready, fails at once instead of holding
// the thread. A regular file opens as with open_file (waiting, as ever, for a
// lease that another holds) and its descriptor is blocking; anything else
// keeps O_NONBLOCK, so that no later read or write waits on it either (a full
// pipe fails with EAGAIN). `st`, when given, receives the opened file's status.
int open_no_wait(std::string_view path, int flags, UniqueFd& out, struct stat* st = nullptr);

}  // namespace karv
