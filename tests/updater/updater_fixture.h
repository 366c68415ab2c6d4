// A release set-up for the updater's tests: a loopback HTTPS server with a
// trusted test certificate, a test key pair, and a program folder holding
// version 1.0.4 inside a folder of its own (so leftovers beside it show).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "https_server.h"
#include "package_maker.h"
#include "test_support.h"
#include "updater/updater.h"

namespace karv::test {

namespace fs = std::filesystem;

// Every file below `dir` with its bytes ("name/" for folders, "name@" with
// the target for links, which are not followed), to see that nothing changed.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink())
      out[rel + "@"] = fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = read_file(e.path());
  }
  return out;
}

class UpdaterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_dir());
    write_file(program_dir() / "karv", "old program");
    write_file(program_dir() / "libpdfium.so", "old library");
    write_file(program_dir() / "old-only.txt", "gone after an update");
    before = snapshot(root.path());

    settings.endpoint = server.url("/latest/update-manifest.json");
    settings.public_key = updater::format_public_key(key);
    settings.current_version = "1.0.4";
    settings.target = "linux-x86_64";
    settings.program_dir = program_dir();
    settings.program_file = "karv";
    settings.fetch.trusted_certificates = server.certificate();
    settings.fetch.timeout_seconds = 10;
    settings.fetch.direct = true;  // loopback only, whatever proxy the machine names
  }

  fs::path program_dir() const { return root.path() / "karv-1"; }

  static std::vector<PackageEntry> new_version_files() {
    return {{"karv", "new program", PackageEntry::Kind::File, 0755},
            {"libpdfium.so", "new library"},
            {"lib", "", PackageEntry::Kind::Dir, 0755},
            {"lib/notes.txt", "nested file"}};
  }

  // Publishes `version` with `package` and the given signature (default: a
  // good one by the test key); `size` defaults to the package's length. The
  // manifest's text stays in `manifest`.
  void publish(const std::string& version, const std::string& package, std::optional<std::string> signature = {},
               std::optional<std::uint64_t> size = {}, const std::string& notes = "Release notes") {
    std::string sig = signature ? *signature : sign_package(key, version, settings.target, package);
    manifest = R"({"version":")" + version + R"(","notes":")" + notes +
               R"(","packages":[{"target":"linux-x86_64","url":")" + server.url("/pkg/karv.tar.gz") +
               R"(","size":)" + std::to_string(size ? *size : package.size()) + R"(,"signature":")" + sig +
               R"("}]})";
    server.serve("/latest/update-manifest.json", HttpsServer::Route::ok(manifest));
    server.serve("/pkg/karv.tar.gz", HttpsServer::Route::ok(package));
  }

  Result<updater::Release> offered() {
    auto r = updater::check_for_update(settings);
    if (!r) return make_error(r.error());
    if (!*r) return make_error("no update offered");
    return **r;
  }

  // Downloads and installs what is offered; the first failure's text.
  Result<void> update() {
    auto release = offered();
    if (!release) return make_error(release.error());
    auto pkg = updater::download_update(settings, *release, progress);
    if (!pkg) return make_error(pkg.error());
    return updater::install_update(settings, **pkg);
  }

  TempDir certs;
  HttpsServer server{certs.path()};
  TempDir root;
  updater::SecretKey key = *updater::generate_secret_key();
  updater::UpdaterSettings settings;
  updater::DownloadProgress progress;
  std::map<std::string, std::string> before;
  std::string manifest;
};

}  // namespace karv::test
