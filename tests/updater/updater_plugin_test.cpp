// The updater plug-in as the page calls it: the check's record, the
// progress events of download-and-install, its refusals, and a stalled
// download that ends and lets the next one run.
#include "updater/updater_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "updater_fixture.h"

namespace karv::test {
namespace {

// Adds a TestApp, which collects the events the plug-in sends to the page, and a helper that turns
// the plug-in's callback reply into a blocking call.
class UpdaterPluginTest : public UpdaterFixture {
 protected:
  // Calls an operation and waits for its one reply.
  Reply call(Plugin& plugin, std::string_view op, Payload payload) {
    // The promise is held through a shared_ptr copied into the callback, so a reply arriving after
    // the 60-second wait has given up still has a live promise to set.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto replied = promise->get_future();
    // call returns false for an operation the plug-in does not know. Then no reply is awaited, and
    // the helper builds the "unknown operation" error itself.
    bool known = plugin.call(op, std::move(payload), [promise](Reply r) { promise->set_value(std::move(r)); }, app);
    if (!known) return Reply::error("unknown operation");
    if (replied.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Reply::error("no reply");
    return replied.get();
  }

  // The TestApp is rooted at the fixture's temporary root. Its events list is shared with plug-in
  // threads and is read under app.mu.
  TestApp app{root.path()};
};

// The check reply hands out rid 1 as the handle of the offered release, and later operations pass
// that rid back.
TEST_F(UpdaterPluginTest, CheckThenDownloadAndInstallWithProgress) {
  std::string package = make_tar_gz(new_version_files());
  publish("1.1.0", package, {}, {}, "Arc snapping");
  auto plugin = make_updater_plugin(settings);
  EXPECT_EQ(plugin->name(), "updater");

  Reply check = call(*plugin, "check", Payload::json("{}"));
  ASSERT_EQ(check.kind, Reply::Kind::Json) << check.body;
  EXPECT_EQ(check.body, R"({"rid":1,"version":"1.1.0","currentVersion":"1.0.4","body":"Arc snapping"})");

  // Success is the JSON text null. Progress reaches the page only as events on the channel named
  // by onEvent, here u7.
  Reply done = call(*plugin, "download_and_install", Payload::json(R"({"rid":1,"onEvent":"u7"})"));
  ASSERT_EQ(done.kind, Reply::Kind::Json) << done.body;
  EXPECT_EQ(done.body, "null");
  EXPECT_EQ(read_file(program_dir() / "karv"), "new program");

  // The lock keeps a plug-in thread from appending events while they are read.
  std::lock_guard lock(app.mu);
  ASSERT_GE(app.events.size(), 3u);
  const std::string prefix = "karv://update-progress/u7 ";
  // The events must be Started with the full length first, Finished last, and only Progress in
  // between. The Progress chunkLength values must add up to the package size; for a 500-byte
  // package, chunks of 300 and 200 would pass.
  EXPECT_EQ(app.events.front(),
            prefix + R"({"event":"Started","data":{"contentLength":)" + std::to_string(package.size()) + "}}");
  EXPECT_EQ(app.events.back(), prefix + R"({"event":"Finished"})");
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < app.events.size(); ++i) {
    const auto& e = app.events[i];
    std::string head = prefix + R"({"event":"Progress","data":{"chunkLength":)";
    ASSERT_EQ(e.rfind(head, 0), 0u) << e;
    // stoull reads the digits right after the fixed head and stops at the closing brace.
    total += std::stoull(e.substr(head.size()));
  }
  EXPECT_EQ(total, package.size());
}

TEST_F(UpdaterPluginTest, SeparateDownloadThenInstall) {
  publish("1.1.0", make_tar_gz(new_version_files()));
  auto plugin = make_updater_plugin(settings);
  ASSERT_EQ(call(*plugin, "check", Payload::none()).kind, Reply::Kind::Json);
  // Installing before any download of rid 1 is refused. After the separate download the old
  // program stays in place until install runs.
  Reply early = call(*plugin, "install", Payload::json(R"({"rid":1})"));
  ASSERT_EQ(early.kind, Reply::Kind::Error);
  EXPECT_NE(early.body.find("has not been downloaded"), std::string::npos) << early.body;

  EXPECT_EQ(call(*plugin, "download", Payload::json(R"({"rid":1,"onEvent":"d"})")).body, "null");
  EXPECT_EQ(read_file(program_dir() / "karv"), "old program");
  EXPECT_EQ(call(*plugin, "install", Payload::json(R"({"rid":1})")).body, "null");
  EXPECT_EQ(read_file(program_dir() / "karv"), "new program");

  // Once installed, the same rid is refused for a further download, with an error that mentions a
  // restart.
  Reply again = call(*plugin, "download_and_install", Payload::json(R"({"rid":1,"onEvent":"d"})"));
  ASSERT_EQ(again.kind, Reply::Kind::Error);
  EXPECT_NE(again.body.find("restart"), std::string::npos) << again.body;
}

TEST_F(UpdaterPluginTest, StalledDownloadEndsAndFreesTheUpdater) {
  std::string package = make_tar_gz(new_version_files());
  publish("1.1.0", package);
  // One byte every 200 ms is 5 bytes a second, far below 64 bytes per 500 ms. The low-speed limit
  // therefore ends the download long before the 20 s deadline.
  server.serve("/pkg/karv.tar.gz", HttpsServer::Route::trickle(package, 1, 200));
  settings.fetch.low_speed_bytes = 64;
  settings.fetch.low_speed_window = std::chrono::milliseconds(500);
  settings.fetch.deadline = std::chrono::seconds(20);
  auto plugin = make_updater_plugin(settings);
  ASSERT_EQ(call(*plugin, "check", Payload::none()).kind, Reply::Kind::Json);

  Reply stalled = call(*plugin, "download_and_install", Payload::json(R"({"rid":1,"onEvent":"s"})"));
  ASSERT_EQ(stalled.kind, Reply::Kind::Error);
  EXPECT_NE(stalled.body.find("update download failed: the transfer from 127.0.0.1 is too slow"), std::string::npos)
      << stalled.body;
  // The failed download leaves nothing behind in the root: no staging folder and no partial
  // package.
  EXPECT_EQ(snapshot(root.path()), before);

  // No longer busy: the same update installs once the server behaves.
  server.serve("/pkg/karv.tar.gz", HttpsServer::Route::ok(package));
  // The same plug-in and rid succeed on the second try, so the stalled attempt did not leave the
  // updater busy.
  Reply done = call(*plugin, "download_and_install", Payload::json(R"({"rid":1,"onEvent":"s"})"));
  EXPECT_EQ(done.body, "null");
  EXPECT_EQ(read_file(program_dir() / "karv"), "new program");
}

TEST_F(UpdaterPluginTest, RefusalsReachThePageAsErrorTexts) {
  // Publishing the installed version makes check reply null, so no handle is handed out and rid 9
  // names no update.
  publish("1.0.4", make_tar_gz(new_version_files()));
  auto plugin = make_updater_plugin(settings);
  Reply none = call(*plugin, "check", Payload::none());
  EXPECT_EQ(none.kind, Reply::Kind::Json);
  EXPECT_EQ(none.body, "null");

  struct Case {
    const char *op, *args, *why;
  } cases[] = {
      {"download_and_install", R"({"rid":9,"onEvent":"a"})", "no update with handle 9"},
      {"download_and_install", R"({"onEvent":"a"})", "missing required key rid"},
      {"download_and_install", R"({"rid":1})", "missing required key onEvent"},
      {"download_and_install", R"({"rid":1,"onEvent":"a\");alert(1"})", "invalid progress channel id"},
  };
  // A missing key, an unknown handle, or an onEvent holding a quote and parentheses is each
  // refused as an error text rather than acted on.
  for (auto c : cases) {
    Reply r = call(*plugin, c.op, Payload::json(c.args));
    ASSERT_EQ(r.kind, Reply::Kind::Error) << c.args;
    EXPECT_NE(r.body.find(c.why), std::string::npos) << c.args << " -> " << r.body;
  }
  // This body comes from the helper, because call returned false for the name.
  EXPECT_EQ(call(*plugin, "self_destruct", Payload::none()).body, "unknown operation");

  // An unreachable endpoint: an error text, not a crash.
  settings.endpoint = "https://127.0.0.1:1/update-manifest.json";
  // Nothing answers on port 1 of the loopback here. The check must turn the refused connection
  // into an error reply.
  auto offline = make_updater_plugin(settings);
  Reply r = call(*offline, "check", Payload::none());
  ASSERT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_NE(r.body.find("update check failed"), std::string::npos) << r.body;
  // A failed check touches no files.
  EXPECT_EQ(snapshot(root.path()), before);
}

}  // namespace
}  // namespace karv::test
