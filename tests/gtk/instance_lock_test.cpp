// The single-instance guard's lock file and hand-over socket.
#include "gtk/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace karv::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "com.karv.test";

// The hand-overs that reach the callback, and the threads they came on.
class Received {
 public:
  SecondStartFn fn() {
    return [this](SecondStart s) {
      std::lock_guard lock(mu_);
      starts_.push_back(std::move(s));
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  // The next hand-over, or nothing after `timeout`.
  std::optional<SecondStart> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return taken_ < starts_.size(); })) return std::nullopt;
    return starts_[taken_++];
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  std::thread::id thread(std::size_t i) {
    std::lock_guard lock(mu_);
    return threads_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SecondStart> starts_;
  std::vector<std::thread::id> threads_;
  std::size_t taken_ = 0;
};

sockaddr_un address_of(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

UniqueFd connect_to(const std::filesystem::path& dir) {
  const sockaddr_un addr = address_of(dir / (std::string(kId) + ".sock"));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Everything the other side sends until it closes; nothing if it is still
// open after `timeout`.
std::optional<std::string> answer_until_closed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(SecondStartWire, RoundTripsAndRejectsGarbage) {
  const SecondStart cases[] = {
      {{"karv"}, "/home/u"},
      {{"karv", "/tmp/a drawing.pdf", "--flag=ü", ""}, "/home/u/Plans Größe"},
      {{}, ""},
  };
  for (const SecondStart& s : cases) {
    auto back = decode_second_start(encode_second_start(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->cwd, s.cwd);
    EXPECT_EQ(back->args, s.args);
  }
  EXPECT_FALSE(decode_second_start("").has_value());
  EXPECT_FALSE(decode_second_start(std::string("/home/u\0karv", 12)).has_value()) << "unterminated";
}

TEST(SecondStartMaking, WithoutAWorkingDirectoryRelativePathsAreLeftOut) {
  const Result<std::string> gone = make_error("the working directory cannot be told: gone");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Result<std::string> cwd;
    SecondStart wanted;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"known directory: all as given", {"karv", "plan.pdf", "/tmp/a.pdf"}, std::string("/home/u"),
       {{"karv", "plan.pdf", "/tmp/a.pdf"}, "/home/u"}, {}},
      {"no directory", {"./karv", "plans/level 1.pdf", "/tmp/a.pdf", "", "../b.pdf"}, gone,
       {{"./karv", "/tmp/a.pdf"}, ""},
       {"the working directory cannot be told: gone; not handing over the relative path 'plans/level 1.pdf'",
        "the working directory cannot be told: gone; not handing over the relative path ''",
        "the working directory cannot be told: gone; not handing over the relative path '../b.pdf'"}},
      {"no directory, only the program's name", {"karv"}, gone, {{"karv"}, ""}, {}},
      {"no arguments at all", {}, gone, {{}, ""}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> notes;
    const SecondStart got = make_second_start(c.args, c.cwd, notes);
    EXPECT_EQ(got.args, c.wanted.args) << c.name;
    EXPECT_EQ(got.cwd, c.wanted.cwd) << c.name;
    EXPECT_EQ(notes, c.notes) << c.name;
  }
}

TEST(SecondStartMaking, RemovedWorkingDirectoryIsAnErrorNotAThrow) {
  auto here = working_directory();
  ASSERT_TRUE(here.ok()) << here.error();
  EXPECT_EQ(*here, std::filesystem::current_path().string());

  // This test runs alone on its thread; the process's directory comes back
  // before it ends.
  UniqueFd back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(back);
  test::TempDir dir;
  const auto gone = dir.path() / "gone";
  std::filesystem::create_directory(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  auto there = working_directory();
  ASSERT_EQ(::fchdir(back.get()), 0);
  ASSERT_FALSE(there.ok());
  EXPECT_EQ(there.error(), "the working directory cannot be told: No such file or directory (os error 2)");
}

TEST(InstanceLock, SecondHolderIsRefusedAndHandsOverToTheFirst) {
  test::TempDir dir;
  auto first = InstanceLock::try_acquire(dir.path(), kId);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);
  auto second = InstanceLock::try_acquire(dir.path(), kId);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second) << "the lock is held";

  Received received;
  ASSERT_TRUE((*first)->serve(received.fn()).ok());
  EXPECT_FALSE((*first)->serve(received.fn()).ok()) << "served twice";
  const SecondStart sent{{"karv", "/tmp/x.pdf"}, "/home/u"};
  EXPECT_TRUE(hand_over(dir.path(), kId, sent, 5s).ok());
  auto got = received.next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, sent.args);
  EXPECT_EQ(got->cwd, sent.cwd);
  EXPECT_NE(received.thread(0), std::this_thread::get_id()) << "read on the lock's own thread";
  EXPECT_FALSE(received.next(200ms).has_value()) << "nothing else was handed over";

  // Once the first holder is gone, the next start is the first again.
  first->reset();
  auto again = InstanceLock::try_acquire(dir.path(), kId);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
}

