// The updater end to end against a loopback HTTPS server: what a check
// offers, a good package replacing the program folder, every kind of bad
// download refused with the program folder left exactly as it was, and the
// bounds on a download's size, free space, speed and duration.
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "updater_fixture.h"

namespace karv::test {
namespace {

using updater::check_for_update;

// Only a version greater than 1.0.4 is offered. 1.0.4+rebuild is not offered, so build metadata
// does not make a version newer. 1.0.4-rc.1 counts as older than 1.0.4 and 1.0.5-rc.1 as newer.
// 1.0.10 beats 1.0.4 by number, where comparing the text would rank it lower.
TEST_F(UpdaterFixture, CheckOffersOnlyANewerRelease) {
  std::string package = make_tar_gz(new_version_files());
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"1.0.4", false}, {"1.0.3", false}, {"0.9.0", false}, {"1.0.4+rebuild", false},
               {"1.0.4-rc.1", false}, {"1.0.5-rc.1", true}, {"1.0.10", true}};
  for (auto c : cases) {
    // Each publish replaces the manifest route, so every check sees only that case's version.
    publish(c.version, package);
    auto r = check_for_update(settings);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->has_value(), c.offered) << c.version;
  }
  publish("1.1.0", package, {}, {}, "Snapping to arcs");
  auto r = check_for_update(settings);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version.text, "1.1.0");
  EXPECT_EQ((*r)->notes, "Snapping to arcs");
  // The offered size is the manifest's, which publish fills with the package's length by default.
  EXPECT_EQ((*r)->size, package.size());
}

TEST_F(UpdaterFixture, CheckFailuresAreErrorTexts) {
  // A port that nobody listens on: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 in addr, bind picks a free port, and getsockname reads the chosen port back before
  // the socket is closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // After the close nothing listens on that port, so connecting fails with a connection error
  // rather than an HTTP error.
  std::string dead = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/update-manifest.json";

  // These routes give a truncated JSON body, a redirect to plain http, and a manifest with no
  // package for this target.
  server.serve("/bad.json", HttpsServer::Route::ok("{\"version\":"));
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
  // The real manifest is published so the last case reaches an existing route; its failure can
  // only come from the missing trust.
  publish("1.1.0", make_tar_gz(new_version_files()));
  for (const auto& c : cases) {
    settings.endpoint = c.endpoint;
    // An empty path drops the test certificate. The TLS handshake with the self-made certificate
    // then fails, and the text reads like an unreachable host.
    settings.fetch.trusted_certificates = c.trust ? server.certificate() : fs::path();
    auto r = check_for_update(settings);
    ASSERT_FALSE(r.ok()) << c.endpoint;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.endpoint << " -> " << r.error();
  }
}

// A 301 to another https address on the same server is followed, and the release found there is
// offered.
TEST_F(UpdaterFixture, CheckFollowsHttpsRedirects) {
  publish("1.1.0", make_tar_gz(new_version_files()));
  server.serve("/old-endpoint.json", HttpsServer::Route::redirect(301, server.url("/latest/update-manifest.json")));
  settings.endpoint = server.url("/old-endpoint.json");
  auto r = check_for_update(settings);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->has_value());
}

