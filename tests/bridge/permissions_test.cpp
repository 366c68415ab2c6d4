// Window main's plug-in grants and the routing of calls by name.
#include "bridge/permissions.h"

#include <gtest/gtest.h>

#include <future>

#include "bridge/bridge.h"
#include "bridge/core_plugins.h"
#include "test_support.h"

namespace karv {
namespace {

// True only when the name parses as a plug-in call and window main's grants hold it; a name that
// fails to parse counts as refused too.
bool allowed(std::string_view name) {
  auto call = parse_plugin_call(name);
  return call && Permissions::main_window().allows(*call);
}

TEST(Permissions, MainWindowHasExactlyTheGrantsThePageNeeds) {
  // Everything the page needs: subscribing to events, the open and save dialogs, and the four
  // updater operations.
  for (const char* ok : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open", "plugin:dialog|save",
                         "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                         "plugin:updater|download_and_install"})
    EXPECT_TRUE(allowed(ok)) << ok;
  // Ungranted plug-ins and operations, an operation differing only in case, and malformed names
  // (no operation, an empty plug-in or operation, extra or doubled separators) must all be
  // refused.
  for (const char* no : {"plugin:fs|read_file", "plugin:fs|write_file", "plugin:dialog|message", "plugin:dialog|ask",
                         "plugin:opener|open_url", "plugin:event|emit", "plugin:updater|Check", "plugin:event",
                         "plugin:|listen", "plugin:event|", "plugin:event|listen|x", "plugin:event||listen",
                         "plugin:e|vent|listen"})
    EXPECT_FALSE(allowed(no)) << no;
  // Without the exact lower-case "plugin:" prefix a name is no plug-in call at all.
  EXPECT_FALSE(parse_plugin_call("render_page").has_value());
  EXPECT_FALSE(parse_plugin_call("Plugin:event|listen").has_value());
}

// A plug-in that records what reaches it.
struct Recorder : Plugin {
  std::vector<std::string>* calls;
  explicit Recorder(std::vector<std::string>* c) : calls(c) {}
  std::string_view name() const override { return "dialog"; }
  // Named "dialog", so it stands in for the dialog plug-in: "ask" is declined, and any other
  // operation is recorded and answered with the JSON string "chosen".
  bool call(std::string_view op, Payload, ReplyFn reply, AppHandle&) override {
    if (op == "ask") return false;
    calls->emplace_back(op);
    reply(Reply::json("\"chosen\""));
    return true;
  }
};

// A bridge with the recorder, the event and fs plug-ins, and a command handler that takes only
// "probe_pdfium"; the two vectors show what reached each side.
struct Routed {
  test::TestApp app{""};
  Bridge bridge{app};
  std::vector<std::string> plugin_calls, command_calls;

  Routed() {
    bridge.add_plugin(std::make_unique<Recorder>(&plugin_calls));
    bridge.add_plugin(make_event_plugin());
    bridge.add_plugin(make_fs_plugin());
    bridge.set_invoke_handler([this](std::string_view name, Payload, ReplyFn reply) {
      if (name != "probe_pdfium") return false;
      command_calls.emplace_back(name);
      reply(Reply::json("true"));
      return true;
    });
  }
  // An empty json means no payload. The reply must arrive exactly once before dispatch returns,
  // since the count is checked right after; otherwise the "no reply" error is returned.
  Reply call(std::string_view name, std::string json = "") {
    Reply got = Reply::error("no reply");
    int replies = 0;
    bridge.dispatch(name, json.empty() ? Payload::none() : Payload::json(json), [&](Reply r) {
      got = std::move(r);
      ++replies;
    });
    EXPECT_EQ(replies, 1) << name;
    return got;
  }
};

TEST(Bridge, RoutesByNameAndRefusesWhatIsNotGranted) {
  Routed r;
  EXPECT_EQ(r.call("plugin:dialog|open", "{}").body, "\"chosen\"");
  EXPECT_EQ(r.call("probe_pdfium").body, "true");

  // Refused before the plug-in sees it, although the plug-in has the operation.
  Reply refused = r.call("plugin:dialog|message");
  EXPECT_EQ(refused.kind, Reply::Kind::Error);
  EXPECT_EQ(refused.body, "plugin:dialog|message not allowed on window main");
  // The fs plug-in is added, yet its read is refused: the grant check comes before the plug-in is
  // looked up.
  EXPECT_EQ(r.call("plugin:fs|read_file", R"({"path":"/etc/passwd"})").body,
            "plugin:fs|read_file not allowed on window main");
  // Only "open" reached the recorder, so the refused "message" never got to it.
  EXPECT_EQ(r.plugin_calls, std::vector<std::string>{"open"});

  // The handler declines the differently cased name, and the bridge answers "not found".
  EXPECT_EQ(r.call("Probe_pdfium").body, "command Probe_pdfium not found");
  EXPECT_EQ(r.command_calls, std::vector<std::string>{"probe_pdfium"});
}

// The updater operation is granted, but no updater plug-in is added, so the call passes the grant
// check and fails as not found.
TEST(Bridge, GrantedOperationOfAMissingPluginIsNotFound) {
  test::TestApp app{""};
  Bridge bridge{app};
  Reply got;
  bridge.dispatch("plugin:updater|check", Payload::none(), [&](Reply r) { got = std::move(r); });
  EXPECT_EQ(got.kind, Reply::Kind::Error);
  EXPECT_EQ(got.body, "command plugin:updater|check not found");
}

// Each listen answers a different id, and unlisten with that id answers null. A missing or empty
// event, or an unlisten without an eventId, is an error.
TEST(EventPlugin, ListenAnswersFreshIdsAndChecksItsArguments) {
  Routed r;
  const Reply a = r.call("plugin:event|listen", R"({"event":"karv-close-requested"})");
  const Reply b = r.call("plugin:event|listen", R"({"event":"karv://drag-drop"})");
  ASSERT_EQ(a.kind, Reply::Kind::Json);
  EXPECT_NE(a.body, b.body);
  EXPECT_EQ(r.call("plugin:event|unlisten", R"({"event":"karv://drag-drop","eventId":)" + b.body + "}").body, "null");
  EXPECT_EQ(r.call("plugin:event|listen", "{}").kind, Reply::Kind::Error);
  EXPECT_EQ(r.call("plugin:event|listen", R"({"event":""})").kind, Reply::Kind::Error);
  EXPECT_EQ(r.call("plugin:event|unlisten", R"({"event":"x"})").kind, Reply::Kind::Error);
}


}  // namespace
}  // namespace karv
