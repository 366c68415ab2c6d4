// The keyed text store: key-to-file mapping, missing entries, exact values,
// failure texts, overlapping writes of one key (from threads, from other
// processes, and sent through the command table in a known order), and the
// refusal of keys that would address something other than one entry.
#include "store/keyed_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "store/file_io.h"

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace karv::store;
using karv::test::TempDir;
using karv::test::TestApp;

struct Store : ::testing::Test {
  TempDir dir;
  TestApp app{dir.path()};
  fs::path autosave() const { return dir.path() / "com.karv.app" / "autosave"; }

  std::string read(std::string_view key) {
    auto r = read_autosave_file(app, key);
    if (!r) return "ERR:" + r.error();
    return *r ? **r : "NULL";
  }
  std::vector<std::string> list() {
    auto r = list_autosave_keys(app);
    EXPECT_TRUE(r.ok()) << r.error();
    auto names = r ? *r : std::vector<std::string>{};
    std::sort(names.begin(), names.end());
    return names;
  }
  void write(std::string_view key, std::string_view value) {
    auto r = write_autosave_file(app, key, value);
    ASSERT_TRUE(r.ok()) << r.error();
  }
};

TEST_F(Store, KeysNameFilesDirectlyInTheStore) {
  write("scales:plan.pdf", R"({"1":{"px":10}})");
  EXPECT_TRUE(fs::is_regular_file(autosave() / "scales_plan_pdf"));
  EXPECT_EQ(list(), std::vector<std::string>{"scales_plan_pdf"});
  // A listed name passed back as a key reaches the same entry.
  EXPECT_EQ(read("scales_plan_pdf"), R"({"1":{"px":10}})");
  ASSERT_TRUE(delete_autosave_file(app, "scales_plan_pdf").ok());
  EXPECT_EQ(read("scales:plan.pdf"), "NULL");

  // ":", "/", "\" and "." all become "_": these keys are one entry.
  const char* aliases[] = {"a.b", "a:b", "a/b", "a\\b", "a_b"};
  for (const char* writer : aliases) {
    write(writer, std::string("by ") + writer);
    for (const char* reader : aliases) EXPECT_EQ(read(reader), std::string("by ") + writer) << reader;
  }
  ASSERT_TRUE(delete_autosave_file(app, "a/b").ok());
  EXPECT_EQ(read("a.b"), "NULL");
  // Letters of any script, spaces and "-" stay as they are.
  write("autosave_Grundriß Ebene-1", "x");
  EXPECT_TRUE(fs::exists(autosave() / "autosave_Grundriß Ebene-1"));
}

TEST_F(Store, MissingEntriesReadAsNullAndDeleteQuietly) {
  // Before the store directory exists: nothing is created by any of these.
  EXPECT_EQ(read("autosave_x"), "NULL");
  EXPECT_EQ(list(), std::vector<std::string>{});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(delete_autosave_file(app, "autosave_x").ok());
  auto meta = read_session_meta_file(app, "k");
  ASSERT_TRUE(meta.ok());
  EXPECT_FALSE(meta->has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "com.karv.app"));

  write("other", "v");
  EXPECT_EQ(read("autosave_x"), "NULL");
}