TEST(InstanceLock, BadCallersAreDroppedUnansweredAndServingGoesOn) {
  test::TempDir dir;
  auto lock = InstanceLock::try_acquire(dir.path(), kId);
  ASSERT_TRUE(lock.ok() && *lock);
  Received received;
  ASSERT_TRUE((*lock)->serve(received.fn()).ok());

  struct Case {
    const char* name;
    std::string bytes;
    bool finished;  // the caller shuts its side after the bytes
  };
  const Case cases[] = {
      {"says nothing", "", false},
      {"stops half-way", std::string("/home/u\0kar", 11), false},
      {"empty message", "", true},
      {"unterminated", std::string("/home/u\0karv", 12), true},
      {"over 64 KiB", std::string(64 * 1024, 'a') + std::string("\0", 1), true},
  };
  std::vector<UniqueFd> callers;
  for (const Case& c : cases) {
    callers.push_back(connect_to(dir.path()));
    ASSERT_TRUE(callers.back()) << c.name;
    const int fd = callers.back().get();
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size())) << c.name;
    if (c.finished) ::shutdown(fd, SHUT_WR);
  }
  // Each is closed without an answer: the unfinished ones at their deadline.
  for (std::size_t i = 0; i < callers.size(); ++i)
    EXPECT_EQ(answer_until_closed(callers[i].get(), 10s), std::optional<std::string>("")) << cases[i].name;
  EXPECT_EQ(received.count(), 0u);

  EXPECT_TRUE(hand_over(dir.path(), kId, {{"karv"}, "/"}, 5s).ok());
  EXPECT_TRUE(received.next(5s).has_value());
}

TEST(InstanceLock, StalledCallersDoNotHoldUpAHandOver) {
  test::TempDir dir;
  auto lock = InstanceLock::try_acquire(dir.path(), kId);
  ASSERT_TRUE(lock.ok() && *lock);
  Received received;
  ASSERT_TRUE((*lock)->serve(received.fn()).ok());

  // Read one after the other, twenty callers that say nothing would keep a
  // real one waiting twenty seconds, past its patience.
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(connect_to(dir.path()));
    ASSERT_TRUE(stalled.back());
  }
  const SecondStart sent{{"karv", "second"}, "/tmp"};
  auto r = hand_over(dir.path(), kId, sent, 2s);
  EXPECT_TRUE(r.ok()) << r.error();
  auto got = received.next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, sent.args);
}

// CPU time used so far by every thread of this process.
std::chrono::microseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::microseconds(ts.tv_sec * 1'000'000LL + ts.tv_nsec / 1000);
}

// Connects `n` callers that say nothing; they are accepted as soon as the
// server has room.
std::vector<UniqueFd> silent_callers(const std::filesystem::path& dir, int n) {
  std::vector<UniqueFd> fds;
  for (int i = 0; i < n; ++i) {
    fds.push_back(connect_to(dir));
    if (!fds.back()) ADD_FAILURE() << "caller " << i << " could not connect";
  }
  return fds;
}

