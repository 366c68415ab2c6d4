// The keyed text store (see keyed_store.h). Each entry is one file; a write
// fills "<entry>.tmp" and renames it into place, so a reader always sees a
// whole value, old or new. Writes of one entry take turns, within the
// process in the order their calls arrived and across processes by a lock
// on the temporary file itself, so that nothing but the entries and their
// temporary files ever appears in the store directory.
#include "store/keyed_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>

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

// Writes of one entry take turns: they share one temporary file, and two
// writers filling it at once would leave a value mixed from both. Turns are
// given in the order of the writes' places (see WritePlace), that is in the
// order the calls arrived, not the order their task threads reach the store:
// a write waits until every write that arrived before it has queued at its
// own entry (or given up), then queues at its entry and waits for the writes
// queued there before it. Keyed by the entry's path, since several keys name
// one entry; a slot is dropped when its last writer leaves. The table is
// leaked on purpose so that a task still running at exit never finds it
// destroyed.
//
// This orders the writes of one process; writes from other processes are
// kept apart by the lock on the temporary file (lock_temporary below).
class EntryTurns {
 public:
  class Turn {
   public:
    Turn(EntryTurns& turns, std::string path, std::uint64_t place) : turns_(turns), path_(std::move(path)) {
      turns_.acquire(path_, place);
    }
    ~Turn() { turns_.release(path_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    EntryTurns& turns_;
    std::string path_;
  };

  static EntryTurns& instance() {
    static auto* turns = new EntryTurns;
    return *turns;
  }

  std::uint64_t take_place() {
    std::lock_guard lock(mu_);
    return next_place_++;
  }

  // A place that will write nothing.
  void give_up(std::uint64_t place) {
    {
      std::lock_guard lock(mu_);
      pass(place);
    }
    cv_.notify_all();
  }

 private:
  struct Slot {
    std::uint64_t next = 0;     // ticket for the next writer to queue
    std::uint64_t serving = 0;  // ticket of the writer whose turn it is
  };

  // No wait here is ever for a write that arrived later: the places before
  // `place` belong to calls dispatched earlier, which the runtime's queue has
  // handed to task threads before this one, and none of them waits for
  // anything before it queues or gives up.
  void acquire(const std::string& path, std::uint64_t place) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return front_ == place; });
    Slot& slot = slots_[path];  // unordered_map keeps references stable
    const std::uint64_t ticket = slot.next++;
    pass(place);
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot.serving == ticket; });
  }

  void release(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      auto it = slots_.find(path);
      if (++it->second.serving == it->second.next) slots_.erase(it);  // nobody waiting
    }
    cv_.notify_all();
  }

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
  std::unordered_map<std::string, Slot> slots_;
};

// flock that waits. A file system that keeps no locks (NFS without its lock
// service) leaves the writes of one process in turn as before, and no worse.
int lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP) return 0;
    return errno;
  }
}

// Opens the entry's temporary file, takes the lock on it that a write of
// the entry in any process takes (the program and karv-cli beside it, or two
// programs on one data folder, whose instance locks never meet), and cuts it
// to length 0. The lock belongs to the file that was at `tmp` when the open
// happened: a write that waited for it may find that the holder has since
// moved that file onto the entry, and then starts over with the file at
// `tmp` now. Only the lock holder cuts, fills or moves the file at `tmp`;
// the lock goes with `out`, so it must stay open until the rename is done.
int lock_temporary(const std::string& tmp, io::Fd& out) {
  for (;;) {
    io::Fd fd;
    if (int err = io::open_file(tmp, O_WRONLY | O_CREAT, fd)) return err;
    if (int err = lock_exclusive(fd.get())) return err;
    struct stat held{}, now{};
    if (::fstat(fd.get(), &held) != 0) return errno;
    if (::stat(tmp.c_str(), &now) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) continue;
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
  if (int err = io::open_file(path->file, O_RDONLY, fd)) {
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
    return make_error(io::error_text(err));
  }
  std::string text;
  if (int err = io::read_all(fd.get(), text)) return make_error(io::error_text(err));
  if (!valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  return std::optional<std::string>{std::move(text)};
}

Result<void> write_entry(const AppHandle& app, std::string_view store, std::string_view key, std::string_view value,
                         WritePlace place) {
  auto path = entry_path(app, store, key);
  if (!path) return std::move(path).take_error();
  if (int err = create_dir_all(path->dir)) return make_error(io::error_text(err));

  const std::string tmp = path->file + ".tmp";
  EntryTurns::Turn turn(EntryTurns::instance(), path->file, WritePlaceAccess::use(place));
  io::Fd locked;
  if (int err = lock_temporary(tmp, locked)) return make_error(io::error_text(err));
  // Written through a second descriptor of the same open file, so that its
  // close (which may be the first to report a failed write, as on NFS) comes
  // before the rename while the lock stays with `locked` until after it.
  io::Fd fd(::fcntl(locked.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return make_error(io::error_text(errno));
  if (int err = io::write_all(fd.get(), value.data(), value.size())) return make_error(io::error_text(err));
  // The rename below replaces the old entry; unless the new bytes reach the
  // disk first, a power loss can leave an empty entry where the old one was.
  if (io::flush_enabled())
    if (int err = io::sync_fd(fd.get())) return make_error(io::error_text(err));
  if (int err = fd.close()) return make_error(io::error_text(err));
  if (::rename(tmp.c_str(), path->file.c_str()) != 0) return make_error(io::error_text(errno));
  return success();
}

}  // namespace

Result<std::optional<std::string>> read_autosave_file(const AppHandle& app, std::string_view key) {
  return read_entry(app, kAutosave, key);
}

Result<void> write_autosave_file(const AppHandle& app, std::string_view key, std::string_view value,
                                 WritePlace place) {
  return write_entry(app, kAutosave, key, value, std::move(place));
}

Result<void> delete_autosave_file(const AppHandle& app, std::string_view key) {
  auto path = entry_path(app, kAutosave, key);
  if (!path) return std::move(path).take_error();
  if (path->file.find('\0') != std::string::npos) return make_error(io::error_text(io::kNulInPath));
  if (::unlink(path->file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return make_error(io::error_text(errno));
  return success();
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
  return write_entry(app, kSessionMeta, key, value, std::move(place));
}

}  // namespace karv::store