TEST_F(Store, ValuesComeBackExactly) {
  write("empty", "");
  EXPECT_EQ(read("empty"), "");  // an empty text, not null
  EXPECT_EQ(fs::file_size(autosave() / "empty"), 0u);

  write("k", std::string(100'000, 'L'));
  write("k", "short");
  EXPECT_EQ(read("k"), "short");

  const std::string text = "{\"name\":\"Ölrohr \\\"DN 50\\\"\",\"\xF0\x9F\x93\x90\":[1,2]}\n";
  write("k", text);
  EXPECT_EQ(karv::test::read_file(autosave() / "k"), text);  // no header, no quoting, no line end added
  EXPECT_EQ(read("k"), text);

  // A byte-order mark at the start stays part of the text.
  karv::test::write_file(autosave() / "bom", "\xEF\xBB\xBF{}");
  EXPECT_EQ(read("bom"), "\xEF\xBB\xBF{}");
}

TEST_F(Store, ContentThatIsNotUtf8FailsToReadButCanBeReplaced) {
  write("bad", "x");
  for (const char* bytes : {"\xff\xfe", "ok\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    karv::test::write_file(autosave() / "bad", bytes);
    EXPECT_EQ(read("bad"), "ERR:stream did not contain valid UTF-8");
  }
  write("bad", "good");
  EXPECT_EQ(read("bad"), "good");
  karv::test::write_file(autosave() / "bad", "\xff");
  EXPECT_TRUE(delete_autosave_file(app, "bad").ok());
  EXPECT_EQ(read("bad"), "NULL");
}

TEST_F(Store, FailedRenameLeavesItsTemporaryFileListed) {
  // A directory in the entry's place: the rename onto it fails.
  write("first", "1");
  fs::create_directories(autosave() / "k" / "inner");
  auto w = write_autosave_file(app, "k", "lost");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "Is a directory (os error 21)");
  EXPECT_EQ(list(), (std::vector<std::string>{"first", "k", "k.tmp"}));

  // The listed subdirectory fails to read; the listed leftover's name is
  // another entry ("." becomes "_").
  EXPECT_EQ(read("k"), "ERR:Is a directory (os error 21)");
  EXPECT_EQ(read("k.tmp"), "NULL");
  EXPECT_TRUE(delete_autosave_file(app, "k.tmp").ok());
  EXPECT_TRUE(fs::exists(autosave() / "k.tmp"));
  auto del = delete_autosave_file(app, "k");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error(), "Is a directory (os error 21)");

  // Once the way is clear, a write of the key replaces the leftover.
  fs::remove_all(autosave() / "k");
  write("k", "whole");
  EXPECT_EQ(list(), (std::vector<std::string>{"first", "k"}));
  EXPECT_EQ(read("k"), "whole");
}

TEST_F(Store, StoreDirectoryThatIsAFile) {
  fs::create_directories(autosave().parent_path());
  karv::test::write_file(autosave(), "not a folder");
  EXPECT_EQ(read("k"), "NULL");  // a directory on the way is missing
  EXPECT_TRUE(delete_autosave_file(app, "k").ok());
  auto w = write_autosave_file(app, "k", "v");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "File exists (os error 17)");
  auto l = list_autosave_keys(app);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), "Not a directory (os error 20)");
}

TEST_F(Store, SessionMetaIsASeparateStore) {
  write("key", "autosave value");
  ASSERT_TRUE(write_session_meta_file(app, "key", "meta value").ok());
  ASSERT_TRUE(write_session_meta_file(app, "only_meta", "m").ok());
  EXPECT_EQ(read("key"), "autosave value");
  EXPECT_EQ(**read_session_meta_file(app, "key"), "meta value");
  EXPECT_EQ(read("only_meta"), "NULL");
  EXPECT_EQ(list(), std::vector<std::string>{"key"});
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "com.karv.app" / "session_meta" / "only_meta"));
}

TEST_F(Store, KeysThatNameNoEntryAreRefused) {
  write("k", "v");
  using namespace std::string_view_literals;
  for (std::string_view key : {""sv, "k\0evil"sv}) {
    EXPECT_FALSE(read_autosave_file(app, key).ok());
    EXPECT_FALSE(write_autosave_file(app, key, "x").ok());
    EXPECT_FALSE(delete_autosave_file(app, key).ok());
    EXPECT_FALSE(read_session_meta_file(app, key).ok());
    EXPECT_FALSE(write_session_meta_file(app, key, "x").ok());
  }
  EXPECT_EQ(read_autosave_file(app, "").error(), "invalid key: a key must not be empty");
  EXPECT_EQ(read_autosave_file(app, "k\0evil"sv).error(), "path contains a NUL character");
  // Neither the store directory nor the entry cut at the NUL was touched.
  EXPECT_EQ(list(), std::vector<std::string>{"k"});
  EXPECT_EQ(read("k"), "v");
}

