// The user file commands: writing whole, in base64 pieces and in byte pieces,
// renaming, deleting and reading by path, with the exact error texts; paths
// that name a FIFO or a device instead of a file.
#include "store/file_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/unique_fd.h"
#include "base64_reference.h"
#include "store/file_io.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace karv::store;
namespace io = karv::store::io;
using karv::Result;
using karv::test::TempDir;
using karv::test::write_file;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string contents(const fs::path& p) { return karv::test::read_file(p); }

std::string error_of(const Result<void>& r) { return r ? "OK" : r.error(); }

constexpr std::string_view kNoEntry = "No such file or directory (os error 2)";

struct Files : ::testing::Test {
  TempDir dir;
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

// Both piece commands, with and without append, on a missing and an existing
// file. "new" is sent as bytes or as its base64 text "bmV3".
TEST_F(Files, PieceCommandsCreateCutOrExtend) {
  struct Case {
    bool b64, append, exists;
    std::string want;  // the file afterwards, or "ERR:" and the error text
  };
  const Case cases[] = {
      {true, false, false, "new"},   {true, false, true, "new"},
      {true, true, false, "ERR:open"}, {true, true, true, "oldnew"},
      {false, false, false, "new"},  {false, false, true, "new"},
      {false, true, false, "new"},   {false, true, true, "oldnew"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "f";
    name += std::to_string(n++);
    const std::string p = path(name);
    if (c.exists) write_file(p, "old");
    auto r = c.b64 ? save_binary_file_b64(p, "bmV3", c.append) : write_file_chunk(p, bytes_of("new"), c.append);
    SCOPED_TRACE(testing::Message() << "b64 " << c.b64 << " append " << c.append << " exists " << c.exists);
    if (c.want == "ERR:open") {
      EXPECT_EQ(error_of(r), "open '" + p + "': " + std::string(kNoEntry));
      EXPECT_FALSE(fs::exists(p));  // not created
    } else {
      EXPECT_EQ(error_of(r), "OK");
      EXPECT_EQ(contents(p), c.want);
    }
  }
}

TEST_F(Files, EmptyPieces) {
  const std::string p = path("f");
  ASSERT_TRUE(write_file_chunk(p, {}, false));  // creates an empty file
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p), 0u);
  write_file(p, "content");
  ASSERT_TRUE(write_file_chunk(p, {}, false));  // cuts an existing one
  EXPECT_EQ(fs::file_size(p), 0u);

