// Mount identity and the removal that walks (see tree_walk.h).
#include "base/tree_walk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace karv::tree {

namespace {

struct RemoveVisitor {
  Removal out;
  // Per open directory, the root first: whether something mounted stays
  // inside it, so that it (and each directory up to the root) stays too
  // instead of failing its removal with ENOTEMPTY.
  std::vector<bool> holds{false};

  void note(int err) {
    // Something that vanished meanwhile is as good as removed.
    if (err != ENOENT && out.error == 0) out.error = err;
  }
  void hold() {
    holds.back() = true;
    out.kept_mounts = true;
  }
  void file(int fd, const char* name, const struct stat*, std::uint32_t) {
    if (::unlinkat(fd, name, 0) != 0) note(errno);
  }
  std::uint32_t enter(std::uint32_t, const char*) {
    holds.push_back(false);
    return 0;
  }
  void open_failed(int err) { note(err); }
  // The mount point stays: removing it would fail with EBUSY anyway, after
  // the walk had emptied what is mounted there.
  void other_mount(int, const char*) {
    holds.pop_back();
    hold();
  }
  void leave(int parent_fd, const char* name) {
    const bool held = holds.back();
    holds.pop_back();
    if (held) {
      hold();
      return;
    }
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) note(errno);
  }
};

}  // namespace

bool mount_of(int fd, MountId& out) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0) {
    out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.mnt_id = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return true;
  }
  // Kernels before 4.11, or a sandbox that refuses statx: the device alone.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.dev = st.st_dev;
  out.mnt_id = 0;
  return true;
}

Removal remove_contents(int dir_fd) {
  RemoveVisitor v;
  MountId probe;
  // The walk lists nothing when it can't tell the directory's mount.
  if (!mount_of(dir_fd, probe)) return {errno, false};
  walk(dir_fd, v);
  return v.out;
}

Removal remove_tree_at(int parent_fd, const char* name) {
  if (::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return {errno, false};
  UniqueFd dir(::openat(parent_fd, name, detail::kDirFlags));
  if (!dir) return {errno == ENOENT ? 0 : errno, false};
  Removal r = remove_contents(dir.get());
  if (!r.kept_mounts && ::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && r.error == 0)
    r.error = errno;
  return r;
}

}  // namespace karv::tree
