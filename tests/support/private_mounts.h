// Mounting inside a test without touching the machine: the test's body runs
// in a forked child that has a mount namespace of its own, so whatever it
// mounts is seen by nobody else and goes when the child ends. A machine or
// container that refuses the namespace or the mount skips the test with
// the reason.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace karv::test {

// What the child's body may mount. A refused mount ends the child as a skip.
class PrivateMounts {
 public:
  explicit PrivateMounts(int report_fd) : report_fd_(report_fd) {}

  // A small tmpfs at `at`: another file system, another device.
  void tmpfs(const std::filesystem::path& at) {
    if (::mount("karv-test", at.c_str(), "tmpfs", 0, "size=4m") != 0) skip("mount tmpfs", errno);
  }
  // `from` seen again at `at`: the same file system and device, another mount.
  void bind(const std::filesystem::path& from, const std::filesystem::path& at) {
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) skip("bind mount", errno);
  }

  [[noreturn]] void skip(const char* what, int err) {
    const std::string reason = std::string(what) + " refused: " + std::strerror(err);
    (void)!::write(report_fd_, reason.data(), reason.size());
    ::_exit(kSkipped);
  }

  static constexpr int kSkipped = 77;

 private:
  int report_fd_;
};

// Runs `body` in the child and waits for it (at most a minute). The child's
// failed expectations are printed by the child and fail the test here. An
// empty answer means the body ran; otherwise it is the reason to skip.
inline std::string with_private_mounts(const std::function<void(PrivateMounts&)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(fds[0]);
    PrivateMounts mounts(fds[1]);
    if (::unshare(CLONE_NEWNS) != 0) mounts.skip("unshare(CLONE_NEWNS)", errno);
    // Private all the way down, so no mount of ours reaches the parent's view.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) mounts.skip("making / private", errno);
    // Nothing may leave the child but through _exit: an exception caught by
    // the test framework would run the rest of the suite here a second time.
    bool thrown = false;
    try {
      body(mounts);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the child with its own mounts threw: %s\n", e.what());
      thrown = true;
    } catch (...) {
      thrown = true;
    }
    std::fflush(nullptr);
    ::_exit(thrown || ::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(fds[1]);
  std::string reason;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child with its own mounts did not end within a minute";
      ::close(fds[0]);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reason.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == PrivateMounts::kSkipped) return reason.empty() ? "skipped" : reason;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child with its own mounts failed (its expectations are printed above), status " << status;
  return {};
}

}  // namespace karv::test