  write_file(p, "content");
  ASSERT_TRUE(save_binary_file_b64(p, "", true));  // changes nothing
  EXPECT_EQ(contents(p), "content");
  ASSERT_TRUE(save_binary_file_b64(p, "", false));
  EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(Files, BadBase64LeavesTheFileAlone) {
  const std::string p = path("f");
  write_file(p, "keep");
  EXPECT_EQ(error_of(save_binary_file_b64(p, "TWFuTQ\n==", false)), "base64 decode: Invalid symbol 10, offset 6.");
  EXPECT_EQ(error_of(save_binary_file_b64(p, "TWFuTQ", false)), "base64 decode: Invalid padding");
  EXPECT_EQ(error_of(save_binary_file_b64(p, "TR==", true)), "base64 decode: Invalid last symbol 82, offset 1.");
  EXPECT_EQ(error_of(save_binary_file_b64(p, "TWFuT", false)), "base64 decode: Invalid input length: 5");
  EXPECT_EQ(contents(p), "keep");
  // Decoding comes first even where opening would fail.
  EXPECT_EQ(error_of(save_binary_file_b64(path("missing/f"), "@@@@", true)),
            "base64 decode: Invalid symbol 64, offset 0.");
}

TEST_F(Files, WritesIntoAMissingDirectoryFailAndCreateNothing) {
  const std::string p = path("no/such/dir/f.pdf");
  EXPECT_EQ(error_of(save_binary_file(p, bytes_of("x"))), kNoEntry);
  EXPECT_EQ(error_of(save_binary_file_b64(p, "eA==", false)), kNoEntry);
  EXPECT_EQ(error_of(save_binary_file_b64(p, "eA==", true)), "open '" + p + "': " + std::string(kNoEntry));
  EXPECT_EQ(error_of(write_file_chunk(p, bytes_of("x"), false)), "open '" + p + "': " + std::string(kNoEntry));
  EXPECT_EQ(error_of(write_file_chunk(p, bytes_of("x"), true)), "open '" + p + "': " + std::string(kNoEntry));
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(FileErrors, WriteFailuresCarryThePathAsSent) {
  // /dev/full opens but refuses every byte.
  const std::string full = "No space left on device (os error 28)";
  EXPECT_EQ(error_of(save_binary_file("/dev/full", bytes_of("x"))), full);
  EXPECT_EQ(error_of(save_binary_file_b64("/dev/full", "eA==", false)), full);
  EXPECT_EQ(error_of(save_binary_file_b64("/dev/full", "eA==", true)), "write '/dev/full': " + full);
  EXPECT_EQ(error_of(write_file_chunk("/dev/full", bytes_of("x"), true)), "write '/dev/full': " + full);
  // Back slashes and odd spellings come back unchanged.
  const std::string odd = "./no such\\dir/../Plan 1.pdf";
  EXPECT_EQ(error_of(write_file_chunk(odd, bytes_of("x"), false)), "open '" + odd + "': " + std::string(kNoEntry));
  EXPECT_EQ(error_of(rename_file(odd, "b\\c")), "rename '" + odd + "' -> 'b\\c': " + std::string(kNoEntry));
}

TEST_F(Files, RenameReplacesOrFailsLeavingTheTargetAlone) {
  const std::string from = path("plan.pdf.karvtmp"), to = path("plan.pdf");
  write_file(from, "new drawing");
  write_file(to, "old drawing");
  ASSERT_EQ(error_of(rename_file(from, to)), "OK");
  EXPECT_EQ(contents(to), "new drawing");
  EXPECT_FALSE(fs::exists(from));

  EXPECT_EQ(error_of(rename_file(from, to)), "rename '" + from + "' -> '" + to + "': " + std::string(kNoEntry));
  EXPECT_EQ(contents(to), "new drawing");

  // Moving onto a path in a missing directory fails as well.
  write_file(from, "x");
  EXPECT_EQ(error_of(rename_file(from, path("gone/plan.pdf"))),
            "rename '" + from + "' -> '" + path("gone/plan.pdf") + "': " + std::string(kNoEntry));
  EXPECT_EQ(contents(from), "x");
}

TEST_F(Files, RenameMovesWhatIsNotARegularFileWithoutWaiting) {
  // Flushing the source must neither block on a FIFO nor follow a link.
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(error_of(rename_file(fifo, path("pipe2"))), "OK");
  EXPECT_TRUE(fs::is_fifo(path("pipe2")));

  write_file(path("target"), "t");
  fs::create_symlink(path("target"), path("link"));
  ASSERT_EQ(error_of(rename_file(path("link"), path("link2"))), "OK");
  EXPECT_TRUE(fs::is_symlink(path("link2")));

  // A bare relative name flushes the current directory.
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  write_file("rel.tmp", "r");
  EXPECT_EQ(error_of(rename_file("rel.tmp", "rel")), "OK");
  fs::current_path(cwd);
  EXPECT_EQ(contents(path("rel")), "r");
}

// The move is done once rename returns; a target folder that may be written
// but not read (mode 0300) cannot be opened to flush its entries, and that
// must not turn the finished move into a reported failure. Root reads every
// folder, so as root the move runs in a child process under another user.
TEST_F(Files, RenameIntoAFolderThatCannotBeReadSucceeds) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  const fs::path work = dir / "work";
  fs::create_directory(work);
  const std::string from = (work / "plan.pdf.karvtmp").string();
  const std::string to = (work / "drop" / "plan.pdf").string();
  write_file(from, "drawing");
  fs::create_directory(work / "drop");
  ASSERT_EQ(::chmod((work / "drop").c_str(), 0300), 0);
  if (root) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // let the other user through
    for (const fs::path& p : {work, fs::path(from), work / "drop"}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }

  std::string outcome;
  if (!root) {
    outcome = error_of(rename_file(from, to));
  } else {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const std::string text = error_of(rename_file(from, to));
      ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(out[1]);
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) outcome.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(outcome, "OK");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(contents(to), "drawing");
}

// Runs `call` on a thread of its own and gives its outcome, or nothing when
// it has not answered within `limit`; a call that never answers is left
// behind (the process ends it).
std::optional<std::string> answer_within(std::chrono::seconds limit, std::function<std::string()> call) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> outcome;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)] {
    std::string text = call();
    std::lock_guard lock(shared->mu);
    shared->outcome = std::move(text);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  shared->cv.wait_for(lock, limit, [&] { return shared->outcome.has_value(); });
  return shared->outcome;
}

