// Unpacking with libarchive and the folder swap (see installer.h).
#include "app/updater/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/os_error.h"
#include "app/unique_fd.h"

namespace karv::updater {

namespace fs = std::filesystem;

namespace {

// Deleters for unique_ptr, so that every early return frees the reader and the writer.
struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
// The entry's path below the package root, or empty when it is the root
// itself. Refuses absolute paths and any "." or ".." step.
Result<std::string> clean_entry_path(const char* raw) {
  // Traces: "./a/b/" gives "a/b"; "." and "./" give the empty root; "./a//b" keeps an empty step
  // between the slashes and is refused.
  if (!raw || !*raw) return make_error("the package holds an entry without a name");
  std::string_view p(raw);
  if (p.front() == '/') return make_error("the package holds an absolute path: " + std::string(p));
  while (p.starts_with("./")) p.remove_prefix(2);
  if (p == ".") p = {};
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string out;
  std::size_t start = 0;
  // Splits at each slash and checks every step. Since empty steps are refused, the result is the
  // trimmed input joined again with single slashes.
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

// Each block is written at its own offset, so holes in sparse files keep their place.
Result<void> copy_data(archive* in, archive* out, const std::string& name) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return success();
    // Warnings pass; only codes below ARCHIVE_WARN count as failures.
    if (r < ARCHIVE_WARN)
      return make_error("the package is damaged: cannot read '" + name + "': " + archive_error_string(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
      return make_error("cannot write '" + name + "': " + archive_error_string(out));
  }
}

// syncfs flushes the whole file system that holds the folder, so one call covers every file
// unpacked beneath it.
Result<void> sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return make_error("open '" + dir.string() + "': " + os_error_text(errno));
  if (::syncfs(fd.get()) != 0) return make_error("sync '" + dir.string() + "': " + os_error_text(errno));
  return success();
}

}  // namespace

// For "/opt/karv" the template is "/opt/.karv.update-XXXXXX". mkdtemp fills in the Xs in place,
// hence the writable buffer, and creates the folder on the same file system as the program folder.
Result<std::unique_ptr<Staging>> Staging::create(const fs::path& program_dir) {
  std::string name = ".";
  name.append(program_dir.filename().string()).append(".update-XXXXXX");
  std::string tmpl = (program_dir.parent_path() / name).string();
  if (!::mkdtemp(tmpl.data()))
    return make_error("cannot prepare the update beside '" + program_dir.string() + "': " + os_error_text(errno));
  return std::unique_ptr<Staging>(new Staging(tmpl));
}

// A destructor cannot return an error, so a failed removal is only reported on stderr.
Staging::~Staging() {
  if (keep_) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) std::fprintf(stderr, "[updater] cannot remove '%s': %s\n", dir_.c_str(), ec.message().c_str());
}

// Each entry's name is checked and rewritten to lie under dest before the disk writer sees it; the
// first bad entry stops the whole unpack, and what was written so far stays for the staging owner
// to remove.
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

  // mkdir fails when dest already exists, which enforces that precondition.
  if (::mkdir(dest.c_str(), 0755) != 0) return make_error("mkdir '" + dest.string() + "': " + os_error_text(errno));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return make_error(std::string("the package is damaged: ") + archive_error_string(in.get()));
    auto name = clean_entry_path(archive_entry_pathname(entry));
    if (!name) return std::move(name).take_error();
    mode_t type = archive_entry_filetype(entry);
    // A hard link arrives as an entry with a link target, so it is caught by that target as well
    // as by its type.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry))
      return make_error("the package holds a link or special file, which is not allowed: " + *name);
    // The root needs no entry of its own, since dest was created above.
    if (name->empty()) continue;  // the root folder itself

    // Owner and group of the maker's machine mean nothing here; set-id bits are dropped.
    mode_t perm = archive_entry_perm(entry) & 0755;
    // Traces: a file's 04755 becomes 0755 and its 0444 becomes 0644; a folder's 0555 becomes 0755.
    // The owner's write bit is needed to write the data and later to remove the staging folder.
    archive_entry_set_perm(entry, perm | (type == AE_IFDIR ? 0700 : 0600));
    // The cleaned relative name joined to dest always stays beneath dest.
    archive_entry_set_pathname(entry, (dest / *name).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return make_error("cannot unpack '" + *name + "': " + archive_error_string(out.get()));
    // Folders carry no data and go straight from header to finish.
    if (type == AE_IFREG)
      if (auto ok = copy_data(in.get(), out.get(), *name); !ok) return ok;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return make_error("cannot unpack '" + *name + "': " + archive_error_string(out.get()));
  }
  // The disk writer may set some attributes of folders only at close, so this result counts as
  // well.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return make_error(std::string("cannot finish unpacking: ") + archive_error_string(out.get()));
  return success();
}

// The order matters: the old folder is checked, then the package is unpacked, its program file
// checked, the folder mode copied and everything flushed, and only then are the folders swapped.
Result<void> install_package(const fs::path& program_dir, Staging& staging, std::string_view program_file) {
  struct stat old_st {};
  if (::stat(program_dir.c_str(), &old_st) != 0 || !S_ISDIR(old_st.st_mode))
    return make_error("the program folder '" + program_dir.string() + "' is missing");

  fs::path fresh = staging.unpacked_dir();
  if (auto ok = unpack_package(staging.package_file(), fresh); !ok) return ok;
  struct stat st {};
  fs::path exe = fresh / std::string(program_file);
  // lstat accepts only a regular file under that name, not a link or a folder.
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
  // Only these codes mean that the kernel or file system cannot exchange names. Any other failure
  // returns with nothing moved.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return make_error("cannot swap in the new version: " + os_error_text(errno));

  // Two renames otherwise; the old version goes back if the second fails.
  fs::path old = staging.dir() / "old";
  // The staging folder lies on the same file system, so this is a plain rename with no copying.
  if (::rename(program_dir.c_str(), old.c_str()) != 0)
    return make_error("cannot move the old version aside: " + os_error_text(errno));
  // Between these two renames the program folder does not exist.
  if (::rename(fresh.c_str(), program_dir.c_str()) != 0) {
    int err = errno;
    // When the rollback fails, keep() stops the destructor from deleting what is now the only copy
    // of the old version.
    if (::rename(old.c_str(), program_dir.c_str()) != 0) {
      staging.keep();
      return make_error("cannot move the new version in place (" + os_error_text(err) +
                        "), and the old version could not be moved back: it is in '" + old.string() + "'");
    }
    // The rollback worked, so the program folder is as it was, and the new version is removed with
    // the staging folder.
    return make_error("cannot move the new version in place: " + os_error_text(err));
  }
  (void)sync_folder(program_dir.parent_path());
  // The old version now lies in the staging folder's "old" and goes when the Staging is destroyed.
  return success();
}

}  // namespace karv::updater
