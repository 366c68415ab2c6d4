// Low-level file work shared by the store's commands: the opens of
// base/open_file.h (never waiting on FIFOs and devices), whole writes and reads
// that report the system's error number, and the flushes that make a
// replaced file survive a power loss.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/open_file.h"
#include "base/unique_fd.h"

namespace karv::store::io {

// Failure codes: 0 is success, a positive value is the system's errno, and
// the negative values are failures the system has no number for.
constexpr int kWriteZero = -1;  // the system took zero bytes of a write
constexpr int kNulInPath = karv::kOpenNulInPath;  // the system would cut the path at the NUL
constexpr int kNotRegularFile = -3;  // a read of a device, FIFO or socket

// "{message} (os error {code})", or the text of one of the codes above.
std::string error_text(int code);

// Owns a file descriptor; closes it on every path.
using Fd = karv::UniqueFd;

// Opening paths: the shared forms (base/open_file.h).
using karv::open_file;
using karv::open_no_wait;

// Writes every byte, continuing short writes and repeating interrupted ones.
// A descriptor that would block (a pipe or a terminal opened without
// waiting, its reader behind) is waited on until the reader takes bytes; a
// reader that takes nothing for write_stall_limit() fails the write with
// EAGAIN. A regular file never gets there.
int write_all(int fd, const void* data, std::size_t size);

// How long write_all waits for a reader that takes nothing: 30 s in the
// program; tests shorten it.
std::chrono::milliseconds write_stall_limit();
void set_write_stall_limit(std::chrono::milliseconds limit);

// Held while the calling thread writes into a pipe or a terminal: a reader
// that has gone makes the write fail with EPIPE instead of ending the whole
// process with SIGPIPE. The signal is blocked for this thread only, and one
// that a write raised is taken back before the old mask returns.
class PipeSignalHold {
 public:
  PipeSignalHold();
  ~PipeSignalHold();
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

 private:
  sigset_t old_mask_;
  bool held_ = false;          // SIGPIPE was not blocked before: it is ours to unblock
  bool was_pending_ = false;   // one was already waiting before: it is not ours to take
};

// Reads to the end, sizing the buffer from the file's length first.
int read_all(int fd, std::string& out);

// Forces a file's data (or a directory's entries) to stable storage. Files
// that cannot be flushed (special files, read-only file systems) pass.
int sync_fd(int fd);

// Flushes the directory that holds `path` (its parent, "." for a bare name).
// A directory that may not be opened for reading (EACCES, EPERM: say mode
// 0300) cannot be flushed by this process and passes like one that cannot
// be flushed at all.
int sync_parent_dir(std::string_view path);

// Whether the store flushes before a rename replaces data (the keyed store's
// temporary file; rename_file's source and target directory). Always on in
// the program; benchmarks switch it off to measure what the flushes cost.
bool flush_enabled();
void set_flush_enabled(bool on);

}  // namespace karv::store::io
