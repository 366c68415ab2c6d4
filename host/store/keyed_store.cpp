// The keyed text store (see keyed_store.h). Each entry is one file; a write
// fills "<entry>.tmp" and renames it into place, so a reader always sees a
// whole value, old or new. Writes and deletes of one entry take turns
// within the process, in the order their calls arrived; writes take turns
// across processes by a lock on the temporary file itself, so that nothing
// but the entries and their temporary files ever appears in the store
// directory. A delete takes no lock of another process's: unlinking the
// entry shares no file with a write, and a delete and another process's
// write are not ordered, whichever lands last.
#include "store/keyed_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <simdjson.h>

#include "store/file_io.h"

namespace karv::store {

namespace {

constexpr std::string_view kAutosave = "autosave";
constexpr std::string_view kSessionMeta = "session_meta";

std::string key_file_name(std::string_view key) {
  std::string name(key);
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\\' || c == '.') c = '_';
  return name;
}

Result<std::string> store_dir(const AppHandle& app, std::string_view store) {
  auto base = app.app_data_dir();
  if (!base) return make_error("unknown path");
  return (*base / store).string();
}

struct EntryPath {
  std::string dir;   // the store directory
  std::string file;  // the entry's file in it
};

Result<EntryPath> entry_path(const AppHandle& app, std::string_view store, std::string_view key) {
  // An empty key would name the store directory itself.
  if (key.empty()) return make_error("invalid key: a key must not be empty");
  auto dir = store_dir(app, store);
  if (!dir) return std::move(dir).take_error();
  std::string file = *dir + "/" + key_file_name(key);
  return EntryPath{std::move(*dir), std::move(file)};
}

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

using Clock = std::chrono::steady_clock;

// See set_turn_wait_limit. Relaxed is enough: tests set it between runs.
std::atomic<std::int64_t> g_turn_wait_ms{10'000};

// One write or delete of an entry, from its arrival at the store to its
// result.
struct Change {
  std::string dir;   // the store directory
  std::string file;  // the entry's file in it
  std::string key;   // as the caller named it, for the text of a turn that never came
  bool remove = false;
  std::string kept;        // the value, when the change may outlive its caller's copy
  std::string_view value;  // a write's value: the caller's, or `kept`
  Clock::time_point deadline;  // a wait for another process's turn gives up here
  // A change of the command table: where it may wait for another process,
  // and who hears of its result.
  Runtime* runtime = nullptr;
  ChangeDone done;
  // A change of the calling thread's form: the caller waits there to be
  // handed its change back, holding the turn.
  struct Handover* caller = nullptr;
};

// Where a caller waiting for its turn gets its change back. The hand-over is
// made and signalled under `mu`, so that the caller, which may end the
// hand-over as soon as it sees the change, never does so under the hander.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<Change> change;  // guarded by mu

  void give(std::unique_ptr<Change> c) {
    std::lock_guard lock(mu);
    change = std::move(c);
    cv.notify_one();
  }
  std::unique_ptr<Change> take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return change != nullptr; });
    return std::move(change);
  }
};

// Changes of one entry take turns: writes share one temporary file, and two
// writers filling it at once would leave a value mixed from both; a delete
// sent behind a write must not overtake it. Turns are given in the order of
// the changes' places (see WritePlace), that is in the order the calls
// arrived, not the order their threads reach the store: a change waits
// until every change that arrived before it has queued at its own entry (or
// given up), then takes its entry's turn at once if the entry is free, or
// else is left in the entry's queue, where it holds no thread, until the
// change before it hands the turn on. Keyed by the entry's path, since
// several keys name one entry; a slot lives while its entry's turn is held.
// The table is leaked on purpose so that a task still running at exit never
// finds it destroyed.
//
// This orders the changes of one process; writes from other processes are
// kept apart by the lock on the temporary file (lock_temporary below).
class EntryTurns {
 public:
  static EntryTurns& instance() {
    static auto* turns = new EntryTurns;
    return *turns;
  }

  std::uint64_t take_place() {
    std::lock_guard lock(mu_);
    return next_place_++;
  }

