// The single-instance guard's own layer, for when no session bus carries the
// platform's guard (and as a second line when one does): a lock file held
// with flock for the life of the first process, and a local socket beside it
// through which a later start hands over its arguments and working
// directory. Both live in a per-user folder ($XDG_RUNTIME_DIR, else the
// application-data directory). POSIX only; no GTK.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace karv::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// Wire form of a hand-over: the working directory and then each argument,
// each followed by a NUL byte. decode fails on anything else.
std::string encode_second_start(const SecondStart& start);
std::optional<SecondStart> decode_second_start(std::string_view bytes);

// Closes its descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class InstanceLock {
 public:
  // Takes the lock `<dir>/<id>.lock` and listens on `<dir>/<id>.sock`.
  // A null pointer: another process holds the lock. An error: the folder or
  // the socket could not be used.
  static Result<std::unique_ptr<InstanceLock>> try_acquire(const std::filesystem::path& dir, std::string_view id);

  // The listening socket, non-blocking; readable when a later start calls.
  int listen_fd() const { return listener_.get(); }

  // Accepts one waiting hand-over and acknowledges it. Nothing when no call
  // was waiting, the caller is another user, or the message is malformed.
  // Blocks at most about a second on a caller that does not finish its
  // message.
  std::optional<SecondStart> accept_one();

 private:
  InstanceLock(UniqueFd lock, UniqueFd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}
  UniqueFd lock_;      // flock held for as long as this lives
  UniqueFd listener_;
};

// Hands `start` to the process that holds the lock, waiting up to `patience`
// for its socket to appear (it may still be starting). Succeeds once that
// process has acknowledged the message.
Result<void> hand_over(const std::filesystem::path& dir, std::string_view id, const SecondStart& start,
                       std::chrono::milliseconds patience);

// The folder for the lock and socket.
Result<std::filesystem::path> instance_lock_dir();

}  // namespace karv::shell
