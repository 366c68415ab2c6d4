// Descriptor-relative walks over the render cache (see cache_walk.h).
#include "pages/cache_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/os_error.h"

namespace karv::pages::cache_walk {

namespace {

// O_NOFOLLOW on every directory we descend into: a link that stands where a
// directory was listed (or was swapped in since) fails to open instead of
// leading the walk out of the cache.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The listing owns the descriptor from here on, also when it can't be made.
DirPtr list_dir(UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) return {};
  fd.release();
  return DirPtr(d);
}

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Depth first, each subdirectory walked completely where the listing meets
// it. An explicit stack instead of recursion keeps a deep tree from running
// the blocking thread out of stack; at worst it runs out of descriptors and
// the deeper directories contribute nothing.
//
// The visitor is called as:
//   file(dirfd, name, st, dir)  a non-directory entry; `st` is its lstat when
//                               the walk already had to read it, else null
//   enter(dir, name) -> dir     a subdirectory is about to be opened
//   open_failed(err)            ... and could not be
//   leave(parent_fd, name)      a subdirectory is done (listed or not)
template <class Visitor>
void walk(int root_fd, Visitor& v) {
  // A description of its own, so that each walk lists the root from the start.
  UniqueFd root(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;
  struct Frame {
    DirPtr dir;
    std::string name;  // in the parent frame's directory
    std::uint32_t node;
  };
  std::vector<Frame> stack;
  if (DirPtr d = list_dir(std::move(root))) stack.push_back({std::move(d), {}, 0});
  while (!stack.empty()) {
    DIR* dir = stack.back().dir.get();
    const int fd = ::dirfd(dir);
    const std::uint32_t node = stack.back().node;
    // A read error ends this directory's listing just as its end does.
    const dirent* e = ::readdir(dir);
    if (!e) {
      std::string name = std::move(stack.back().name);
      stack.pop_back();
      if (!stack.empty()) v.leave(::dirfd(stack.back().dir.get()), name.c_str());
      continue;
    }
    const char* name = e->d_name;
    if (is_dot_or_dotdot(name)) continue;

    struct stat st;
    bool have_stat = false;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Only file systems that don't fill in d_type cost this extra call.
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      v.file(fd, name, have_stat ? &st : nullptr, node);
      continue;
    }
    const std::uint32_t sub_node = v.enter(node, name);
    UniqueFd sub(::openat(fd, name, kDirFlags));
    const int open_err = sub ? ENOMEM : errno;  // fdopendir fails only for memory
    DirPtr sub_dir;
    if (sub) sub_dir = list_dir(std::move(sub));
    if (!sub_dir) {
      v.open_failed(open_err);
      v.leave(fd, name);
      continue;
    }
    // `e` stays valid here: only another read of `dir` reuses its buffer.
    stack.push_back({std::move(sub_dir), std::string(name), sub_node});
  }
}

// The entry's own metadata, never its link target's.
const struct stat* entry_stat(int fd, const char* name, const struct stat* known, struct stat& buf) {
  if (known) return known;
  return ::fstatat(fd, name, &buf, AT_SYMLINK_NOFOLLOW) == 0 ? &buf : nullptr;
}

struct SizeVisitor {
  std::uint64_t total = 0;
  void file(int fd, const char* name, const struct stat* known, std::uint32_t) {
    struct stat buf;
    if (const struct stat* st = entry_stat(fd, name, known, buf)) total += static_cast<std::uint64_t>(st->st_size);
  }
  std::uint32_t enter(std::uint32_t, const char*) { return 0; }
  void open_failed(int) {}
  void leave(int, const char*) {}
};

struct AgeVisitor {
  timespec cutoff;
  UnlinkAt unlink_at;
  CacheFiles* kept;
  Tally tally;

