// The updater: asks the release endpoint whether a newer version exists,
// downloads its package while checking its signature, and installs it. Free of
// GTK and blocking: the plug-in runs each step on a worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "updater/fetch.h"
#include "updater/installer.h"
#include "updater/manifest.h"

namespace karv::updater {

// How much an update may take of the disk beside the program folder.
struct DownloadLimits {
  // The largest package accepted: about 50 times today's (5 MB packed,
  // 10 MB unpacked), room for years of growth, since a copy can never update
  // to a package above its own bound; yet a hostile manifest can no longer
  // make it write gigabytes.
  std::uint64_t max_package_bytes = 256ull << 20;
  // Free space that must remain after the package and its unpacked files
  // (reckoned at three times the package's size) are staged, so that the
  // user's own saves do not fail meanwhile.
  std::uint64_t spare_bytes = 128ull << 20;
  // Free bytes for an unprivileged writer on the file system of `dir`;
  // empty: statvfs.
  std::function<Result<std::uint64_t>(const std::filesystem::path& dir)> free_space;
};

struct UpdaterSettings {
  std::string endpoint;         // https address of update-manifest.json
  std::string public_key;       // the 152-character key text
  std::string current_version;  // ours, e.g. "1.0.4"
  std::string target;           // which package of the manifest is ours
  std::filesystem::path program_dir;  // the folder that an install replaces
  std::string program_file;           // must be in every package, e.g. "karv"
  FetchOptions fetch;
  DownloadLimits limits;
};

// The build's own settings, for the running program.
Result<UpdaterSettings> settings_from_config();

struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> length)> started;
  std::function<void(std::size_t bytes)> piece;
  std::function<void()> finished;
};

// A downloaded package whose signature has verified, staged beside the
// program folder; dropping it removes the download.
struct VerifiedPackage {
  Release release;
  std::unique_ptr<Staging> staging;
};

// nullopt when the offered release is not newer than ours.
Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings);

// Refuses a release that is not newer than ours, or whose package is larger
// than the limits allow or than the free space beside the program folder
// holds, before fetching anything; refuses a package that is cut short,
// longer than announced, too slow, or whose signature is not by our key over
// exactly these bytes.
Result<std::unique_ptr<VerifiedPackage>> download_update(const UpdaterSettings& settings, const Release& release,
                                                         const DownloadProgress& progress);

// Replaces the program folder with the verified package's contents.
Result<void> install_update(const UpdaterSettings& settings, VerifiedPackage& package);

// Removes the staging folders that earlier runs left beside the program
// folder when they ended mid-way (see sweep_staging_leftovers); the number
// removed.
Result<std::size_t> sweep_leftovers(const UpdaterSettings& settings);

}  // namespace karv::updater