TEST_F(UpdaterFixture, GoodPackageReplacesTheProgramFolder) {
  std::string package = make_tar_gz(new_version_files());
  publish("1.1.0", package);
  std::optional<std::uint64_t> announced;
  std::uint64_t pieces = 0;
  int finished = 0;
  // The callbacks record what update reports: the announced length, the sum of the piece sizes and
  // how many times finished was called.
  progress.started = [&](std::optional<std::uint64_t> n) { announced = n; };
  progress.piece = [&](std::size_t n) { pieces += n; };
  progress.finished = [&] { ++finished; };

  // update runs check, download and install in order and stops at the first failure.
  auto r = update();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(pieces, package.size());
  EXPECT_EQ(finished, 1);

  std::map<std::string, std::string> expected = {{"karv-1/", ""},
                                                 {"karv-1/karv", "new program"},
                                                 {"karv-1/libpdfium.so", "new library"},
                                                 {"karv-1/lib/", ""},
                                                 {"karv-1/lib/notes.txt", "nested file"}};
  // Only karv-1 with the new files is left. old-only.txt is gone, and no staging folder remains
  // beside the program folder.
  EXPECT_EQ(snapshot(root.path()), expected);  // old files gone, no staging left beside
  struct stat st {};
  ASSERT_EQ(::stat((program_dir() / "karv").c_str(), &st), 0);
  // The 0755 mode given to karv in the archive survives the install, so the new program is
  // executable.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(UpdaterFixture, BadDownloadsAreRefusedAndNothingChanges) {
  std::string good = make_tar_gz(new_version_files());
  std::string altered = good;
  // Flipping bit 0x20 of the middle byte keeps the size. Only the signature can catch this change.
  altered[altered.size() / 2] ^= 0x20;
  auto other_key = *updater::generate_secret_key();
  // This signature is made by the right key but over other bytes.
  std::string forged_sig = sign_package(key, "1.1.0", "linux-x86_64", "other bytes");
  // Cut inside a file's data, which the gzip stream must still deliver.
  std::string big(300000, '\0');
  // The bytes come from the index and barely compress. The gzip stream stays long, so halving it
  // cuts inside the file's data rather than only its trailer.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string damaged = make_tar_gz({{"karv", big}});
  damaged.resize(damaged.size() / 2);
  // A good signature by the right key, but for 1.0.5, while the manifest announces 1.1.0.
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
         // The cut route announces the whole length, sends half of it and hangs up.
         server.serve("/pkg/karv.tar.gz", HttpsServer::Route::cut(good, good.size() / 2));
       },
       "broke off"},
      {"served shorter than the release says",
       [&] {
         // The manifest keeps the full length while 10 bytes fewer arrive.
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
  // Each arrange re-publishes over the same fixture, and every failure must leave the root exactly
  // as SetUp made it.
  for (const auto& c : cases) {
    c.arrange();
    auto r = update();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.name << " -> " << r.error();
    EXPECT_EQ(snapshot(root.path()), before) << c.name;
  }
}

// download_update checks the version itself. A Release edited after the check to an older or equal
// version is refused before started is ever called.
TEST_F(UpdaterFixture, DowngradeIsRefusedBeforeAnythingIsFetched) {
  std::string package = make_tar_gz(new_version_files());
  publish("1.1.0", package);
  auto release = *offered();
  for (const char* older : {"1.0.4", "1.0.3", "1.0.4-rc.1"}) {
    updater::Release r = release;
    r.version = *updater::parse_version(older);
    // The signature matches the older version, so only the version rule can refuse it.
    r.signature = sign_package(key, older, "linux-x86_64", package);
    bool started = false;
    progress.started = [&](std::optional<std::uint64_t>) { started = true; };
    auto got = updater::download_update(settings, r, progress);
    ASSERT_FALSE(got.ok()) << older;
    EXPECT_NE(got.error().find("not newer than the installed 1.0.4"), std::string::npos) << got.error();
    EXPECT_FALSE(started);
  }
  EXPECT_EQ(snapshot(root.path()), before);
}

// Sizes are judged against the manifest's announced size, not the bytes served: 1610612736 bytes
// is 1536 MiB, and the bound is 268435456 bytes, which is 256 MiB.
TEST_F(UpdaterFixture, PackagesBeyondTheBoundOrTheFreeSpaceAreRefusedBeforeAnythingIsFetched) {
  std::string package = make_tar_gz(new_version_files());
  const std::uint64_t n = package.size();
  struct Case {
    const char* name;
    std::uint64_t size;                 // what the manifest says
    std::optional<std::uint64_t> free;  // nullopt: the query fails
    const char* why;                    // nullptr: installs
  } cases[] = {
      {"1.5 GB announced", 1610612736, 1ull << 50, "is 1536.0 MiB, more than the 256.0 MiB"},
      {"one byte above the bound", settings.limits.max_package_bytes + 1, 1ull << 50,
       "more than the 268435456 bytes an update may have"},
      {"less free than the package", n, n - 1, "not enough free space"},
      {"the package fits but leaves no room for the user's files", n, n + (1u << 20), "not enough free space"},
      {"free space unknown", n, std::nullopt, "cannot tell the free space"},
      {"plenty of room", n, 1ull << 40, nullptr},
  };
  // "leaves no room" gives n plus 1 MiB free and is still refused, so more room than the package
  // alone is required; the next test puts the need at 132 MiB for a 1 MiB package.
  for (const auto& c : cases) {
    std::vector<fs::path> asked;
    // The free-space query is replaced for each case, and `asked` records which folders it was
    // asked about.
    settings.limits.free_space = [&](const fs::path& dir) -> Result<std::uint64_t> {
      asked.push_back(dir);
      if (!c.free) return make_error("statvfs: test failure");
      return *c.free;
    };
    bool started = false;
    progress.started = [&](std::optional<std::uint64_t>) { started = true; };
    publish("1.1.0", package, {}, c.size);
    auto r = update();
    // A null `why` marks the case that must install.
    if (!c.why) {
      ASSERT_TRUE(r.ok()) << c.name << " -> " << r.error();
      EXPECT_EQ(read_file(program_dir() / "karv"), "new program");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.name << " -> " << r.error();
    EXPECT_FALSE(started) << c.name;
    EXPECT_EQ(snapshot(root.path()), before) << c.name;
    // The file system asked about is the one the staging folder would be on.
    if (c.size == n) {
      EXPECT_EQ(asked, std::vector<fs::path>{root.path()}) << c.name;
    }
  }
}

// A refusal names the two sizes it compares so that they visibly differ: in
// MiB as a rule, in bytes where one decimal of MiB would show them equal.
TEST_F(UpdaterFixture, RefusalsShowSizesThatDiffer) {
  const std::string package = make_tar_gz(new_version_files());
  const std::uint64_t bound = settings.limits.max_package_bytes;  // 256 MiB
  // Prefix of every free-space refusal, naming the program folder.
  const std::string beside = "update download failed: not enough free space beside '" + program_dir().string() + "': ";
  // 1 MiB announced: the package, its files and 128 MiB to spare need 132 MiB.
  const std::uint64_t needed = 132ull << 20;
  // Each pair is shown in MiB unless one decimal would show equal values. 268435457 and 268435456
  // would both read 256.0 MiB, and so would 138412031 and 138412032 (132 MiB), so those cases use
  // bytes. Adding 100 KiB gives 256.1 MiB, since 102400/1048576 rounds to 0.1.
  struct Case {
    const char* name;
    std::uint64_t size;  // what the manifest says
    std::uint64_t free;
    std::string why;
  } cases[] = {
      {"one byte above the bound", bound + 1, 1ull << 50,
       "update refused: the package of 1.1.0 is 268435457 bytes, more than the 268435456 bytes an update may have"},
      {"a tenth of a MiB above the bound", bound + (100u << 10), 1ull << 50,
       "update refused: the package of 1.1.0 is 256.1 MiB, more than the 256.0 MiB an update may have"},
      {"far above the bound", 1610612736, 1ull << 50,
       "update refused: the package of 1.1.0 is 1536.0 MiB, more than the 256.0 MiB an update may have"},
      {"one byte short of the room needed", 1u << 20, needed - 1,
       beside + "138412031 bytes free, 138412032 bytes needed for the package, its files and room to spare"},
      {"far short of the room needed", 1u << 20, 100ull << 20,
       beside + "100.0 MiB free, 132.0 MiB needed for the package, its files and room to spare"},
  };
  // The whole error text is compared, not a fragment.
  for (const auto& c : cases) {
    // The query ignores the folder and returns the case's free space.
    settings.limits.free_space = [&](const fs::path&) -> Result<std::uint64_t> { return c.free; };
    publish("1.1.0", package, {}, c.size);
    auto r = update();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.why) << c.name;
  }
}

TEST_F(UpdaterFixture, StalledOrEndlessTransfersFailWithinTheirLimits) {
  using namespace std::chrono;
  // Incompressible padding: at the trickles' pace the package takes minutes.
  auto files = new_version_files();
  // The 8000 noise bytes keep the package large after gzip. At 5 bytes a second that is over 26
  // minutes; at 64 bytes every 50 ms, 1280 bytes a second, it is still over 6 s, beyond the 1500
  // ms deadline.
  std::string noise(8000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  files.push_back({"padding", noise});
  const std::string package = make_tar_gz(files);
  // Below 64 bytes within any 500 ms window counts as too slow.
  settings.fetch.low_speed_bytes = 64;
  settings.fetch.low_speed_window = milliseconds(500);

  struct Case {
    const char* name;
    const char* path;  // the route that trickles
    std::size_t bytes;
    unsigned every_ms;
    milliseconds deadline;
    const char* why;
  } cases[] = {
      // 5 bytes a second, far below 64 in half a second.
      {"package, a byte now and then", "/pkg/karv.tar.gz", 1, 200, seconds(60),
       "update download failed: the transfer from 127.0.0.1 is too slow: less than 64 bytes in 500 ms"},
      {"manifest, a byte now and then", "/latest/update-manifest.json", 1, 200, seconds(60),
       "update check failed: the transfer from 127.0.0.1 is too slow"},
      // Ten times the low-speed limit, but it would take seconds to finish.
      {"package, steady but too long", "/pkg/karv.tar.gz", 64, 50, milliseconds(1500),
       "update download failed: the transfer from 127.0.0.1 did not finish within 1500 ms"},
  };
  for (const auto& c : cases) {
    publish("1.1.0", package);
    // The manifest case trickles the manifest text that publish just stored in `manifest`.
    const bool is_package = std::string_view(c.path) == "/pkg/karv.tar.gz";
    server.serve(c.path, HttpsServer::Route::trickle(is_package ? package : manifest, c.bytes, c.every_ms));
    settings.fetch.deadline = c.deadline;
    auto t0 = steady_clock::now();
    auto r = update();
    // The allowed time is the deadline capped at 10 s plus 10 s of slack. A 60 s deadline allows
    // 20 s, and 1500 ms allows 11.5 s, so a stall must end through the low-speed limit, not the
    // deadline.
    auto took = steady_clock::now() - t0;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.name << " -> " << r.error();
    // Generous: a loaded machine may be slow, but never by minutes.
    EXPECT_LT(took, std::min<milliseconds>(c.deadline, seconds(10)) + seconds(10)) << c.name;
    EXPECT_EQ(snapshot(root.path()), before) << c.name;
  }
}

// With an empty public key in the settings, update fails with a text naming the public key, and
// nothing in the root changes.
TEST_F(UpdaterFixture, BrokenProgramKeyIsAnErrorNotAnInstall) {
  publish("1.1.0", make_tar_gz(new_version_files()));
  settings.public_key = "";
  auto r = update();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("public key"), std::string::npos) << r.error();
  EXPECT_EQ(snapshot(root.path()), before);
}

}  // namespace
}  // namespace karv::test