// read_file takes regular files only: a device would be read without end and
// a FIFO would hold the task for as long as nobody writes into it. Files
// under /proc report a size of 0 and are read whole all the same.
TEST_F(Files, ReadFileRefusesWhatIsNotARegularFile) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string open_fifo = path("open pipe");  // a FIFO with a writer
  ASSERT_EQ(::mkfifo(open_fifo.c_str(), 0600), 0);
  karv::UniqueFd reader(::open(open_fifo.c_str(), O_RDONLY | O_NONBLOCK));
  karv::UniqueFd writer(::open(open_fifo.c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(reader && writer);
  ASSERT_EQ(::write(writer.get(), "bytes", 5), 5);
  fs::create_directory(path("folder"));

  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "not a regular file"},
      {"/dev/urandom", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {fifo, "not a regular file"},
      {open_fifo, "not a regular file"},
      {path("folder"), "Is a directory (os error 21)"},
  };
  for (const auto& [p, want] : cases) {
    auto outcome = answer_within(std::chrono::seconds(20), [p = p] {
      auto r = karv::store::read_file(p);
      return r ? "read " + std::to_string(r->size()) + " bytes" : r.error();
    });
    ASSERT_TRUE(outcome.has_value()) << p << " did not answer";
    EXPECT_EQ(*outcome, want) << p;
  }

  auto status = karv::store::read_file("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->rfind("Name:", 0), 0u);
  EXPECT_NE(status->find("\nVmPeak:"), std::string::npos);  // well past the first read's worth
  EXPECT_EQ(status->back(), '\n');
}

// One mebibyte (more than a pipe or a terminal holds) in a pattern that
// shows a lost, doubled or moved piece, with its base64 text. Static: a call
// that never answers still reads them after its test has ended.
struct Bytes {
  std::string raw, b64;
};
const Bytes& one_mib() {
  static const Bytes bytes = [] {
    Bytes b;
    b.raw.resize(1u << 20);
    for (std::size_t i = 0; i < b.raw.size(); ++i) b.raw[i] = static_cast<char>((i * 131) ^ (i >> 9));
    b.b64 = karv::test::b64::encode(b.raw);
    return b;
  }();
  return bytes;
}

// The five ways to write bytes into a path.
struct WriteCommand {
  const char* name;
  bool prefixed;  // "open '…': " and "write '…': " before the system's text
  Result<void> (*write)(const std::string& path, const Bytes& bytes);
};
const WriteCommand kWriteCommands[] = {
    {"save_binary_file", false, [](const std::string& p, const Bytes& b) { return save_binary_file(p, bytes_of(b.raw)); }},
    {"save_binary_file_b64", false, [](const std::string& p, const Bytes& b) { return save_binary_file_b64(p, b.b64, false); }},
    {"save_binary_file_b64 append", true, [](const std::string& p, const Bytes& b) { return save_binary_file_b64(p, b.b64, true); }},
    {"write_file_chunk", true, [](const std::string& p, const Bytes& b) { return write_file_chunk(p, bytes_of(b.raw), false); }},
    {"write_file_chunk append", true, [](const std::string& p, const Bytes& b) { return write_file_chunk(p, bytes_of(b.raw), true); }},
};

// A pseudo-terminal in raw mode, so that bytes pass unchanged: the commands
// write to the terminal's path, the test reads at the other end. The
// terminal side stays open here, so that the reading side sees every byte
// even after a command has closed its own descriptor.
struct Terminal {
  karv::UniqueFd reading, terminal;
  std::string path;

  bool open() {
    reading = karv::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!reading || ::grantpt(reading.get()) != 0 || ::unlockpt(reading.get()) != 0 ||
        ::ptsname_r(reading.get(), name, sizeof name) != 0)
      return false;
    path = name;
    terminal = karv::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    struct termios raw{};
    if (!terminal || ::tcgetattr(terminal.get(), &raw) != 0) return false;
    ::cfmakeraw(&raw);
    return ::tcsetattr(terminal.get(), TCSANOW, &raw) == 0 &&
           ::fcntl(reading.get(), F_SETFL, ::fcntl(reading.get(), F_GETFL) | O_NONBLOCK) == 0;
  }
};

