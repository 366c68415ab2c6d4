// The updater end to end against a loopback HTTPS server: what a check
// offers, a good package replacing the program folder, and every kind of bad
// download refused with the program folder left exactly as it was.
#include "app/updater/updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "updater_fixture.h"

namespace karv::test {
namespace {

using updater::check_for_update;

TEST_F(UpdaterFixture, CheckOffersOnlyANewerRelease) {
  std::string package = make_tar_gz(new_version_files());
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"1.0.4", false}, {"1.0.3", false}, {"0.9.0", false}, {"1.0.4+rebuild", false},
               {"1.0.4-rc.1", false}, {"1.0.5-rc.1", true}, {"1.0.10", true}};
  for (auto c : cases) {
    publish(c.version, package);
    auto r = check_for_update(settings);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->has_value(), c.offered) << c.version;
  }
  // The notes given here and the package size must come back unchanged in the offered release.
  publish("1.1.0", package, {}, {}, "Snapping to arcs");
  auto r = check_for_update(settings);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version.text, "1.1.0");
  EXPECT_EQ((*r)->notes, "Snapping to arcs");
  EXPECT_EQ((*r)->size, package.size());
}

TEST_F(UpdaterFixture, CheckFailuresAreErrorTexts) {
  // A port that nobody listens on: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0 from the zero initialisation, so bind lets the system pick a free loopback
  // port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string dead = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/update-manifest.json";

  server.serve("/bad.json", HttpsServer::Route::ok("{\"version\":"));
  // The manifest starts on https, but the redirect points to plain http and must still be refused.
  server.serve("/moved-to-http", HttpsServer::Route::redirect(302, "http://127.0.0.1:1/update-manifest.json"));
  server.serve("/nopkg.json", HttpsServer::Route::ok(R"({"version":"2.0.0","packages":[]})"));
  struct Case {
    std::string endpoint, why;
    bool trust = true;
  } cases[] = {
      {dead, "cannot reach 127.0.0.1"},
      {"http://127.0.0.1/update-manifest.json", "https only"},
      {server.url("/missing.json"), "HTTP 404"},
      {server.url("/bad.json"), "not valid JSON"},
      {server.url("/moved-to-http"), "https only"},
      {server.url("/nopkg.json"), "no package for linux-x86_64"},
      // Without the test certificate among the trusted ones the server is a stranger.
      {server.url("/latest/update-manifest.json"), "cannot reach 127.0.0.1", false},
  };
  // This publishes /latest/update-manifest.json, so the last case fails only because of trust, not
  // because the manifest is missing.
  publish("1.1.0", make_tar_gz(new_version_files()));
  for (const auto& c : cases) {
    settings.endpoint = c.endpoint;
    // An empty path leaves the test server's certificate untrusted, so the TLS connection fails.
    settings.fetch.trusted_certificates = c.trust ? server.certificate() : fs::path();
    auto r = check_for_update(settings);
    ASSERT_FALSE(r.ok()) << c.endpoint;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.endpoint << " -> " << r.error();
  }
}

TEST_F(UpdaterFixture, CheckFollowsHttpsRedirects) {
  publish("1.1.0", make_tar_gz(new_version_files()));
  // The 301 points at the real manifest. A check starting at the old endpoint must follow it and
  // still find the release.
  server.serve("/old-endpoint.json", HttpsServer::Route::redirect(301, server.url("/latest/update-manifest.json")));
  settings.endpoint = server.url("/old-endpoint.json");
  auto r = check_for_update(settings);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->has_value());
}