TEST(StoreWithoutDataFolder, EveryCommandFailsWithUnknownPath) {
  TestApp app{fs::path{}};
  EXPECT_EQ(read_autosave_file(app, "k").error(), "unknown path");
  EXPECT_EQ(write_autosave_file(app, "k", "v").error(), "unknown path");
  EXPECT_EQ(delete_autosave_file(app, "k").error(), "unknown path");
  EXPECT_EQ(list_autosave_keys(app).error(), "unknown path");
  EXPECT_EQ(read_session_meta_file(app, "k").error(), "unknown path");
  EXPECT_EQ(write_session_meta_file(app, "k", "v").error(), "unknown path");
}

// The page writes a document's scales once per page without waiting: every
// read, during and after, must give one whole value. Two spellings of the key
// are used, since they name one entry.
TEST_F(Store, OverlappingWritesOfOneKeyNeverMix) {
  constexpr int kWriters = 12;
  constexpr int kWrites = 40;
  auto value_of = [](int writer, int n) {
    return std::string(static_cast<std::size_t>(20'000 + 997 * writer + n), static_cast<char>('A' + writer));
  };
  auto whole = [&](const std::string& v) {
    if (v.empty()) return false;
    const int writer = v[0] - 'A';
    if (writer < 0 || writer >= kWriters) return false;
    const auto n = static_cast<int>(v.size()) - 20'000 - 997 * writer;
    return n >= 0 && n < kWrites && v.find_first_not_of(v[0]) == std::string::npos;
  };

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, failed{0};
  std::thread reader([&] {
    while (!done) {
      auto r = read_autosave_file(app, "scales:plan.pdf");
      if (!r) ++failed;
      else if (*r && !whole(**r)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int n = 0; n < kWrites; ++n)
        if (!write_autosave_file(app, w % 2 ? "scales:plan.pdf" : "scales_plan_pdf", value_of(w, n))) ++failed;
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  const std::string final_value = read("scales_plan_pdf");
  EXPECT_TRUE(whole(final_value)) << final_value.size();
  EXPECT_EQ(list(), std::vector<std::string>{"scales_plan_pdf"});  // no temporary file left
}

// Values that say who wrote them: "<writer>:<n>:" and then a fill whose
// letter and length follow from both, so a value mixed from two writes, cut
// short or padded never passes for a whole one.
std::string signed_value(int writer, int n) {
  std::string v = std::to_string(writer) + ":" + std::to_string(n) + ":";
  v.append(static_cast<std::size_t>(3000 + (n * 7919 + writer * 104729) % 40000), static_cast<char>('a' + writer));
  return v;
}
bool whole_signed_value(const std::string& v) {
  int writer = -1, n = -1;
  if (std::sscanf(v.c_str(), "%d:%d:", &writer, &n) != 2 || writer < 0 || n < 0) return false;
  return v == signed_value(writer, n);
}

// What one child process saw.
struct Tally {
  int failed = 0;  // writes or reads that answered an error
  int empty = 0;   // reads that found an empty entry
  int mixed = 0;   // reads that found a value no writer sent
  int reads = 0;
};

// The program and karv-cli beside it (or two programs on one data folder)
// write and read one entry at the same time. Each process runs its own
// store, as they would: every read gives a whole value and no write fails.
TEST_F(Store, WritesTakeTurnsAcrossProcesses) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 2;
  constexpr int kWrites = 300;
  write("scales:plan.pdf", signed_value(0, 0));

  int results[2], stop[2];
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(stop), 0);
  // Runs in a child: never returns into the test.
  auto child = [&](auto body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(results[0]);
    ::close(stop[1]);
    karv::store::io::set_flush_enabled(false);  // more rounds in less time; the turns are the same
    const Tally t = body();
    const bool sent = ::write(results[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    ::_exit(sent ? 0 : 1);
  };
  std::vector<pid_t> writers, readers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(child([&] {
      Tally t;
      for (int n = 0; n < kWrites; ++n)
        if (!write_autosave_file(app, w % 2 ? "scales:plan.pdf" : "scales_plan_pdf", signed_value(w, n))) ++t.failed;
      return t;
    }));
  for (int r = 0; r < kReaders; ++r)
    readers.push_back(child([&] {
      Tally t;
      pollfd p{stop[0], POLLIN, 0};
      while (::poll(&p, 1, 0) == 0) {  // until the parent closes its end
        ++t.reads;
        auto v = read_autosave_file(app, "scales:plan.pdf");
        if (!v || !*v) ++t.failed;
        else if ((*v)->empty()) ++t.empty;
        else if (!whole_signed_value(**v)) ++t.mixed;
      }
      return t;
    }));
  ::close(results[1]);
  ::close(stop[0]);
  auto reap = [](pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  for (pid_t pid : writers) reap(pid);
  ::close(stop[1]);
  for (pid_t pid : readers) reap(pid);

  Tally sum;
  int tallies = 0;
  for (Tally t; ::read(results[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t); ++tallies) {
    sum.failed += t.failed;
    sum.empty += t.empty;
    sum.mixed += t.mixed;
    sum.reads += t.reads;
  }
  ::close(results[0]);
  EXPECT_EQ(tallies, kWriters + kReaders);
  EXPECT_EQ(sum.failed, 0);
  EXPECT_EQ(sum.empty, 0);
  EXPECT_EQ(sum.mixed, 0);
  EXPECT_GT(sum.reads, 0);
  EXPECT_TRUE(whole_signed_value(read("scales_plan_pdf")));
  EXPECT_EQ(list(), std::vector<std::string>{"scales_plan_pdf"});
}

// Another process in the middle of a write holds the lock on the temporary
// file: a write here waits for it, and then goes on with the temporary file
// that is in place by then, whether the other write left it there (it
// failed at the rename) or moved it onto the entry.
TEST_F(Store, AWriteWaitsForAnotherProcessHoldingTheTemporaryFile) {
  for (const bool other_moves_it : {false, true}) {
    SCOPED_TRACE(other_moves_it ? "the other write moves its file into place" : "the other write leaves its file");
    write("k", "old");
    const fs::path tmp = autosave() / "k.tmp";
    karv::UniqueFd held(::open(tmp.c_str(), O_WRONLY | O_CREAT, 0666));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    ASSERT_EQ(::write(held.get(), "other", 5), 5);

    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string outcome;
    std::thread writer([&] {
      auto r = write_autosave_file(app, "k", "mine");
      std::lock_guard lock(mu);
      outcome = r ? "OK" : r.error();
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return done; }))
          << "the write did not wait for the lock";
    }
    EXPECT_EQ(karv::test::read_file(tmp), "other");  // not cut while another holds it
    // The thread runs until the lock is given back: nothing here may return early.
    if (other_moves_it && ::rename(tmp.c_str(), (autosave() / "k").c_str()) == 0) {
      EXPECT_EQ(read("k"), "other");
    }
    held.close();  // gives the lock back
    writer.join();
    EXPECT_EQ(outcome, "OK");
    EXPECT_EQ(read("k"), "mine");
    EXPECT_EQ(list(), std::vector<std::string>{"k"});
  }
}

// Through the command table: writes of one key sent back to back, without
// waiting, take effect in the order they were sent, however long each one
// takes to decode. The first of every burst carries a value of several
// megabytes, so that its task reaches the store long after the small writes
// sent behind it; calls that fail on the way (a missing value, an empty key)
// give way to the rest.
TEST(StoreCommands, TheValueSentLastStays) {
  // Declared before the runtime, which runs the replies until it is gone.
  std::mutex mu;
  std::condition_variable cv;
  int replies = 0;
  karv::test::TempDir dir;
  karv::test::TestApp app{dir.path()};
  karv::Runtime runtime(8);
  karv::CommandHost host(app, runtime);

  std::string big = R"({"key":"scales:plan.pdf","value":")";
  for (int i = 0; i < (1 << 20); ++i) big += "\\u00e9";
  big += "\"}";
  auto small = [](std::string_view key, int n) {
    return R"({"key":")" + std::string(key) + R"(","value":"v)" + std::to_string(n) + "\"}";
  };

  for (int burst = 0; burst < 10; ++burst) {
    std::vector<std::string> calls = {big, R"({"key":"scales:plan.pdf"})", R"({"key":"","value":"x"})"};
    for (int n = 0; n < 6; ++n) calls.push_back(small(n % 2 ? "scales:plan.pdf" : "scales_plan_pdf", burst * 10 + n));
    {
      std::lock_guard lock(mu);
      replies = 0;
    }
    for (const std::string& c : calls)
      host.invoke_handler("write_autosave_file", karv::Payload::json(c), [&](karv::Reply) {
        std::lock_guard lock(mu);
        ++replies;
        cv.notify_all();
      });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return replies == static_cast<int>(calls.size()); }))
        << "burst " << burst << ": " << replies << " replies";
    lock.unlock();
    std::string want = "v";
    want += std::to_string(burst * 10 + 5);
    auto r = read_autosave_file(app, "scales_plan_pdf");
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(**r == want) << "burst " << burst << ": a value of " << (*r)->size() << " bytes stayed";
  }
}