  // A place that will change nothing.
  void give_up(std::uint64_t place) {
    {
      std::lock_guard lock(mu_);
      pass(place);
    }
    cv_.notify_all();
  }

  // Queues `change` at its entry in the order of `place`. true: the entry
  // was free, the caller now holds its turn and makes the change itself.
  // false: the change was moved into the entry's queue. On a failure (no
  // memory) the place is given up and the change stays with the caller.
  //
  // The wait here is the one wait of a task thread in the store, and it is
  // never for a change that arrived later, nor for a turn: the places before
  // `place` belong to calls dispatched earlier, which the runtime's queue
  // has handed to threads before this one, and each of them only decodes its
  // arguments before it queues or gives up.
  bool enter(std::unique_ptr<Change>& change, std::uint64_t place) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return front_ == place; });
    bool free = false;
    try {
      auto [slot, fresh] = slots_.try_emplace(change->file);
      free = fresh;
      if (!free) slot->second.push_back(std::move(change));
    } catch (...) {
      pass(place);
      cv_.notify_all();
      throw;
    }
    pass(place);
    cv_.notify_all();
    return free;
  }

  // The holder of `file`'s turn is done: the next change queued there, which
  // holds the turn from now on, or null when none waits (the entry is free).
  std::unique_ptr<Change> leave(const std::string& file) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(file);
    if (it->second.empty()) {
      slots_.erase(it);
      return nullptr;
    }
    std::unique_ptr<Change> next = std::move(it->second.front());
    it->second.pop_front();
    return next;
  }

 private:
  // `place` has queued or given up. Called with mu_ held.
  void pass(std::uint64_t place) {
    if (place != front_) {
      passed_.insert(place);
      return;
    }
    ++front_;
    while (!passed_.empty() && *passed_.begin() == front_) {
      passed_.erase(passed_.begin());
      ++front_;
    }
  }

  std::mutex mu_;  // guards every field below; never held during file work
  std::condition_variable cv_;
  std::uint64_t next_place_ = 0;
  std::uint64_t front_ = 0;         // the first place that has neither queued nor given up
  std::set<std::uint64_t> passed_;  // places after front_ that gave up already
  // The entries whose turn is held, each with the changes queued behind the holder.
  std::unordered_map<std::string, std::deque<std::unique_ptr<Change>>> slots_;
};

// Failures of a wait for another process's lock, beside errno values and
// the codes of file_io.h.
constexpr int kWaitElsewhere = -100;  // another process holds it and this thread may not wait
constexpr int kTurnTimedOut = -101;   // another process held it until the deadline

// The longest sleep between two tries of a lock: a turn that comes is taken
// at most this late.
constexpr auto kMaxPause = std::chrono::milliseconds(20);

// flock(LOCK_EX) that waits at most until `deadline`, and only where
// `may_wait` allows. flock takes no time limit, so the wait tries without
// blocking and sleeps between tries, a little longer each time. A file
// system that keeps no locks (NFS without its lock service) leaves the
// writes of one process in turn as before, and no worse.
int lock_within(int fd, Clock::time_point deadline, bool may_wait) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ENOLCK || err == EOPNOTSUPP) return 0;
    if (err != EWOULDBLOCK) return err;
    if (!may_wait) return kWaitElsewhere;
    const auto now = Clock::now();
    if (now >= deadline) return kTurnTimedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kMaxPause);
  }
}