  void file(int fd, const char* name, const struct stat* known, std::uint32_t dir) {
    struct stat buf;
    const struct stat* st = entry_stat(fd, name, known, buf);
    if (!st) return;
    const auto size = static_cast<std::uint64_t>(st->st_size);
    if (earlier(st->st_mtim, cutoff) && unlink_at(fd, name, 0) == 0) {
      ++tally.count;
      tally.bytes += size;
      return;
    }
    if (kept) kept->files.push_back({st->st_mtim, size, dir, name});
  }
  std::uint32_t enter(std::uint32_t parent, const char* name) {
    if (!kept) return 0;
    kept->dirs.push_back({parent, name});
    return static_cast<std::uint32_t>(kept->dirs.size() - 1);
  }
  void open_failed(int) {}
  // Succeeds only on an empty directory, which is the point: empty
  // subdirectories go however new they are.
  void leave(int parent_fd, const char* name) { unlink_at(parent_fd, name, AT_REMOVEDIR); }
};

struct RemoveVisitor {
  int first_error = 0;
  void note(int err) {
    // Something that vanished meanwhile is as good as removed.
    if (err != ENOENT && first_error == 0) first_error = err;
  }
  void file(int fd, const char* name, const struct stat*, std::uint32_t) {
    if (::unlinkat(fd, name, 0) != 0) note(errno);
  }
  std::uint32_t enter(std::uint32_t, const char*) { return 0; }
  void open_failed(int err) { note(err); }
  void leave(int parent_fd, const char* name) {
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) note(errno);
  }
};

// Reaches a collected file's directory again from the root, one component
// at a time with O_NOFOLLOW. The last directory stays open, since files
// rendered together tend to sort together.
class DirReopener {
 public:
  DirReopener(int root_fd, const std::vector<CacheFiles::Dir>& dirs) : root_(root_fd), dirs_(dirs) {}

  // -1 when the directory can no longer be reached.
  int open(std::uint32_t node) {
    if (node == 0) return root_;
    if (node == cached_node_) return cached_.get();
    std::vector<std::uint32_t> chain;
    for (std::uint32_t n = node; n != 0; n = dirs_[n].parent) chain.push_back(n);
    UniqueFd cur;
    int at = root_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      cur = UniqueFd(::openat(at, dirs_[*it].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!cur) break;
      at = cur.get();
    }
    cached_node_ = node;
    cached_ = std::move(cur);
    return cached_.get();
  }

 private:
  int root_;
  const std::vector<CacheFiles::Dir>& dirs_;
  std::uint32_t cached_node_ = 0;
  UniqueFd cached_;
};

}  // namespace

UniqueFd open_cache_root(const std::filesystem::path& dir) {
  // Without O_NOFOLLOW: a link at the cache directory itself is the user's
  // choice of where the cache lives. Below it kDirFlags hold again.
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::uint64_t dir_size(int root_fd) {
  SizeVisitor v;
  walk(root_fd, v);
  return v.total;
}

Tally delete_older_than(int root_fd, timespec cutoff, UnlinkAt unlink_at, CacheFiles* kept) {
  AgeVisitor v{cutoff, unlink_at, kept, {}};
  walk(root_fd, v);
  return v.tally;
}

Tally trim_cache_to_size(int root_fd, CacheFiles files, std::uint64_t cap, UnlinkAt unlink_at) {
  std::uint64_t total = 0;
  for (const CacheFileEntry& f : files.files) total += f.size;
  if (total <= cap) return {};
  std::sort(files.files.begin(), files.files.end(),
            [](const CacheFileEntry& a, const CacheFileEntry& b) { return earlier(a.modified, b.modified); });
  std::uint64_t excess = total - cap;
  Tally tally;
  DirReopener dirs(root_fd, files.dirs);
  for (const CacheFileEntry& f : files.files) {
    if (excess == 0) break;
    const int fd = dirs.open(f.dir);
    // A failed deletion leaves the excess as it was, so a newer file goes.
    if (fd < 0 || unlink_at(fd, f.name.c_str(), 0) != 0) continue;
    ++tally.count;
    tally.bytes += f.size;
    excess -= std::min(f.size, excess);
  }
  return tally;
}

bool is_link_to_nothing(const std::filesystem::path& dir) {
  struct stat st, target;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &target) != 0;
}

Result<void> remove_tree(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return success();
  bool keep_dir = false;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    // A link to nothing (the other disk not mounted) has nothing to clear.
    if (::stat(dir.c_str(), &target) != 0) return success();
    keep_dir = S_ISDIR(target.st_mode);
  }
  int err = 0;
  if (S_ISDIR(st.st_mode) || keep_dir) {
    RemoveVisitor v;
    if (UniqueFd root = open_cache_root(dir)) {
      walk(root.get(), v);
    } else {
      v.note(errno);
    }
    if (!keep_dir && ::rmdir(dir.c_str()) != 0) v.note(errno);
    err = v.first_error;
  } else if (::unlink(dir.c_str()) != 0 && errno != ENOENT) {
    // A file, or a link to one, where the cache should be goes as itself.
    err = errno;
  }
  if (err != 0) return make_error(os_error_text(err));
  return success();
}

}  // namespace karv::pages::cache_walk