// Through the command table: the reply forms of the page.
TEST(StoreCommands, RepliesAreJson) {
  karv::test::TestHost h;
  EXPECT_EQ(h.call("read_autosave_file", R"({"key":"k"})").body, "null");
  EXPECT_EQ(h.call("list_autosave_keys").body, "[]");
  auto w = h.call("write_autosave_file", R"({"key":"k","value":"say \"hi\"\n"})");
  EXPECT_EQ(w.kind, karv::Reply::Kind::Json);
  EXPECT_EQ(w.body, "null");
  EXPECT_EQ(h.call("read_autosave_file", R"({"key":"k"})").body, R"("say \"hi\"\n")");
  EXPECT_EQ(h.call("list_autosave_keys").body, R"(["k"])");
  EXPECT_EQ(h.call("delete_autosave_file", R"({"key":"k"})").body, "null");
  auto missing = h.call("write_autosave_file", R"({"key":"k"})");
  EXPECT_EQ(missing.kind, karv::Reply::Kind::Error);
  EXPECT_FALSE(fs::exists(h.dir.path() / "com.karv.app" / "autosave" / "k"));
}


// Replies of calls sent through the command table without waiting, kept by
// the order they were sent. Declared before the runtime, whose threads may
// still send replies until it is gone.
class Replies {
 public:
  karv::ReplyFn slot(std::size_t i) {
    std::lock_guard lock(mu_);
    if (got_.size() <= i) got_.resize(i + 1);
    return [this, i](karv::Reply r) {
      std::lock_guard lock(mu_);
      got_[i] = std::move(r);
      cv_.notify_all();
    };
  }
  // Whether the replies to calls [from, to) all came within `limit`.
  bool wait(std::size_t from, std::size_t to, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < to; ++i)
        if (!got_[i]) return false;
      return true;
    });
  }
  karv::Reply at(std::size_t i) {
    std::lock_guard lock(mu_);
    return got_[i].value_or(karv::Reply::error("no reply"));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<karv::Reply>> got_;
};

