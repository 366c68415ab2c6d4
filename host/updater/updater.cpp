// Check, download with verification, install (see updater.h).
#include "updater/updater.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/config.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "updater/signing.h"
#include "updater/version.h"

namespace karv::updater {

namespace {

// The manifest is fetched with a cap of 1 MiB (1 << 20 bytes).
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Owns a stdio stream; a write error surfaces at close.
struct FileCloser {
  // The result of fclose is dropped here; download_update releases the stream and closes it itself
  // where the result matters.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The unpacked files, reckoned at up to three times the package (today
// twice: 5 MB packed, 10 MB unpacked).
constexpr std::uint64_t kUnpackedPerPackageByte = 3;

std::string mib(std::uint64_t bytes) {
  char buf[32];
  // For example, 268435457 bytes prints as "256.0 MiB".
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// Two sizes a refusal compares, in MiB unless rounding would show them
// equal (256 MiB + 1 byte against 256 MiB); then in bytes.
std::pair<std::string, std::string> sizes_apart(std::uint64_t a, std::uint64_t b) {
  std::pair<std::string, std::string> texts{mib(a), mib(b)};
  // For 268435457 against 268435456 both show "256.0 MiB", so they become "268435457 bytes" and
  // "268435456 bytes".
  if (texts.first == texts.second) texts = {std::to_string(a) + " bytes", std::to_string(b) + " bytes"};
  return texts;
}

Result<std::uint64_t> statvfs_free(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return os_error(errno, "statvfs '" + dir.string() + "': ");
  // Blocks available to an unprivileged writer, times the fragment size, give bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Refuses a package above the bound, or one whose staging would leave less
// than the spare room free on the program folder's file system.
Result<void> check_room(const UpdaterSettings& s, const Release& release) {
  const DownloadLimits& limits = s.limits;
  // The bound is checked first, so the room check below only sees package sizes at or under the
  // limit.
  if (release.size > limits.max_package_bytes) {
    auto [size, bound] = sizes_apart(release.size, limits.max_package_bytes);
    return make_error("update refused: the package of " + release.version.text + " is " + size + ", more than the " +
                      bound + " an update may have");
  }
  // Beside the program folder is where Staging puts the download.
  const std::filesystem::path dir = s.program_dir.parent_path();
  // A supplied free_space function replaces statvfs, for example to test the refusal without
  // filling a disk.
  auto free = limits.free_space ? limits.free_space(dir) : statvfs_free(dir);
  if (!free) return make_error("update download failed: cannot tell the free space: " + free.error());
  // The package, its unpacked files at three times its size, and the spare room: a 5 MiB package
  // with the default 128 MiB spare needs 5 × 4 + 128 = 148 MiB.
  const std::uint64_t needed = release.size * (1 + kUnpackedPerPackageByte) + limits.spare_bytes;
  if (*free < needed) {
    auto [have, want] = sizes_apart(*free, needed);
    return make_error("update download failed: not enough free space beside '" + s.program_dir.string() + "': " +
                      have + " free, " + want + " needed for the package, its files and room to spare");
  }
  return success();
}

Result<Version> current_version(const UpdaterSettings& s) {
  auto v = parse_version(s.current_version);
  if (!v) return make_error("this program's own version is malformed: " + v.error());
  return v;
}

}  // namespace

Result<UpdaterSettings> settings_from_config() {
  // The resource folder is the program folder that an install replaces.
  auto dir = resource_dir();
  if (!dir) return std::move(dir).take_error();
  std::error_code ec;
  // The running binary's file name becomes program_file, which install_package requires in every
  // package.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot read /proc/self/exe: " + ec.message());
  UpdaterSettings s;
  s.endpoint = config::kUpdaterEndpoint;
  s.public_key = config::kUpdaterPublicKey;
  s.current_version = config::kVersion;
  s.target = std::string(current_target());
  s.program_dir = *dir;
  s.program_file = exe.filename().string();
  return s;
}

Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings) {
  // The endpoint is checked before any network use.
  if (auto ok = require_https(settings.endpoint); !ok) return make_error("update check: " + ok.error());
  auto ours = current_version(settings);
  if (!ours) return std::move(ours).take_error();
  auto text = fetch_text(settings.endpoint, settings.fetch, kMaxManifestBytes);
  if (!text) return make_error("update check failed: " + text.error());
  auto release = parse_manifest(*text, settings.target);
  if (!release) return std::move(release).take_error();
  // An equal or older version gives an empty optional, not an error, even when it has no package
  // for our target.
  if (compare(release->version, *ours) <= 0) return std::optional<Release>();
  // Only a newer release lacking a package for our target is an error.
  if (release->url.empty())
    return make_error("release " + release->version.text + " has no package for " + settings.target);
  return std::optional<Release>(std::move(*release));
}

Result<std::unique_ptr<VerifiedPackage>> download_update(const UpdaterSettings& settings, const Release& release,
                                                         const DownloadProgress& progress) {
  auto ours = current_version(settings);
  if (!ours) return std::move(ours).take_error();
  // Checked again because the release is passed in by the caller, not taken from check_for_update
  // here.
  if (compare(release.version, *ours) <= 0)
    return make_error("refusing to install version " + release.version.text + ": it is not newer than the installed " +
                      ours->text);
  auto key = parse_public_key(settings.public_key);
  if (!key) return std::move(key).take_error();
  auto signature = parse_signature(release.signature);
  if (!signature) return std::move(signature).take_error();
  // The key id is compared before fetching, so a package signed by another key is refused without
  // downloading it.
  if (auto ok = check_signer(*key, *signature); !ok) return make_error("update refused: " + ok.error());
  // Checked again because the Release need not have come through parse_manifest.
  if (auto ok = require_https(release.url); !ok) return std::move(ok).take_error();
  if (auto ok = check_room(settings, release); !ok) return std::move(ok).take_error();

  auto staging = Staging::create(settings.program_dir);
  if (!staging) return std::move(staging).take_error();
  // "x" makes fopen fail if the file already exists, so the download is always written to a newly
  // created file.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen((*staging)->package_file().c_str(), "wbx"));
  if (!file) return make_error("cannot create the download file in '" + (*staging)->dir().string() + "'");

  // The verifier is fed the same pieces as they are written, so nothing has to be read back from
  // disk.
  PackageVerifier verifier(*key, release.version.text, settings.target);
  std::uint64_t received = 0;
  FetchSink sink;
  // A length announced by the server must equal the manifest's size; when none is announced, the
  // byte count is checked after the fetch.
  sink.on_start = [&](std::optional<std::uint64_t> length) -> Result<void> {
    if (length && *length != release.size)
      return make_error("the server's package has " + std::to_string(*length) + " bytes, the release says " +
                        std::to_string(release.size));
    if (progress.started) progress.started(length);
    return success();
  };
  sink.on_data = [&](std::string_view piece) -> Result<void> {
    // The total is checked before writing, so no byte past release.size reaches disk: with size
    // 100, 90 received and a 20-byte piece, 110 exceeds 100 and the piece is refused.
    if (received + piece.size() > release.size)
      return make_error("the package is longer than the release's " + std::to_string(release.size) + " bytes");
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size())
      return make_error("cannot write the download: disk full or unwritable");
    verifier.update(piece);
    received += piece.size();
    if (progress.piece) progress.piece(piece.size());
    return success();
  };
  if (auto ok = fetch(release.url, settings.fetch, sink); !ok)
    return make_error("update download failed: " + ok.error());
  // Catches a transfer that ended early, including one whose length was never announced.
  if (received != release.size)
    return make_error("update download was cut short: " + std::to_string(received) + " of " +
                      std::to_string(release.size) + " bytes");
  // release() keeps the unique_ptr from closing the stream a second time; fclose reports buffered
  // write errors that fwrite could not.
  if (std::fclose(file.release()) != 0) return make_error("cannot write the download: disk full or unwritable");
  if (progress.finished) progress.finished();

  // On any refusal from here back, `staging` goes out of scope and its folder, with the download,
  // is removed.
  if (auto ok = verifier.finish(*signature); !ok) return make_error("update refused: " + ok.error());
  auto out = std::make_unique<VerifiedPackage>();
  out->release = release;
  // The staging folder, and its lock, now live as long as the VerifiedPackage.
  out->staging = std::move(*staging);
  return out;
}

Result<void> install_update(const UpdaterSettings& settings, VerifiedPackage& package) {
  // staging is null once an earlier install_update has run on this package.
  if (!package.staging) return make_error("the update was already installed");
  auto ok = install_package(settings.program_dir, *package.staging, settings.program_file);
  package.staging.reset();  // the half-done update, or the old version after the swap
  if (!ok) return make_error("update not installed: " + ok.error());
  return success();
}

Result<std::size_t> sweep_leftovers(const UpdaterSettings& settings) {
  return sweep_staging_leftovers(settings.program_dir);
}

}  // namespace karv::updater