// Takes what arrives at a non-blocking descriptor in small bites with
// pauses, as a slow reader does, on a thread of its own, until it has `want`
// bytes; it closes its end once it has `leave_after`. It starts late, so
// that a writer fills the pipe first and has to wait. It stops once it finds
// nothing more after the writer has answered, and after 20 s in any case, so
// that a failing test still ends.
class SlowReader {
 public:
  SlowReader(karv::UniqueFd fd, std::size_t want, std::size_t leave_after)
      : fd_(std::move(fd)), thread_([this, want, leave_after] { run(want, leave_after); }) {}
  ~SlowReader() {
    if (thread_.joinable()) thread_.join();
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  // Once the write has answered: what arrived.
  std::string take() {
    answered_ = true;
    thread_.join();
    return std::move(got_);
  }

 private:
  void run(std::size_t want, std::size_t leave_after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char bite[4096];
    while (got_.size() < want && got_.size() < leave_after && std::chrono::steady_clock::now() < give_up) {
      const ssize_t n = ::read(fd_.get(), bite, sizeof bite);
      if (n > 0) got_.append(bite, static_cast<std::size_t>(n));
      else if (answered_ || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fd_.close();
  }

  karv::UniqueFd fd_;
  std::string got_;
  std::atomic<bool> answered_{false};
  std::thread thread_;  // last: starts once the rest exists
};

// Every writing command into a FIFO and into a terminal whose reader takes
// the bytes slowly: the write waits for the reader and delivers everything.
// A reader that leaves part-way ends the write with the system's text (and
// must not end the process, as a broken pipe's signal would).
TEST_F(Files, WritesIntoAPipeOrTerminalWaitForAReaderThatReads) {
  const Bytes& data = one_mib();
  struct Target {
    bool terminal;
    std::size_t leave_after;  // the reader leaves after this many bytes
    std::string gone;         // the system's text once it has left
  };
  const Target targets[] = {
      {false, SIZE_MAX, ""},
      {true, SIZE_MAX, ""},
      {false, 128u << 10, "Broken pipe (os error 32)"},
      {true, 128u << 10, "Input/output error (os error 5)"},
  };
  int n = 0;
  for (const WriteCommand& c : kWriteCommands) {
    for (const Target& t : targets) {
      SCOPED_TRACE(testing::Message() << c.name << (t.terminal ? " into a terminal" : " into a FIFO")
                                      << (t.gone.empty() ? "" : ", the reader leaving"));
      karv::UniqueFd reading;
      std::string p;
      Terminal term;
      if (t.terminal) {
        if (!term.open()) GTEST_SKIP() << "no pseudo-terminals here: " << std::strerror(errno);
        reading = std::move(term.reading);
        p = term.path;
      } else {
        p = path("pipe " + std::to_string(n++));
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        reading = karv::UniqueFd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reading);
      }
      SlowReader reader(std::move(reading), data.raw.size(), t.leave_after);
      auto outcome = answer_within(std::chrono::seconds(20), [c, &data, p] { return error_of(c.write(p, data)); });
      const std::string got = reader.take();
      ASSERT_TRUE(outcome.has_value()) << "no answer";
      if (t.gone.empty()) {
        EXPECT_EQ(*outcome, "OK");
        EXPECT_EQ(got.size(), data.raw.size());
        EXPECT_TRUE(got == data.raw) << "the bytes arrived changed";
      } else {
        EXPECT_EQ(*outcome, (c.prefixed ? "write '" + p + "': " : std::string()) + t.gone);
        EXPECT_GE(got.size(), t.leave_after);
        EXPECT_TRUE(data.raw.compare(0, got.size(), got) == 0) << "the bytes arrived changed";
      }
    }
  }
}

// Shortens how long a write waits for a reader that takes nothing, for one
// test.
class StallLimit {
 public:
  explicit StallLimit(std::chrono::milliseconds limit) : old_(io::write_stall_limit()) {
    io::set_write_stall_limit(limit);
  }
  ~StallLimit() { io::set_write_stall_limit(old_); }
  StallLimit(const StallLimit&) = delete;
  StallLimit& operator=(const StallLimit&) = delete;

 private:
  std::chrono::milliseconds old_;
};

// The writing commands on a FIFO nobody reads, on a FIFO and a terminal
// whose reader takes nothing, and on devices: each call answers (no FIFO or
// device holds it for good), and devices that take writes keep taking them.
TEST_F(Files, WritesToAFifoOrDeviceNeverWait) {
  const std::string lonely = path("nobody reads");
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
  const std::string stuck = path("nobody drains");
  ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);
  karv::UniqueFd reader(::open(stuck.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  Terminal term;
  if (!term.open()) GTEST_SKIP() << "no pseudo-terminals here: " << std::strerror(errno);
  const std::string& stuck_term = term.path;

  constexpr auto kLimit = std::chrono::seconds(1);
  StallLimit limit(kLimit);
  const Bytes& data = one_mib();
  for (const WriteCommand& c : kWriteCommands) {
    // Nobody reading: the open fails at once. A reader that takes nothing:
    // the write fails once the buffer is full and the reader has taken
    // nothing for the limit.
    auto stalled = [&c](const std::string& p) {
      return (c.prefixed ? "write '" + p + "': " : std::string()) + "Resource temporarily unavailable (os error 11)";
    };
    const std::pair<std::string, std::string> targets[] = {
        {lonely, (c.prefixed ? "open '" + lonely + "': " : std::string()) + "No such device or address (os error 6)"},
        {stuck, stalled(stuck)},
        {stuck_term, stalled(stuck_term)},
        {"/dev/null", "OK"},
    };
    for (const auto& [p, want] : targets) {
      const auto start = std::chrono::steady_clock::now();
      auto outcome = answer_within(std::chrono::seconds(20), [c, &data, p = p] { return error_of(c.write(p, data)); });
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(outcome.has_value()) << c.name << " on " << p << " did not answer";
      EXPECT_EQ(*outcome, want) << c.name;
      if (p == stuck || p == stuck_term) {
        EXPECT_GE(took, kLimit) << c.name << " on " << p << " did not wait";
      }
    }
    char drain[65536];
    while (::read(reader.get(), drain, sizeof drain) > 0) {
    }
    while (::read(term.reading.get(), drain, sizeof drain) > 0) {
    }
  }
}

// A terminal named by the page never becomes the program's controlling
// terminal: a session leader without one (a program started by a service
// manager, say) would otherwise take it on with the open, and the
// terminal's hangup would then end the program. Each command runs in a child
// that leads a session of its own.
TEST_F(Files, ATerminalNeverBecomesTheControllingTerminal) {
  Terminal term;
  if (!term.open()) GTEST_SKIP() << "no pseudo-terminals here: " << std::strerror(errno);
  const std::string elsewhere = path("moved");
  const std::pair<const char*, std::function<void(const std::string&)>> commands[] = {
      {"save_binary_file", [](const std::string& p) { (void)save_binary_file(p, bytes_of("x")); }},
      {"save_binary_file_b64", [](const std::string& p) { (void)save_binary_file_b64(p, "eA==", false); }},
      {"save_binary_file_b64 append", [](const std::string& p) { (void)save_binary_file_b64(p, "eA==", true); }},
      {"write_file_chunk", [](const std::string& p) { (void)write_file_chunk(p, bytes_of("x"), false); }},
      {"write_file_chunk append", [](const std::string& p) { (void)write_file_chunk(p, bytes_of("x"), true); }},
      {"read_file", [](const std::string& p) { (void)karv::store::read_file(p); }},
      {"rename_file", [&elsewhere](const std::string& p) { (void)rename_file(p, elsewhere); }},  // fails: another device
  };
  for (const auto& [name, run] : commands) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setsid() < 0) ::_exit(2);
      run(term.path);
      const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
      ::_exit(tty < 0 && errno == ENXIO ? 0 : 1);  // ENXIO: no controlling terminal
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " took the terminal on: " << status;
    char drain[4096];
    while (::read(term.reading.get(), drain, sizeof drain) > 0) {
    }
  }
}

// A regular file under another's lease (a file server holds them) makes an
// open that may not wait fail at once; the write commands wait for the
// lease to be given up instead, as they always have for regular files.
TEST_F(Files, WritesToALeasedFileWaitForTheLease) {
  const std::string p = path("leased.pdf");
  write_file(p, "old");
  karv::UniqueFd holder(::open(p.c_str(), O_RDONLY));
  ASSERT_TRUE(holder);
  if (::fcntl(holder.get(), F_SETLEASE, F_RDLCK) != 0) GTEST_SKIP() << "no leases here: " << std::strerror(errno);
  const auto old_sigio = ::signal(SIGIO, SIG_IGN);  // the lease holder is told by SIGIO

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> outcome;
  std::thread writer([&] {
    std::string text = error_of(save_binary_file(p, bytes_of("new")));
    std::lock_guard lock(mu);
    outcome = std::move(text);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return outcome.has_value(); });
    EXPECT_FALSE(outcome.has_value()) << "did not wait for the lease: " << *outcome;
  }
  ::fcntl(holder.get(), F_SETLEASE, F_UNLCK);
  writer.join();
  ::signal(SIGIO, old_sigio);
  EXPECT_EQ(outcome.value_or("no answer"), "OK");
  EXPECT_EQ(contents(p), "new");
}