std::string key_value(std::string_view key, std::string_view value) {
  return R"({"key":")" + std::string(key) + R"(","value":")" + std::string(value) + "\"}";
}

// Another process stopped in the middle of a write (Ctrl-Z on karv-cli)
// keeps its lock on the entry's temporary file. The writes of that key wait
// for it without holding the task threads: the other keys' commands answer
// at once. A write whose turn does not come within the limit fails with a
// text that says why; once the other process lets go, writes go through.
TEST(StoreCommands, AKeyHeldByAnotherProcessHoldsUpOnlyItsOwnWrites) {
  karv::test::TempDir dir;
  TestApp app{dir.path()};
  const fs::path autosave = dir.path() / "com.karv.app" / "autosave";
  fs::create_directories(autosave);

  // The other process: locks "held.tmp" and keeps the lock until its pipe closes.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open((autosave / "held.tmp").c_str(), O_WRONLY | O_CREAT, 0666);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char c = locked ? 'L' : 'F';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(state, 'L');
  auto let_go = [&] {
    if (release[1] < 0) return;
    ::close(release[1]);
    release[1] = -1;
    int status = 0;
    ::waitpid(other, &status, 0);
  };

  set_turn_wait_limit(std::chrono::seconds(3));
  Replies replies;
  {
    karv::Runtime runtime(8);
    karv::CommandHost host(app, runtime);
    constexpr std::size_t kHeld = 16;
    for (std::size_t i = 0; i < kHeld; ++i) {
      std::string value = "v";
      value += std::to_string(i);
      host.invoke_handler("write_autosave_file", karv::Payload::json(key_value("held", value)), replies.slot(i));
    }
    host.invoke_handler("write_autosave_file", karv::Payload::json(key_value("free", "x")), replies.slot(kHeld));
    host.invoke_handler("read_autosave_file", karv::Payload::json(R"({"key":"free"})"), replies.slot(kHeld + 1));
    // Far below the limit: these must not wait for the held key at all.
    EXPECT_TRUE(replies.wait(kHeld, kHeld + 2, std::chrono::milliseconds(1500)))
        << "a write and a read of another key did not answer while a key was held";

    // Every write of the held key fails after the limit; none waits longer.
    EXPECT_TRUE(replies.wait(0, kHeld, std::chrono::seconds(20))) << "the writes of the held key did not give up";
    for (std::size_t i = 0; i < kHeld; ++i) {
      EXPECT_EQ(replies.at(i).kind, karv::Reply::Kind::Error) << i;
      EXPECT_EQ(replies.at(i).body, "another process is writing the entry 'held'") << i;
    }
    EXPECT_FALSE(fs::exists(autosave / "held"));

    // The other process lets go: the next write takes its turn.
    let_go();
    EXPECT_EQ(host.call("write_autosave_file", karv::Payload::json(key_value("held", "after"))).body, "null");
    EXPECT_EQ(host.call("read_autosave_file", karv::Payload::json(R"({"key":"held"})")).body, "\"after\"");

    // A turn that comes within the limit is taken: the write waits for it,
    // and the write sent behind it follows.
    karv::UniqueFd lock(::open((autosave / "held.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    host.invoke_handler("write_autosave_file", karv::Payload::json(key_value("held", "waited")),
                        replies.slot(kHeld + 2));
    host.invoke_handler("write_autosave_file", karv::Payload::json(key_value("held", "last")), replies.slot(kHeld + 3));
    EXPECT_FALSE(replies.wait(kHeld + 2, kHeld + 3, std::chrono::milliseconds(300))) << "the write did not wait";
    lock.close();
    ASSERT_TRUE(replies.wait(kHeld + 2, kHeld + 4, std::chrono::seconds(20)));
    EXPECT_EQ(replies.at(kHeld + 2).body, "null");
    EXPECT_EQ(replies.at(kHeld + 3).body, "null");
    EXPECT_EQ(host.call("read_autosave_file", karv::Payload::json(R"({"key":"held"})")).body, "\"last\"");
  }
  let_go();
  set_turn_wait_limit(std::chrono::seconds(10));
}

// The page sends a delete right behind a write of the same key without
// waiting for the write's reply: the delete comes second, as it was sent,
// and a write sent behind a delete comes after it.
TEST(StoreCommands, DeletesTakeTheirTurnBehindEarlierWrites) {
  Replies replies;
  karv::test::TempDir dir;
  TestApp app{dir.path()};
  karv::Runtime runtime(8);
  karv::CommandHost host(app, runtime);
  constexpr int kKeys = 200;
  std::size_t calls = 0;
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "autosave_" + std::to_string(k);
    host.invoke_handler("write_autosave_file", karv::Payload::json(key_value(key, std::string(1000, 'w'))),
                        replies.slot(calls++));
    host.invoke_handler("delete_autosave_file", karv::Payload::json(R"({"key":")" + key + "\"}"),
                        replies.slot(calls++));
    // Every third key is written once more behind its delete.
    if (k % 3 == 0)
      host.invoke_handler("write_autosave_file", karv::Payload::json(key_value(key, "again")), replies.slot(calls++));
  }
  ASSERT_TRUE(replies.wait(0, calls, std::chrono::seconds(60)));
  for (std::size_t i = 0; i < calls; ++i) EXPECT_EQ(replies.at(i).body, "null") << i;
  int wrong = 0;
  for (int k = 0; k < kKeys; ++k) {
    auto r = read_autosave_file(app, "autosave_" + std::to_string(k));
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string want = k % 3 == 0 ? "again" : "NULL";
    if ((*r ? **r : "NULL") != want) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << kKeys << " keys";
}

// Runs `fn` in a child process and returns what it returned, or how the
// child ended: a store call that would hang or read without end is stopped
// by an alarm and a cap on the child's memory instead of holding up the run.
std::string in_child(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(10);
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (512u << 20);
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
    std::string r;
    try {
      r = fn();
    } catch (const std::exception& e) {
      r = std::string("child failed: ") + e.what();  // never back into the test
    }
    const bool sent = ::write(out[1], r.data(), r.size()) == static_cast<ssize_t>(r.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got;
}

// Things that do not belong in the store folder, standing where an entry or
// its temporary file would be. An entry is read only if it is a regular
// file; what stands at the temporary name is never written through: the
// write makes a fresh file there, and whatever lies outside the store stays
// as it was.
TEST_F(Store, SpecialFilesAndLinksInTheStoreFolder) {
  write("seed", "s");  // the store folder exists
  const fs::path outside = dir.path() / "outside.txt";
  struct Case {
    const char* name;
    const char* at;  // "entry" or "tmp"
    std::function<void(const fs::path&)> plant;
    const char* want;  // the call's outcome
  };
  auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  auto link_to = [](fs::path target) { return [target](const fs::path& p) { fs::create_symlink(target, p); }; };
  const Case cases[] = {
      {"a FIFO at the entry", "entry", fifo, "ERR:not a regular file"},
      {"a link to /dev/zero at the entry", "entry", link_to("/dev/zero"), "ERR:not a regular file"},
      {"a FIFO at the temporary name", "tmp", fifo, "OK"},
      {"a link to a file outside at the temporary name", "tmp", link_to(outside), "OK"},
      {"a link to /dev/zero at the temporary name", "tmp", link_to("/dev/zero"), "OK"},
      {"a hard link to a file outside at the temporary name", "tmp",
       [&](const fs::path& p) { fs::create_hard_link(outside, p); }, "OK"},
      {"a dangling link at the temporary name", "tmp", link_to(dir.path() / "nowhere"), "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    karv::test::write_file(outside, "outside, untouched");
    const bool at_entry = std::string_view(c.at) == "entry";
    const fs::path planted = autosave() / (at_entry ? "k" : "k.tmp");
    c.plant(planted);
    const std::string got = in_child([&] {
      if (at_entry) return read("k");
      auto r = write_autosave_file(app, "k", "new");
      return r ? std::string("OK") : "ERR:" + r.error();
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(karv::test::read_file(outside), "outside, untouched");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    if (!at_entry) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(autosave() / "k")));
      EXPECT_EQ(read("k"), "new");
      EXPECT_EQ(list(), (std::vector<std::string>{"k", "seed"}));
    }
    std::error_code ec;
    fs::remove(autosave() / "k", ec);
    fs::remove(autosave() / "k.tmp", ec);
    fs::remove(outside, ec);
  }
}

}  // namespace