TEST_F(UpdaterFixture, GoodPackageReplacesTheProgramFolder) {
  std::string package = make_tar_gz(new_version_files());
  publish("1.1.0", package);
  // The callbacks record what the download reports: the size it announces at start, the sum of all
  // piece sizes, and how many times it finishes.
  std::optional<std::uint64_t> announced;
  std::uint64_t pieces = 0;
  int finished = 0;
  progress.started = [&](std::optional<std::uint64_t> n) { announced = n; };
  progress.piece = [&](std::size_t n) { pieces += n; };
  progress.finished = [&] { ++finished; };

  auto r = update();
  ASSERT_TRUE(r.ok()) << r.error();
  // Both the announced size and the summed pieces must equal the package length, and finished must
  // fire exactly once.
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(pieces, package.size());
  EXPECT_EQ(finished, 1);

  // snapshot maps each path under root to its contents. Folders end in '/' with empty contents.
  // Only the new files may remain, with nothing old and no staging copy.
  std::map<std::string, std::string> expected = {{"karv-1/", ""},
                                                 {"karv-1/karv", "new program"},
                                                 {"karv-1/libpdfium.so", "new library"},
                                                 {"karv-1/lib/", ""},
                                                 {"karv-1/lib/notes.txt", "nested file"}};
  EXPECT_EQ(snapshot(root.path()), expected);  // old files gone, no staging left beside
  struct stat st {};
  ASSERT_EQ(::stat((program_dir() / "karv").c_str(), &st), 0);
  // The program file must keep its owner-execute bit after being unpacked.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(UpdaterFixture, BadDownloadsAreRefusedAndNothingChanges) {
  std::string good = make_tar_gz(new_version_files());
  std::string altered = good;
  // XOR with 0x20 flips one bit in the middle of an otherwise well signed package.
  altered[altered.size() / 2] ^= 0x20;
  auto other_key = *updater::generate_secret_key();
  // The right key signed different bytes, so the signature is genuine but not for this package.
  std::string forged_sig = sign_package(key, "1.1.0", "linux-x86_64", "other bytes");
  // Cut inside a file's data, which the gzip stream must still deliver.
  std::string big(300000, '\0');
  // The file is filled with bytes that change from position to position rather than one repeated
  // byte, so that cutting the gzip stream in half ends inside the file's data.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string damaged = make_tar_gz({{"karv", big}});
  damaged.resize(damaged.size() / 2);
  // The bytes match but the signature was made for version 1.0.5. Publishing it as 1.1.0 must fail
  // verification, so the version is part of what is checked.
  std::string old_signed_as_new = sign_package(key, "1.0.5", "linux-x86_64", good);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string why;
  } cases[] = {
      {"bad signature", [&] { publish("1.1.0", good, forged_sig); }, "does not verify"},
      {"altered after signing",
       [&] {
         publish("1.1.0", good);
         server.serve("/pkg/karv.tar.gz", HttpsServer::Route::ok(altered));
       },
       "does not verify"},
      {"signed by another key", [&] { publish("1.1.0", good, sign_package(other_key, "1.1.0", "linux-x86_64", good)); },
       "signed by another key"},
      {"signature of another version", [&] { publish("1.1.0", good, old_signed_as_new); }, "does not verify"},
      {"connection dropped half way",
       [&] {
         publish("1.1.0", good);
         server.serve("/pkg/karv.tar.gz", HttpsServer::Route::cut(good, good.size() / 2));
       },
       "broke off"},
      {"served shorter than the release says",
       [&] {
         publish("1.1.0", good);
         server.serve("/pkg/karv.tar.gz", HttpsServer::Route::ok(good.substr(0, good.size() - 10)));
       },
       "the release says"},
      {"longer than the release says", [&] { publish("1.1.0", good + "tail", std::nullopt, good.size()); },
       "the release says"},
      {"package missing", [&] {
         publish("1.1.0", good);
         server.serve("/pkg/karv.tar.gz", HttpsServer::Route::status_only(404));
       },
       "HTTP 404"},
      {"path leaving the folder", [&] { publish("1.1.0", make_tar_gz({{"karv", "x"}, {"../escaped", "x"}})); },
       "leaves its folder"},
      {"absolute path", [&] { publish("1.1.0", make_tar_gz({{"karv", "x"}, {"/tmp/karv-escaped", "x"}})); },
       "absolute path"},
      {"symbolic link",
       [&] { publish("1.1.0", make_tar_gz({{"karv", "x"}, {"lib", "/etc", PackageEntry::Kind::Symlink}})); },
       "link or special file"},
      {"no program file", [&] { publish("1.1.0", make_tar_gz({{"readme", "x"}})); }, "no program file 'karv'"},
      {"not an archive", [&] { publish("1.1.0", std::string(4000, 'z')); }, "not a tar.gz"},
      {"damaged archive", [&] { publish("1.1.0", damaged); }, "damaged"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = update();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.name << " -> " << r.error();
    // before is the folder's state at the start. Every refused download must leave it exactly as
    // it was, with no partial files.
    EXPECT_EQ(snapshot(root.path()), before) << c.name;
  }
}

TEST_F(UpdaterFixture, DowngradeIsRefusedBeforeAnythingIsFetched) {
  std::string package = make_tar_gz(new_version_files());
  publish("1.1.0", package);
  // The release offered for 1.1.0 is reused with only its version and a matching, valid signature
  // changed. Only the version check can then refuse it.
  auto release = *offered();
  // 1.0.4 equals the installed version, and the other two are below it; all must be refused.
  for (const char* older : {"1.0.4", "1.0.3", "1.0.4-rc.1"}) {
    updater::Release r = release;
    r.version = *updater::parse_version(older);
    r.signature = sign_package(key, older, "linux-x86_64", package);
    bool started = false;
    progress.started = [&](std::optional<std::uint64_t>) { started = true; };
    auto got = updater::download_update(settings, r, progress);
    ASSERT_FALSE(got.ok()) << older;
    EXPECT_NE(got.error().find("not newer than the installed 1.0.4"), std::string::npos) << got.error();
    // The refusal must come before the download starts, so the started callback never fires.
    EXPECT_FALSE(started);
  }
  EXPECT_EQ(snapshot(root.path()), before);
}

TEST_F(UpdaterFixture, BrokenProgramKeyIsAnErrorNotAnInstall) {
  publish("1.1.0", make_tar_gz(new_version_files()));
  // With an empty public key the update fails naming the key, and nothing is installed.
  settings.public_key = "";
  auto r = update();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("public key"), std::string::npos) << r.error();
  EXPECT_EQ(snapshot(root.path()), before);
}

}  // namespace
}  // namespace karv::test
