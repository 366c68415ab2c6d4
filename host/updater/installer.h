// Installing a verified package on Linux: unpack it into a staging folder
// beside the program folder, then swap the two folders by rename, so that the
// program folder always holds either the whole old or the whole new version.
// Package format and steps: docs/updater.md.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace karv::updater {

// A fresh folder ".<program folder name>.update-XXXXXX" beside the program
// folder (same file system, so renames between them work) holding the
// download and the unpacked version. It is removed with everything in it when
// its owner lets go of it: after a failure that is the half-done update,
// after a swap the old version. While it lives, its owner holds an exclusive
// flock on it, which tells a sweep (below) in this or another process that
// the folder is in use; the kernel drops the lock when the process ends, so a
// folder left by a process that ended mid-way is free to sweep.
class Staging {
 public:
  static Result<std::unique_ptr<Staging>> create(const std::filesystem::path& program_dir);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path package_file() const { return dir_ / "package"; }
  std::filesystem::path unpacked_dir() const { return dir_ / "new"; }
  // Where the two-rename install puts the old version aside; while it is
  // there it may be the only copy, so a sweep leaves the folder alone.
  std::filesystem::path old_dir() const { return dir_ / "old"; }

  // Leaves the folder on disk: it holds the only copy of the old version.
  void keep() { keep_ = true; }

 private:
  Staging(std::filesystem::path dir, UniqueFd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  std::filesystem::path dir_;
  UniqueFd lock_;  // the folder itself, flock'ed; released after the removal
  bool keep_ = false;
};

// Removes the staging folders of earlier runs beside `program_dir`, left when
// the program ended during a download or an install: only real folders named
// as Staging names them, never through a link, never one that a running
// update holds, and never one that holds the only copy of an old version (an
// install that could not move it back). Removal stays on the leftover's own
// file system: a folder mounted inside is left alone, and the leftover,
// emptied around it, stays too. A leftover that cannot be removed is
// reported on standard error and skipped. The number removed.
Result<std::size_t> sweep_staging_leftovers(const std::filesystem::path& program_dir);

// Unpacks a gzip-compressed tar of the program folder's contents into
// `dest`, which must not exist yet. Only plain files and folders with
// relative paths inside the archive are accepted.
Result<void> unpack_package(const std::filesystem::path& package, const std::filesystem::path& dest);

// Unpacks the staged package, checks that it holds `program_file`, flushes
// it to disk and swaps it in for `program_dir`. Nothing in `program_dir`
// changes unless every step before the swap succeeded.
Result<void> install_package(const std::filesystem::path& program_dir, Staging& staging,
                             std::string_view program_file);

}  // namespace karv::updater
