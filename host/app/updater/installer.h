// Installing a verified package on Linux: unpack it into a staging folder
// beside the program folder, then swap the two folders by rename, so that the
// program folder always holds either the whole old or the whole new version.
// Package format and steps: docs/updater.md.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/result.h"

namespace karv::updater {

// A fresh folder beside the program folder (same file system, so renames
// between them work) holding the download and the unpacked version. It is
// removed with everything in it when its owner lets go of it: after a
// failure that is the half-done update, after a swap the old version.
class Staging {
 public:
  static Result<std::unique_ptr<Staging>> create(const std::filesystem::path& program_dir);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path package_file() const { return dir_ / "package"; }
  std::filesystem::path unpacked_dir() const { return dir_ / "new"; }

  // Leaves the folder on disk: it holds the only copy of the old version.
  void keep() { keep_ = true; }

 private:
  explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  bool keep_ = false;
};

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
