// Unpacking with libarchive, the folder swap, and the removal of staging
// folders by the descriptor walk of base/tree_walk.h, which follows no link
// and stays on the staging folder's file system (see installer.h).
#include "updater/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/tree_walk.h"
#include "base/unique_fd.h"

namespace karv::updater {

namespace fs = std::filesystem;

namespace {

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

constexpr std::string_view kStagingMark = ".update-";
constexpr std::size_t kStagingSuffix = 6;  // mkdtemp's XXXXXX

std::string staging_prefix(const fs::path& program_dir) {
  std::string prefix = ".";
  prefix.append(program_dir.filename().string()).append(kStagingMark);
  return prefix;
}

bool is_staging_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kStagingSuffix || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
// The entry's path below the package root, or empty when it is the root
// itself. Refuses absolute paths and any "." or ".." step.
Result<std::string> clean_entry_path(const char* raw) {
  if (!raw || !*raw) return make_error("the package holds an entry without a name");
  std::string_view p(raw);
  if (p.front() == '/') return make_error("the package holds an absolute path: " + std::string(p));
  while (p.starts_with("./")) p.remove_prefix(2);
  if (p == ".") p = {};
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string out;
  std::size_t start = 0;
  while (start < p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..")
      return make_error("the package holds a path that leaves its folder: " + std::string(raw));
    if (!out.empty()) out += '/';
    out += part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<void> copy_data(archive* in, archive* out, const std::string& name) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return success();
    if (r < ARCHIVE_WARN)
      return make_error("the package is damaged: cannot read '" + name + "': " + archive_error_string(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
      return make_error("cannot write '" + name + "': " + archive_error_string(out));
  }
}

Result<void> sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return make_error("open '" + dir.string() + "': " + os_error_text(errno));
  if (::syncfs(fd.get()) != 0) return make_error("sync '" + dir.string() + "': " + os_error_text(errno));
  return success();
}

}  // namespace

Result<std::unique_ptr<Staging>> Staging::create(const fs::path& program_dir) {
  const std::string tmpl = (program_dir.parent_path() / (staging_prefix(program_dir) + "XXXXXX")).string();
  auto failed = [&](int err) {
    return make_error("cannot prepare the update beside '" + program_dir.string() + "': " + os_error_text(err));
  };
  // A sweep at start may lock the fresh folder between mkdtemp and our lock
  // and remove it (it holds the lock until the folder is gone); then the
  // folder is gone or the name no longer leads to the one we hold, and we
  // make another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = tmpl;
    if (!::mkdtemp(path.data())) return failed(errno);
    UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock && errno == ENOENT) continue;
    if (!lock) return failed(errno);
    if (::flock(lock.get(), LOCK_EX) != 0) return failed(errno);
    struct stat held {}, named {};
    if (::fstat(lock.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
      return std::unique_ptr<Staging>(new Staging(path, std::move(lock)));
  }
  return failed(EAGAIN);
}

Staging::~Staging() {
  if (keep_) return;
  // Removed while still locked, so no sweep sees a half-removed folder as free.
  fs::path parent = dir_.parent_path();
  UniqueFd at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const tree::Removal r = at ? tree::remove_tree_at(at.get(), dir_.filename().c_str()) : tree::Removal{errno, false};
  if (r.error != 0) {
    std::fprintf(stderr, "[updater] cannot remove '%s': %s\n", dir_.c_str(), os_error_text(r.error).c_str());
  } else if (r.kept_mounts) {
    std::fprintf(stderr, "[updater] leaving '%s': a folder is mounted inside it\n", dir_.c_str());
  }
}

Result<std::size_t> sweep_staging_leftovers(const fs::path& program_dir) {
  const fs::path parent = program_dir.parent_path();
  const std::string prefix = staging_prefix(program_dir);
  UniqueFd at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return os_error(errno, "open '" + parent.string() + "': ");
  std::vector<std::string> names;
  {
    UniqueFd copy(::fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
    DirPtr listing(copy ? ::fdopendir(copy.get()) : nullptr);
    if (!listing) return os_error(errno, "open '" + parent.string() + "': ");
    copy.release();  // the listing owns it now
    while (dirent* e = ::readdir(listing.get()))
      if (is_staging_name(e->d_name, prefix)) names.emplace_back(e->d_name);
  }
  struct stat program {};
  const bool have_program = ::stat(program_dir.c_str(), &program) == 0;

  std::size_t removed = 0;
  for (const auto& name : names) {
    const std::string path = (parent / name).string();
    // Links and files named like ours are not ours: O_NOFOLLOW refuses the
    // one, O_DIRECTORY the other.
    UniqueFd dir(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    // Held by an update that runs now, here or in another process.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || (have_program && same_file(st, program))) continue;
    // Staging::old_dir(): an install that ended between its two renames, or
    // could not move the old version back.
    if (::fstatat(dir.get(), "old", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      std::fprintf(stderr, "[updater] leaving '%s': it holds the only copy of an earlier version\n", path.c_str());
      continue;
    }
    // Stays on the leftover's own file system: a folder mounted inside is
    // left alone, and so is the leftover around it, swept again next time.
    tree::Removal r = tree::remove_contents(dir.get());
    if (r.error == 0 && !r.kept_mounts && ::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      r.error = errno;
    if (r.error != 0) {
      std::fprintf(stderr, "[updater] cannot remove the leftover '%s': %s\n", path.c_str(),
                   os_error_text(r.error).c_str());
      continue;
    }
    if (r.kept_mounts) {
      std::fprintf(stderr, "[updater] leaving '%s': a folder is mounted inside it\n", path.c_str());
      continue;
    }
    ++removed;
  }
  return removed;
}

Result<void> unpack_package(const fs::path& package, const fs::path& dest) {
  std::unique_ptr<archive, ReadArchiveFree> in(archive_read_new());
  std::unique_ptr<archive, WriteArchiveFree> out(archive_write_disk_new());
  if (!in || !out) return make_error("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Names are checked below as well; these flags keep libarchive's own guard.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return make_error(std::string("the package is not a tar.gz archive: ") + archive_error_string(in.get()));

  if (::mkdir(dest.c_str(), 0755) != 0) return make_error("mkdir '" + dest.string() + "': " + os_error_text(errno));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return make_error(std::string("the package is damaged: ") + archive_error_string(in.get()));
    auto name = clean_entry_path(archive_entry_pathname(entry));
    if (!name) return std::move(name).take_error();
    mode_t type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry))
      return make_error("the package holds a link or special file, which is not allowed: " + *name);
    if (name->empty()) continue;  // the root folder itself

    // Owner and group of the maker's machine mean nothing here; set-id bits are dropped.
    mode_t perm = archive_entry_perm(entry) & 0755;
    archive_entry_set_perm(entry, perm | (type == AE_IFDIR ? 0700 : 0600));
    archive_entry_set_pathname(entry, (dest / *name).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return make_error("cannot unpack '" + *name + "': " + archive_error_string(out.get()));
    if (type == AE_IFREG)
      if (auto ok = copy_data(in.get(), out.get(), *name); !ok) return ok;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return make_error("cannot unpack '" + *name + "': " + archive_error_string(out.get()));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return make_error(std::string("cannot finish unpacking: ") + archive_error_string(out.get()));
  return success();
}

Result<void> install_package(const fs::path& program_dir, Staging& staging, std::string_view program_file) {
  struct stat old_st {};
  if (::stat(program_dir.c_str(), &old_st) != 0 || !S_ISDIR(old_st.st_mode))
    return make_error("the program folder '" + program_dir.string() + "' is missing");

  fs::path fresh = staging.unpacked_dir();
  if (auto ok = unpack_package(staging.package_file(), fresh); !ok) return ok;
  struct stat st {};
  fs::path exe = fresh / std::string(program_file);
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return make_error("the package holds no program file '" + std::string(program_file) + "'");
  ::chmod(fresh.c_str(), old_st.st_mode & 07777);
  // Flushed before the swap, so a power cut after it cannot leave a program
  // folder whose files were never written.
  if (auto ok = sync_folder(fresh); !ok) return ok;

  // One atomic step where the file system can exchange two names.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, program_dir.c_str(), RENAME_EXCHANGE) == 0) {
    (void)sync_folder(program_dir.parent_path());
    return success();  // `fresh` now holds the old version; the staging owner removes it
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return make_error("cannot swap in the new version: " + os_error_text(errno));

  // Two renames otherwise; the old version goes back if the second fails.
  fs::path old = staging.old_dir();
  if (::rename(program_dir.c_str(), old.c_str()) != 0)
    return make_error("cannot move the old version aside: " + os_error_text(errno));
  if (::rename(fresh.c_str(), program_dir.c_str()) != 0) {
    int err = errno;
    if (::rename(old.c_str(), program_dir.c_str()) != 0) {
      staging.keep();
      return make_error("cannot move the new version in place (" + os_error_text(err) +
                        "), and the old version could not be moved back: it is in '" + old.string() + "'");
    }
    return make_error("cannot move the new version in place: " + os_error_text(err));
  }
  // The old version is no longer the only copy: under another name a sweep
  // may take it, should the process end before its removal.
  (void)::rename(old.c_str(), (staging.dir() / "replaced").c_str());
  (void)sync_folder(program_dir.parent_path());
  return success();
}

}  // namespace karv::updater