// Removes what stands at `tmp` when it is not a regular file or a directory:
// a symbolic link, FIFO, device or socket, which no write put there. Two
// writers may find the same stray thing; the look and the removal are made
// under a lock on the store directory, so that neither removes the fresh
// file that the other has made in its place meanwhile.
int clear_stray(const std::string& dir, const std::string& tmp, Clock::time_point deadline, bool may_wait) {
  io::Fd d;
  if (int err = io::open_file(dir, O_RDONLY | O_DIRECTORY, d)) return err;
  if (int err = lock_within(d.get(), deadline, may_wait)) return err;
  struct stat st{};
  if (::lstat(tmp.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return 0;  // a write's file by now, or for the open to name
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Opens the entry's temporary file, takes the lock on it that a write of
// the entry in any process takes (the program and karv-cli beside it, or two
// programs on one data folder, whose instance locks never meet), and cuts it
// to length 0. The lock belongs to the file that was at `tmp` when the open
// happened: a write that waited for it may find that the holder has since
// moved that file onto the entry, and then starts over with the file at
// `tmp` now. Only the lock holder cuts, fills or moves the file at `tmp`;
// the lock goes with `out`, so it must stay open until the rename is done.
//
// Only a regular file with no other name is ever written: a symbolic link
// at `tmp` would be followed (the value landing wherever it points, and the
// rename then moving the link onto the entry), a hard link would hand the
// value to its other name, maybe outside the store, and a FIFO or device
// would hold the write or swallow it. Such a thing is removed and a fresh
// file made; a second name of a regular file is removed under that file's
// lock, which no write of ours then holds.
int lock_temporary(const std::string& dir, const std::string& tmp, io::Fd& out, Clock::time_point deadline,
                   bool may_wait) {
  for (;;) {
    io::Fd fd;
    struct stat held{};
    const int err = io::open_no_wait(tmp, O_WRONLY | O_CREAT | O_NOFOLLOW, fd, &held);
    // ELOOP: a symbolic link; ENXIO: a FIFO without a reader, or a socket.
    if (err == ELOOP || err == ENXIO || (err == 0 && !S_ISREG(held.st_mode))) {
      fd.close();
      if (int e = clear_stray(dir, tmp, deadline, may_wait)) return e;
      continue;
    }
    if (err) return err;
    if (int e = lock_within(fd.get(), deadline, may_wait)) return e;
    struct stat now{};
    if (::fstat(fd.get(), &held) != 0) return errno;
    if (::lstat(tmp.c_str(), &now) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) continue;
    if (held.st_nlink > 1) {
      if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno;
      continue;
    }
    // A file just made is empty already; cutting it anyway would cost a
    // journal entry for nothing.
    if (held.st_size != 0)
      while (::ftruncate(fd.get(), 0) != 0)
        if (errno != EINTR) return errno;
    out = std::move(fd);
    return 0;
  }
}

}  // namespace

struct WritePlaceAccess {
  // The place's number, taken out of it: from now on the write owns it.
  static std::uint64_t use(WritePlace& place) {
    if (!place.held_) return EntryTurns::instance().take_place();
    place.held_ = false;
    return place.number_;
  }
};

WritePlace WritePlace::take() {
  WritePlace place;
  place.number_ = EntryTurns::instance().take_place();
  place.held_ = true;
  return place;
}

WritePlace::WritePlace(WritePlace&& o) noexcept : number_(o.number_), held_(o.held_) { o.held_ = false; }

WritePlace& WritePlace::operator=(WritePlace&& o) noexcept {
  if (this != &o) {
    if (held_) EntryTurns::instance().give_up(number_);
    number_ = o.number_;
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

WritePlace::~WritePlace() {
  if (held_) EntryTurns::instance().give_up(number_);
}

namespace {

// 0 when `dir` is a directory now (made here or already there), else errno.
int make_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  const int err = errno;
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : err;
}

// mkdir -p: missing parents are made first; anything else in the way fails.
int create_dir_all(const std::string& dir) {
  const int err = make_dir(dir);
  if (err != ENOENT) return err;
  const auto slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return err;
  if (int parent = create_dir_all(dir.substr(0, slash))) return parent;
  return make_dir(dir);
}

Result<std::optional<std::string>> read_entry(const AppHandle& app, std::string_view store, std::string_view key) {
  auto path = entry_path(app, store, key);
  if (!path) return std::move(path).take_error();
  io::Fd fd;
  struct stat st{};
  if (int err = io::open_no_wait(path->file, O_RDONLY, fd, &st)) {
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
    return make_error(io::error_text(err));
  }
  // Only a file has an end to read to: a device may never end (/dev/zero)
  // and a FIFO ends when its writer leaves. A directory is left to the read,
  // which names it ("Is a directory").
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return make_error(io::error_text(io::kNotRegularFile));
  std::string text;
  if (int err = io::read_all(fd.get(), text)) return make_error(io::error_text(err));
  if (!valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  return std::optional<std::string>{std::move(text)};
}

// The entry's change, with its path resolved and its wait limit set from now.
Result<std::unique_ptr<Change>> new_change(const AppHandle& app, std::string_view store, std::string_view key,
                                           std::optional<std::string_view> value) {
  auto path = entry_path(app, store, key);
  if (!path) return std::move(path).take_error();
  if (path->file.find('\0') != std::string::npos) return make_error(io::error_text(io::kNulInPath));
  auto change = std::make_unique<Change>();
  change->dir = std::move(path->dir);
  change->file = std::move(path->file);
  change->key = key;
  change->remove = !value;
  if (value) change->value = *value;
  change->deadline = Clock::now() + std::chrono::milliseconds(g_turn_wait_ms.load(std::memory_order_relaxed));
  return change;
}

// Makes the change, in its turn. Null when the write finds another process
// writing the entry and this thread may not wait for it (see run_turns).
std::optional<Result<void>> make(const Change& c, bool may_wait) {
  if (c.remove) {
    if (::unlink(c.file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return make_error(io::error_text(errno));
    return success();
  }
  if (int err = create_dir_all(c.dir)) return make_error(io::error_text(err));
  const std::string tmp = c.file + ".tmp";
  io::Fd locked;
  if (int err = lock_temporary(c.dir, tmp, locked, c.deadline, may_wait)) {
    if (err == kWaitElsewhere) return std::nullopt;
    if (err == kTurnTimedOut) return make_error("another process is writing the entry '" + c.key + "'");
    return make_error(io::error_text(err));
  }
  // Written through a second descriptor of the same open file, so that its
  // close (which may be the first to report a failed write, as on NFS) comes
  // before the rename while the lock stays with `locked` until after it.
  io::Fd fd(::fcntl(locked.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return make_error(io::error_text(errno));
  if (int err = io::write_all(fd.get(), c.value.data(), c.value.size())) return make_error(io::error_text(err));
  // The rename below replaces the old entry; unless the new bytes reach the
  // disk first, a power loss can leave an empty entry where the old one was.
  if (io::flush_enabled())
    if (int err = io::sync_fd(fd.get())) return make_error(io::error_text(err));
  if (int err = fd.close()) return make_error(io::error_text(err));
  if (::rename(tmp.c_str(), c.file.c_str()) != 0) return make_error(io::error_text(errno));
  return success();
}

// make, with a fault inside it turned into its result: the turn must be
// handed on whatever happens.
std::optional<Result<void>> make_guarded(const Change& c, bool may_wait) {
  try {
    return make(c, may_wait);
  } catch (const std::exception& e) {
    return Result<void>(make_error(std::string("task failed: ") + e.what()));
  } catch (...) {
    return Result<void>(make_error("task failed: unknown fault"));
  }
}

void report(ChangeDone& done, Result<void> result) {
  try {
    done(std::move(result));
  } catch (...) {
    // The reply's own fault: the turns go on.
  }
}

// Thread rule: makes `change`, whose entry's turn this thread holds, and then
// one after another the changes queued behind it, handing the turn on to
// each, until the entry is free or the turn passes to a caller that makes
// its own change. `may_wait` says whether this thread may wait for another
// process: not a task thread, since a process stopped mid-write (Ctrl-Z on
// karv-cli) would keep it until the deadline, and a few such waits would
// leave no thread for the page's other calls. A change that would wait
// there moves, with the turn and the queue behind it, to the blocking pool,
// which grows on demand, and waits there.
void run_turns(std::unique_ptr<Change> change, bool may_wait) {
  while (change) {
    if (change->caller) return change->caller->give(std::move(change));
    auto result = make_guarded(*change, may_wait || !change->runtime);
    if (!result) {
      Runtime* runtime = change->runtime;
      auto moving = std::make_shared<std::unique_ptr<Change>>(std::move(change));
      runtime->spawn_blocking([moving] { run_turns(std::move(*moving), true); });
      return;
    }
    std::unique_ptr<Change> next = EntryTurns::instance().leave(change->file);
    report(change->done, std::move(*result));
    change = std::move(next);
  }
}

// The calling thread's form: waits here for the turn, makes the change and
// hands the turn on.
Result<void> change_now(Result<std::unique_ptr<Change>> made, WritePlace place) {
  if (!made) return std::move(made).take_error();
  std::unique_ptr<Change> change = std::move(*made);
  Handover handover;
  change->caller = &handover;
  if (!EntryTurns::instance().enter(change, WritePlaceAccess::use(place))) change = handover.take();
  change->caller = nullptr;
  Result<void> result = *make_guarded(*change, true);
  run_turns(EntryTurns::instance().leave(change->file), true);
  return result;
}

// The command table's form (see keyed_store.h).
void change_later(Runtime& runtime, Result<std::unique_ptr<Change>> made, WritePlace place, ChangeDone done) {
  if (!made) return report(done, std::move(made).take_error());  // `place` gives up as it goes
  std::unique_ptr<Change> change = std::move(*made);
  bool holds_turn = false;
  try {
    if (!change->remove) {
      change->kept = change->value;
      change->value = change->kept;
    }
    change->runtime = &runtime;
    change->done = std::exchange(done, nullptr);
    holds_turn = EntryTurns::instance().enter(change, WritePlaceAccess::use(place));
  } catch (...) {
    // No memory: the change stayed here (see enter), and its caller hears of it.
    if (!done && change) done = std::move(change->done);
    if (done) report(done, make_error("task failed: out of memory"));
    return;
  }
  if (holds_turn) run_turns(std::move(change), false);
}

}  // namespace

Result<std::optional<std::string>> read_autosave_file(const AppHandle& app, std::string_view key) {
  return read_entry(app, kAutosave, key);
}

void set_turn_wait_limit(std::chrono::milliseconds limit) {
  g_turn_wait_ms.store(limit.count(), std::memory_order_relaxed);
}

Result<void> write_autosave_file(const AppHandle& app, std::string_view key, std::string_view value,
                                 WritePlace place) {
  return change_now(new_change(app, kAutosave, key, value), std::move(place));
}

Result<void> delete_autosave_file(const AppHandle& app, std::string_view key) {
  return change_now(new_change(app, kAutosave, key, std::nullopt), WritePlace{});
}

void write_autosave_file(Runtime& runtime, const AppHandle& app, std::string_view key, std::string_view value,
                         WritePlace place, ChangeDone done) {
  change_later(runtime, new_change(app, kAutosave, key, value), std::move(place), std::move(done));
}

void delete_autosave_file(Runtime& runtime, const AppHandle& app, std::string_view key, WritePlace place,
                          ChangeDone done) {
  change_later(runtime, new_change(app, kAutosave, key, std::nullopt), std::move(place), std::move(done));
}

Result<std::vector<std::string>> list_autosave_keys(const AppHandle& app) {
  auto dir = store_dir(app, kAutosave);
  if (!dir) return std::move(dir).take_error();
  std::vector<std::string> names;
  struct stat st{};
  if (::stat(dir->c_str(), &st) != 0) return names;  // not written yet, as a rule

  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir->c_str()), &::closedir);
  if (!d) return make_error(io::error_text(errno));
  for (;;) {
    const dirent* e = ::readdir(d.get());
    if (!e) break;  // the end, or a failure part way: the names so far stand
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  return names;
}

Result<std::optional<std::string>> read_session_meta_file(const AppHandle& app, std::string_view key) {
  return read_entry(app, kSessionMeta, key);
}

Result<void> write_session_meta_file(const AppHandle& app, std::string_view key, std::string_view value,
                                     WritePlace place) {
  return change_now(new_change(app, kSessionMeta, key, value), std::move(place));
}

void write_session_meta_file(Runtime& runtime, const AppHandle& app, std::string_view key, std::string_view value,
                             WritePlace place, ChangeDone done) {
  change_later(runtime, new_change(app, kSessionMeta, key, value), std::move(place), std::move(done));
}

}  // namespace karv::store