TEST_F(Files, DeleteAndRead) {
  const std::string p = path("f");
  EXPECT_EQ(error_of(delete_file(p)), "OK");  // missing
  EXPECT_EQ(error_of(delete_file(path("no/dir/f"))), "OK");
  write_file(path("file"), "x");
  EXPECT_EQ(error_of(delete_file(path("file/f"))), "OK");  // a file on the way: not found all the same
  fs::create_directory(path("sub"));
  EXPECT_EQ(error_of(delete_file(path("sub"))), "Is a directory (os error 21)");

  auto missing = karv::store::read_file(p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kNoEntry);
  write_file(p, "");
  auto empty = karv::store::read_file(p);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  std::string binary("\0\x01\xff%PDF", 7);
  write_file(p, binary);
  EXPECT_EQ(*karv::store::read_file(p), binary);
  ASSERT_TRUE(delete_file(p));
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(Files, PathsWithANulAreRefused) {
  using namespace std::string_literals;
  const std::string cut = path("a");
  const std::string with_nul = cut + "\0b"s;
  write_file(cut, "keep");
  EXPECT_EQ(error_of(save_binary_file(with_nul, bytes_of("x"))), "path contains a NUL character");
  EXPECT_EQ(error_of(write_file_chunk(with_nul, bytes_of("x"), false)),
            "open '" + with_nul + "': path contains a NUL character");
  EXPECT_FALSE(delete_file(with_nul).ok());
  EXPECT_FALSE(rename_file(with_nul, path("z")).ok());
  EXPECT_FALSE(karv::store::read_file(with_nul).ok());
  EXPECT_EQ(contents(cut), "keep");
}

// The page's save road through the command table: 4 MiB slices as base64,
// the first cutting, the rest appending, then the rename.
TEST(FileCommands, SaveRoadThroughTheCommandTable) {
  karv::test::TestHost h;
  std::mt19937_64 rng(3);
  std::string data((4u << 20) * 2 + 12345, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string target = (h.dir / "Level 1.pdf").string();
  const std::string tmp = target + ".karvtmp";
  write_file(tmp, "leftover of an earlier failed save, longer than nothing");

  auto encode = [](std::string_view in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, in.size() - i);
      unsigned v = 0;
      for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
      for (std::size_t k = 0; k < 4; ++k) out += k <= n ? abc[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  };
  for (std::size_t at = 0; at < data.size(); at += 4u << 20) {
    const std::string piece = encode(std::string_view(data).substr(at, 4u << 20));
    auto r = h.call("save_binary_file_b64", R"({"path":")" + tmp + R"(","datab64":")" + piece +
                                                R"(","append":)" + (at ? "true" : "false") + "}");
    ASSERT_EQ(r.body, "null") << at;
  }
  ASSERT_EQ(h.call("rename_file", R"({"from":")" + tmp + R"(","to":")" + target + R"("})").body, "null");
  auto back = h.call("read_file", R"({"path":")" + target + R"("})");
  EXPECT_EQ(back.kind, karv::Reply::Kind::Bytes);
  EXPECT_TRUE(back.body == data);

  // The diagnostic log's road: a list of byte values.
  const std::string log = (h.dir / "log.txt").string();
  EXPECT_EQ(h.call("save_binary_file", R"({"path":")" + log + R"(","data":[104,105,0,255]})").body, "null");
  EXPECT_EQ(contents(log), std::string("hi\0\xff", 4));
}

TEST(FileCommands, ArgumentErrorsComeBeforeAnyFileWork) {
  karv::test::TestHost h;
  const std::string p = (h.dir / "f").string();
  const std::string at = R"({"path":")" + p + "\",";
  const std::string bad_calls[][2] = {
      {"save_binary_file", at + R"("data":[1,256]})"},
      {"save_binary_file", at + R"("data":[-1]})"},
      {"save_binary_file", at + R"("data":[1.5]})"},
      {"write_file_chunk", at + R"("data":[1,2]})"},  // no append
      {"write_file_chunk", at + R"("data":[300],"append":true})"},
      {"save_binary_file_b64", at + R"("datab64":"!!!!"})"},  // no append: not even decoded
      {"save_binary_file_b64", at + R"("datab64":"eA==","append":"true"})"},
  };
  for (const auto& c : bad_calls) {
    auto r = h.call(c[0], c[1]);
    EXPECT_EQ(r.kind, karv::Reply::Kind::Error) << c[0] << " " << c[1];
    EXPECT_EQ(r.body.find("base64"), std::string::npos) << r.body;
    EXPECT_FALSE(fs::exists(p)) << c[0] << " " << c[1];
  }
}

}  // namespace
