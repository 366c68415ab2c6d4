// Walking and removing directory trees by descriptor. Every directory is
// entered through a descriptor opened relative to its parent's with
// O_NOFOLLOW, so a link met on the way (or swapped in meanwhile) is handed
// over as itself and never leads out of the tree. The walk stays on the
// mount of the directory it was given, as `rm --one-file-system` does: a
// directory mounted inside is neither entered nor removed.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace karv::tree {

// The mounted file system a file lies on: its device, and the mount's own
// id where the kernel tells it. The id tells apart a bind mount of a folder
// from the same device, which the device alone cannot.
struct MountId {
  dev_t dev = 0;
  std::uint64_t mnt_id = 0;  // 0: not known
  bool same_as(const MountId& o) const { return dev == o.dev && (mnt_id == 0 || o.mnt_id == 0 || mnt_id == o.mnt_id); }
};

// The mount of the open file `fd`; false when it can't be told.
bool mount_of(int fd, MountId& out);

// What a removal left: the first failure (an errno, 0 for none; something
// that vanished meanwhile counts as removed) and whether a directory mounted
// inside stays, with the directories that lead to it.
struct Removal {
  int error = 0;
  bool kept_mounts = false;
};

// Removes everything inside the open directory `dir_fd`, going on past
// failures; the directory itself stays.
Removal remove_contents(int dir_fd);

// Removes `name` inside the open directory `parent_fd`: a link or file as
// itself, a directory with everything below it (and itself, unless a mount
// inside keeps it).
Removal remove_tree_at(int parent_fd, const char* name);

namespace detail {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// O_NOFOLLOW on every directory we descend into: a link that stands where a
// directory was listed fails to open instead of leading the walk away.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The listing owns the descriptor from here on, also when it can't be made.
inline DirPtr list_dir(UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) return {};
  fd.release();
  return DirPtr(d);
}

inline bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace detail

// Walks the tree under `root_fd` depth first, each subdirectory walked
// completely where the listing meets it. Each directory is read once and the
// listing's own entry types are trusted, so the walk costs one openat and
// one fstat-like call per directory and nothing per file (but on file
// systems that leave the type unknown). An explicit stack instead of
// recursion keeps a deep tree from running the thread out of stack; at worst
// it runs out of descriptors and the deeper directories are not entered.
//
// The visitor is called as:
//   file(dirfd, name, st, dir)  a non-directory entry; `st` is its lstat when
//                               the walk already had to read it, else null
//   enter(dir, name) -> dir     a subdirectory is about to be opened
//   open_failed(err)            ... and could not be
//   other_mount(parent_fd, name) ... and lies on another mount: it is not
//                               entered and gets no leave
//   leave(parent_fd, name)      a subdirectory is done (listed or not)
// Nothing is walked when the root's mount can't be told.
template <class Visitor>
void walk(int root_fd, Visitor& v) {
  using namespace detail;
  // A description of its own, so that each walk lists the root from the start.
  UniqueFd root(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  MountId root_mount;
  if (!root || !mount_of(root.get(), root_mount)) return;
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
    if (!sub) {
      v.open_failed(errno);
      v.leave(fd, name);
      continue;
    }
    // Opening crossed into whatever is mounted there; one call per
    // directory tells whether it did. One we can't tell is left alone too.
    MountId sub_mount;
    if (!mount_of(sub.get(), sub_mount) || !sub_mount.same_as(root_mount)) {
      v.other_mount(fd, name);
      continue;
    }
    DirPtr sub_dir = list_dir(std::move(sub));
    if (!sub_dir) {
      v.open_failed(ENOMEM);  // fdopendir fails only for memory
      v.leave(fd, name);
      continue;
    }
    // `e` stays valid here: only another read of `dir` reuses its buffer.
    stack.push_back({std::move(sub_dir), std::string(name), sub_node});
  }
}

}  // namespace karv::tree
