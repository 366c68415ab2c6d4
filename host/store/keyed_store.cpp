// The keyed text store (see keyed_store.h). Each entry is one file; a write
// fills "<entry>.tmp" and renames it into place, so a reader always sees a
// whole value, old or new.
#include "store/keyed_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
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

Result<std::string> entry_path(const AppHandle& app, std::string_view store, std::string_view key) {
  // An empty key would name the store directory itself.
  if (key.empty()) return make_error("invalid key: a key must not be empty");
  auto dir = store_dir(app, store);
  if (!dir) return dir;
  return *dir + "/" + key_file_name(key);
}

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// Writes of one entry take turns: they share one temporary file, and two
// writers filling it at once would leave a value mixed from both. Keyed by
// the entry's path, since several keys name one entry. Entries are dropped
// when their last user leaves; the table itself is leaked on purpose so that
// a task still running at exit never finds it destroyed.
class EntryLocks {
 public:
  class Turn {
   public:
    Turn(EntryLocks& locks, const std::string& path) : locks_(locks), path_(path) { locks_.acquire(path_); }
    ~Turn() { locks_.release(path_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    EntryLocks& locks_;
    const std::string& path_;
  };

  static EntryLocks& instance() {
    static auto* locks = new EntryLocks;
    return *locks;
  }

 private:
  struct Slot {
    bool busy = false;
    int users = 0;  // the writer inside plus those waiting
  };

  void acquire(const std::string& path) {
    std::unique_lock lock(mu_);
    Slot& slot = slots_[path];  // unordered_map keeps references stable
    ++slot.users;
    cv_.wait(lock, [&] { return !slot.busy; });
    slot.busy = true;
  }

  void release(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      auto it = slots_.find(path);
      it->second.busy = false;
      if (--it->second.users == 0) slots_.erase(it);
    }
    cv_.notify_all();
  }

  std::mutex mu_;  // guards slots_; never held during file work
  std::condition_variable cv_;
  std::unordered_map<std::string, Slot> slots_;
};

// mkdir -p: a directory that exists is no error; anything else in the way is.
int create_dir_all(const std::string& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (err != ENOENT) return err;
  const auto slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return err;
  if (int parent = create_dir_all(dir.substr(0, slash))) return parent;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  err = errno;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

Result<std::optional<std::string>> read_entry(const AppHandle& app, std::string_view store, std::string_view key) {
  auto path = entry_path(app, store, key);
  if (!path) return std::move(path).take_error();
  io::Fd fd;
  if (int err = io::open_file(*path, O_RDONLY, fd)) {
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
    return make_error(io::error_text(err));
  }
  std::string text;
  if (int err = io::read_all(fd.get(), text)) return make_error(io::error_text(err));
  if (!valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  return std::optional<std::string>{std::move(text)};
}

Result<void> write_entry(const AppHandle& app, std::string_view store, std::string_view key, std::string_view value) {
  auto path = entry_path(app, store, key);
  if (!path) return std::move(path).take_error();
  auto dir = store_dir(app, store);
  if (!dir) return std::move(dir).take_error();
  if (int err = create_dir_all(*dir)) return make_error(io::error_text(err));

  const std::string tmp = *path + ".tmp";
  EntryLocks::Turn turn(EntryLocks::instance(), *path);
  io::Fd fd;
  if (int err = io::open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, fd)) return make_error(io::error_text(err));
  if (int err = io::write_all(fd.get(), value.data(), value.size())) return make_error(io::error_text(err));
  // The rename below replaces the old entry; unless the new bytes reach the
  // disk first, a power loss can leave an empty entry where the old one was.
  if (io::flush_enabled())
    if (int err = io::sync_fd(fd.get())) return make_error(io::error_text(err));
  if (int err = fd.close()) return make_error(io::error_text(err));
  if (::rename(tmp.c_str(), path->c_str()) != 0) return make_error(io::error_text(errno));
  return success();
}

}  // namespace

Result<std::optional<std::string>> read_autosave_file(const AppHandle& app, std::string_view key) {
  return read_entry(app, kAutosave, key);
}

Result<void> write_autosave_file(const AppHandle& app, std::string_view key, std::string_view value) {
  return write_entry(app, kAutosave, key, value);
}

Result<void> delete_autosave_file(const AppHandle& app, std::string_view key) {
  auto path = entry_path(app, kAutosave, key);
  if (!path) return std::move(path).take_error();
  if (path->find('\0') != std::string::npos) return make_error(io::error_text(io::kNulInPath));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return make_error(io::error_text(errno));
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
    errno = 0;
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

Result<void> write_session_meta_file(const AppHandle& app, std::string_view key, std::string_view value) {
  return write_entry(app, kSessionMeta, key, value);
}

}  // namespace karv::store
