// The single-instance guard's own layer, for when no session bus carries the
// platform's guard (and as a second line when one does): a lock file held
// with flock for the life of the first process, and a local socket beside it
// through which a later start hands over its arguments and working
// directory. Both live in a per-user folder ($XDG_RUNTIME_DIR, else the
// application-data directory). The socket is read on a thread of its own.
// POSIX only; no GTK.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace karv::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;  // empty when the second start could not tell it
};

// Wire form of a hand-over: the working directory and then each argument,
// each followed by a NUL byte. decode fails on anything else.
std::string encode_second_start(const SecondStart& start);
std::optional<SecondStart> decode_second_start(std::string_view bytes);

// This process's working directory, or why it cannot be told (it has been
// removed, say).
Result<std::string> working_directory();

// What this start hands over: its arguments as given and its working
// directory `cwd`. When that cannot be told, the directory goes empty and
// the arguments after the program's name that are not absolute paths are
// left out, since they name nothing without it; each one left out adds a
// line for standard error to `notes`.
SecondStart make_second_start(std::vector<std::string> args, const Result<std::string>& cwd,
                              std::vector<std::string>& notes);

using karv::UniqueFd;

// Called on the hand-over thread with each well-formed hand-over.
using SecondStartFn = std::function<void(SecondStart start)>;

class InstanceLock {
 public:
  // Takes the lock `<dir>/<id>.lock` and listens on `<dir>/<id>.sock`.
  // A null pointer: another process holds the lock. An error: the folder or
  // the socket could not be used.
  static Result<std::unique_ptr<InstanceLock>> try_acquire(const std::filesystem::path& dir, std::string_view id);

  // Stops serving (waiting for the hand-over thread to end), then lets go
  // of the socket and the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Serves hand-overs on a thread of its own until this lock is destroyed,
  // so that no caller ever holds up the thread that called serve. Callers
  // are read side by side, each with its own deadline: one of another user,
  // one whose message is malformed or over 64 KiB, and one that has not
  // finished its message a second after it was accepted are dropped
  // unanswered. A well-formed message is acknowledged and handed to
  // `on_start` on the hand-over thread. At most once per lock.
  Result<void> serve(SecondStartFn on_start);

 private:
  struct Server;
  InstanceLock(UniqueFd lock, UniqueFd listener);
  UniqueFd lock_;      // flock held for as long as this lives
  UniqueFd listener_;  // non-blocking
  std::unique_ptr<Server> server_;  // last: stopped before the socket closes
};

// Hands `start` to the process that holds the lock, waiting up to `patience`
// for its socket to appear (it may still be starting). Succeeds once that
// process has acknowledged the message.
Result<void> hand_over(const std::filesystem::path& dir, std::string_view id, const SecondStart& start,
                       std::chrono::milliseconds patience);

// The folder for the lock and socket.
Result<std::filesystem::path> instance_lock_dir();

}  // namespace karv::shell