// Whether the server has closed `fd` (or sent something) by now.
bool answered_or_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST(InstanceLock, AFullHouseOfSilentCallersLeavesTheThreadAsleep) {
  test::TempDir dir;
  auto lock = InstanceLock::try_acquire(dir.path(), kId);
  ASSERT_TRUE(lock.ok() && *lock);
  Received received;
  ASSERT_TRUE((*lock)->serve(received.fn()).ok());

  // As many as are read at once: the socket is no longer watched, and the
  // callers' deadlines, a second away, are all the thread has to wait for.
  // Only the hand-over thread runs while this one sleeps.
  auto callers = silent_callers(dir.path(), 32);
  std::this_thread::sleep_for(100ms);  // until the last ones are accepted
  const auto before = process_cpu_time();
  std::this_thread::sleep_for(500ms);
  const auto used = process_cpu_time() - before;
  std::printf("CPU time over 500 ms with 32 silent callers: %lld us\n", static_cast<long long>(used.count()));
  EXPECT_LT(used, 100ms) << "the hand-over thread spins";
  for (const UniqueFd& c : callers) EXPECT_FALSE(answered_or_closed(c.get())) << "dropped before its deadline";
}

TEST(InstanceLock, RoomMadeInAFullHouseIsTakenByTheNextCaller) {
  test::TempDir dir;
  auto lock = InstanceLock::try_acquire(dir.path(), kId);
  ASSERT_TRUE(lock.ok() && *lock);
  Received received;
  ASSERT_TRUE((*lock)->serve(received.fn()).ok());

  // One of the 32 finishes its hand-over: the one waiting behind them is
  // served at once, before the 31 others reach their deadline.
  auto callers = silent_callers(dir.path(), 32);
  const std::string msg = encode_second_start({{"karv", "finisher"}, "/"});
  ASSERT_EQ(::send(callers[5].get(), msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
  ::shutdown(callers[5].get(), SHUT_WR);
  EXPECT_EQ(answer_until_closed(callers[5].get(), 5s), std::optional<std::string>("0"));
  const SecondStart next{{"karv", "33rd"}, "/tmp"};
  auto r = hand_over(dir.path(), kId, next, 2s);
  EXPECT_TRUE(r.ok()) << r.error();
  for (std::size_t i = 0; i < callers.size(); ++i) {
    if (i == 5) continue;
    EXPECT_FALSE(answered_or_closed(callers[i].get())) << "caller " << i << " was dropped first";
  }
  auto got = received.next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, std::vector<std::string>({"karv", "finisher"}));
  got = received.next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, next.args);

  // Full again: the room the silent ones leave at their deadline is used
  // as well.
  auto more = silent_callers(dir.path(), 1);
  const SecondStart late{{"karv", "late"}, "/tmp"};
  r = hand_over(dir.path(), kId, late, 5s);
  EXPECT_TRUE(r.ok()) << r.error();
  got = received.next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, late.args);
}

TEST(InstanceLock, CallerOfAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto lock = InstanceLock::try_acquire(dir.path(), kId);
  ASSERT_TRUE(lock.ok() && *lock);
  Received received;
  ASSERT_TRUE((*lock)->serve(received.fn()).ok());
  // Past the file's mode, so that only the check of the caller's user is left.
  ::chmod((dir / (std::string(kId) + ".sock")).c_str(), 0666);

  // The child only makes system calls: the parent has threads.
  const std::string msg = encode_second_start({{"karv"}, "/"});
  const sockaddr_un addr = address_of(dir / (std::string(kId) + ".sock"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    // The server may have dropped the call already: then the send fails.
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) == 1 ? 6 : 0);  // closed (or reset) unanswered
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3, 4: the call could not be made; 6: it was answered";
  EXPECT_FALSE(received.next(300ms).has_value());
}

TEST(InstanceLock, HandOverWithNobodyListeningFailsAfterItsPatience) {
  test::TempDir dir;
  auto r = hand_over(dir.path(), kId, {{"karv"}, "/"}, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("connect to the running instance"), std::string::npos) << r.error();
}

TEST(InstanceLock, UnusableFolderIsAnError) {
  auto r = InstanceLock::try_acquire("/nonexistent/karv-test-dir", kId);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace karv::shell
