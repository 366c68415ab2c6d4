// Descriptor-relative walks over the render cache (see cache_walk.h).
#include "pages/cache_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/os_error.h"
#include "base/tree_walk.h"

namespace karv::pages::cache_walk {

namespace {

using tree::walk;

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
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
  void other_mount(int, const char*) {}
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
  // What is mounted there is not the cache's; its mount point stays, and so
  // does every directory that leads to it (their removal fails as not empty).
  void other_mount(int, const char*) {}
  // Succeeds only on an empty directory, which is the point: empty
  // subdirectories go however new they are.
  void leave(int parent_fd, const char* name) { unlink_at(parent_fd, name, AT_REMOVEDIR); }
};

// Reaches a collected file's directory again from the root, one component
// at a time with O_NOFOLLOW. The last directory stays open, since files
// rendered together tend to sort together.
class DirReopener {
 public:
  DirReopener(int root_fd, const std::vector<CacheFiles::Dir>& dirs) : root_(root_fd), dirs_(dirs) {
    have_mount_ = tree::mount_of(root_fd, mount_);
  }

  // -1 when the directory can no longer be reached, or something has been
  // mounted on the way since the walk.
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
    // A mount on any directory on the way shows in the last one's mount id.
    tree::MountId m;
    if (cur && (!have_mount_ || !tree::mount_of(cur.get(), m) || !m.same_as(mount_))) cur = UniqueFd();
    cached_node_ = node;
    cached_ = std::move(cur);
    return cached_.get();
  }

 private:
  int root_;
  const std::vector<CacheFiles::Dir>& dirs_;
  bool have_mount_ = false;
  tree::MountId mount_;
  std::uint32_t cached_node_ = 0;
  UniqueFd cached_;
};

// Whether the open directory `fd`, found at `dir`, lies on another mount
// than the directory holding it.
bool is_mount_point(int fd, const std::filesystem::path& dir) {
  const std::filesystem::path parent = dir.has_parent_path() ? dir.parent_path() : ".";
  UniqueFd up(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  tree::MountId here, above;
  return up && tree::mount_of(fd, here) && tree::mount_of(up.get(), above) && !here.same_as(above);
}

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
    tree::Removal r;
    if (UniqueFd root = open_cache_root(dir)) {
      // A disk mounted at the cache directory itself is emptied and kept,
      // like the directory a link leads to; removing it would fail anyway.
      keep_dir = keep_dir || is_mount_point(root.get(), dir);
      r = tree::remove_contents(root.get());
    } else {
      r.error = errno;
    }
    if (!keep_dir && !r.kept_mounts && ::rmdir(dir.c_str()) != 0 && errno != ENOENT && r.error == 0) r.error = errno;
    err = r.error;
  } else if (::unlink(dir.c_str()) != 0 && errno != ENOENT) {
    // A file, or a link to one, where the cache should be goes as itself.
    err = errno;
  }
  if (err != 0) return make_error(os_error_text(err));
  return success();
}

}  // namespace karv::pages::cache_walk
