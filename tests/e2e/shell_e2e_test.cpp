// End-to-end tests of the shell: the real build/karv and the test build
// karv-e2e-shell, under Xvfb with a window manager (openbox), each run with
// its own XDG folders so that no test touches the user's data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "e2e_support.h"
#include "test_support.h"
#include "window_manager.h"

namespace karv::e2e {
namespace {

std::string exe(const std::string& name) { return (test::build_dir() / name).string(); }

// One program's private world: data, runtime and cache folders.
struct World {
  test::TempDir dir;
  bool session_bus = true;

  World() {
    for (const char* d : {"data", "run", "cache"}) std::filesystem::create_directories(dir / d);
    ::chmod((dir / "run").c_str(), 0700);
  }
  std::vector<std::string> env(const std::string& scenario = "") const {
    std::map<std::string, std::string> changes{
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"KARV_E2E_SCENARIO", scenario},
    };
    // Without a session bus the platform's guard is blind; the lock file
    // must hold the line alone. An address with nobody behind it: with none
    // at all, GLib would start a bus of its own for the display.
    if (!session_bus) changes["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "run" / "no-bus").string();
    if (!session_bus) changes["AT_SPI_BUS_ADDRESS"] = "";
    return environment_with(changes);
  }
};

unsigned long wait_for_one_window() {
  std::vector<unsigned long> ids;
  eventually([&] { return (ids = windows_titled("KARV")).size() == 1; }, 30s);
  return ids.size() == 1 ? ids[0] : 0;
}

// ---- single instance and window-manager close on the product -------------

class SecondStart : public ::testing::TestWithParam<bool> {};

TEST_P(SecondStart, EndsAtOnceAndBringsTheFirstWindowToTheFront) {
  World world;
  world.session_bus = GetParam();
  Child first({exe("karv")}, world.env());
  ASSERT_TRUE(first.started());
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u) << "window main did not appear";
  ASSERT_TRUE(tool({"xdotool", "windowminimize", "--sync", std::to_string(win)}));

  // The second start carries a path: it must open nothing and end with 0.
  Child second({exe("karv"), "/tmp/some drawing.pdf"}, world.env());
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] { return active_window() == win; }, 10s)) << "the first window did not come to the front";
  EXPECT_EQ(windows_titled("KARV").size(), 1u);
  EXPECT_TRUE(first.alive());

  // The start page agrees to the close at once: a window-manager close ends
  // it. A request that comes before the page has subscribed is prevented
  // and lost, so the close is repeated until the page answers.
  std::optional<int> status;
  EXPECT_TRUE(eventually([&] { return close_window(win) && (status = first.wait_exit(1s)).has_value(); }, 30s));
  EXPECT_EQ(status, std::optional<int>(0));
}

TEST_P(SecondStart, FromARemovedFolderStillHandsOver) {
  World world;
  world.session_bus = GetParam();
  Child first({exe("karv")}, world.env());
  ASSERT_TRUE(first.started());
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u) << "window main did not appear";
  ASSERT_TRUE(tool({"xdotool", "windowminimize", "--sync", std::to_string(win)}));
  ASSERT_TRUE(eventually([&] { return active_window() != win; }, 10s)) << "only a hand-over brings it back";

  // The second start's working folder is removed before it runs; it is
  // given a relative path, which names nothing now, and an absolute one.
  const auto gone = world.dir / "gone";
  std::filesystem::create_directories(gone);
  Child second({"sh", "-c", "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\" 2>&1", "sh", gone.string(), exe("karv"),
                "plans/level 1.pdf", "/tmp/some drawing.pdf"},
               world.env());
  ASSERT_TRUE(second.started());
  std::vector<std::string> said;
  while (auto l = second.line(30s)) said.push_back(*l);
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << ::testing::PrintToString(said);
  EXPECT_FALSE(std::filesystem::exists(gone));
  if (!GetParam()) {
    // Our own hand-over says what it leaves out (GLib's, over the bus, says
    // nothing).
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string& l) {
      return l.ends_with("not handing over the relative path 'plans/level 1.pdf'");
    })) << ::testing::PrintToString(said);
  }
  EXPECT_TRUE(eventually([&] { return active_window() == win; }, 10s)) << "the first window did not come to the front";
  EXPECT_EQ(windows_titled("KARV").size(), 1u);
  EXPECT_TRUE(first.alive());
}

INSTANTIATE_TEST_SUITE_P(Bus, SecondStart, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithSessionBus" : "WithoutSessionBus"; });

// ---- the bridge, through the test page --------------------------------------

TEST(Bridge, PageReachesCommandsPluginsAndEventsAndForeignCallersAreRefused) {
  World world;
  Child shell({exe("karv-e2e-shell")}, world.env("bridge"));
  ASSERT_TRUE(shell.started());
  std::vector<std::string> seen;
  ASSERT_TRUE(shell.report_until("done", 90s, &seen)) << "the page did not finish; saw " << ::testing::PrintToString(seen);
  for (const char* name : {"json-round-trip", "raw-bytes-reply", "raw-bytes-call", "error-text",
                           "command-table-reached", "unknown-command", "plugin-op-not-granted", "updater-check",
                           "event-to-page", "foreign-origin-refused", "subframe-navigation-refused", "get-refused", "page-files",
                           "module-and-worker", "bridge-frozen"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::string("ok ") + name), seen.end()) << name;
  }
  for (const auto& s : seen) EXPECT_EQ(s.rfind("FAIL", 0), std::string::npos) << s;
}

// ---- the close handshake ------------------------------------------------------

TEST(CloseHandshake, WindowClosesOnlyAfterConfirmAndEachRequestIsAnEvent) {
  World world;
  Child shell({exe("karv-e2e-shell")}, world.env("close"));
  ASSERT_TRUE(shell.report_until("ready", 60s));
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);

  ASSERT_TRUE(close_window(win));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("close-requested 1 null"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shell.alive());
  EXPECT_EQ(windows_titled("KARV").size(), 1u) << "a prevented close must leave the window";

  ASSERT_TRUE(close_window(win));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("close-requested 2 null"));
  EXPECT_TRUE(shell.alive());
  EXPECT_EQ(windows_titled("KARV").size(), 1u);

  EXPECT_EQ(shell.report(20s), std::optional<std::string>("confirming"));
  EXPECT_EQ(shell.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(windows_titled("KARV").empty());
}

// ---- the web view's process ends -------------------------------------------------

// Sends SIGKILL to every web process of `shell`; how many there were.
int kill_web_processes(const Child& shell) {
  int n = 0;
  for (pid_t p : descendants_named(shell.pid(), "WebKitWebProces")) n += ::kill(p, SIGKILL) == 0;
  return n;
}

TEST(PageProcess, ProgramClosesAfterItsWebProcessIsKilled) {
  // The product: its page answers a close at once when nothing is unsaved.
  // Whether the close comes before the page is back or after, it must end.
  World world;
  Child karv({exe("karv")}, world.env());
  ASSERT_TRUE(karv.started());
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);
  std::this_thread::sleep_for(3s);  // the page's start-up
  ASSERT_GE(kill_web_processes(karv), 1);
  std::optional<int> status;
  EXPECT_TRUE(eventually([&] { return close_window(win) && (status = karv.wait_exit(1s)).has_value(); }, 15s))
      << "the window did not close after its web process was killed";
  EXPECT_EQ(status, std::optional<int>(0));
}

// Waits for a web process of `shell` that is not one of `old` and stops it
// (SIGSTOP), so that its page cannot run: at once, or once it has registered
// with the program (see wait_web_process_registered). 0 when none came.
pid_t stop_next_web_process(const Child& shell, const std::vector<pid_t>& old, bool registered = false) {
  pid_t next = 0;
  eventually(
      [&] {
        for (pid_t p : descendants_named(shell.pid(), "WebKitWebProces"))
          if (std::find(old.begin(), old.end(), p) == old.end()) next = p;
        return next != 0;
      },
      20s);
  if (next == 0 || (registered && !wait_web_process_registered(next, 20s))) return 0;
  return ::kill(next, SIGSTOP) == 0 ? next : 0;
}

TEST(PageProcess, WindowClosesWhileNoPageIsAlive) {
  World world;
  Child shell({exe("karv-e2e-shell")}, world.env("hold"));
  ASSERT_TRUE(shell.report_until("ready", 60s));
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);

  // The web process is killed, and the one started for the page's reload is
  // stopped at once, before its page can run: the window now has no page.
  const auto old = descendants_named(shell.pid(), "WebKitWebProces");
  ASSERT_EQ(old.size(), 1u);
  ASSERT_EQ(::kill(old[0], SIGKILL), 0);
  const pid_t next = stop_next_web_process(shell, old);
  ASSERT_GT(next, 0);

  // One close through the window manager ends the program.
  ASSERT_TRUE(close_window(win));
  EXPECT_EQ(shell.wait_exit(10s), std::optional<int>(0)) << "the window did not close without a page";
  ::kill(next, SIGKILL);
}

TEST(PageProcess, CloseAskedOfThePageThatThenEndsClosesTheWindow) {
  // The page is asked, holds the window (as while its user decides), and
  // its process ends before it answers: nothing is left that could object.
  World world;
  Child shell({exe("karv-e2e-shell")}, world.env("hold"));
  ASSERT_TRUE(shell.report_until("ready", 60s));
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);
  ASSERT_TRUE(close_window(win));
  ASSERT_EQ(shell.report(20s), std::optional<std::string>("close-requested 1"));
  ASSERT_EQ(kill_web_processes(shell), 1);
  EXPECT_EQ(shell.wait_exit(15s), std::optional<int>(0)) << "the close was lost with the page";
  EXPECT_FALSE(shell.report(1s).has_value()) << "the page was loaded again";
}

TEST(PageProcess, ProductClosesWhenItsWebProcessIsKilledRightAfterACloseRequest) {
  World world;
  Child karv({exe("karv")}, world.env());
  ASSERT_TRUE(karv.started());
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);
  std::this_thread::sleep_for(3s);  // the page's start-up
  // The page agrees to a close at once; held stopped, it is asked and
  // cannot answer before it is killed.
  const auto web = descendants_named(karv.pid(), "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(::kill(web[0], SIGSTOP), 0);
  ASSERT_TRUE(close_window(win));
  std::this_thread::sleep_for(500ms);  // the request reaches the program
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  EXPECT_EQ(karv.wait_exit(15s), std::optional<int>(0)) << "a second close was needed";
}

TEST(PageProcess, PageComesBackWhenItsReplacementEndsBeforeItsPageLoaded) {
  World world;
  Child shell({exe("karv-e2e-shell")}, world.env("close"));
  ASSERT_TRUE(shell.report_until("ready", 60s));
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);

  // The page's process is killed, and so is its replacement before its page
  // ran: it is stopped as soon as it has registered with the program and
  // killed 0.2 s later.
  const auto old = descendants_named(shell.pid(), "WebKitWebProces");
  ASSERT_EQ(old.size(), 1u);
  ASSERT_EQ(::kill(old[0], SIGKILL), 0);
  const pid_t next = stop_next_web_process(shell, old, /*registered=*/true);
  ASSERT_GT(next, 0) << "no process was started for the page";
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(next, SIGKILL), 0);

  // The page comes back and holds the window until it agrees.
  std::vector<std::string> seen;
  ASSERT_TRUE(shell.report_until("ready", 30s, &seen))
      << "the window kept the old page's picture; saw " << ::testing::PrintToString(seen);
  ASSERT_TRUE(close_window(win));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("close-requested 1 null"));
  ASSERT_TRUE(close_window(win));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("close-requested 2 null"));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("confirming"));
  EXPECT_EQ(shell.wait_exit(30s), std::optional<int>(0));
}

// The next line of `shell` (standard output and error) that contains one of
// `wanted`; nothing once `timeout` has passed.
std::optional<std::string> line_with(Child& shell, const std::vector<std::string>& wanted,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto l = shell.line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!l) return std::nullopt;
    for (const auto& w : wanted)
      if (l->find(w) != std::string::npos) return l;
  }
  return std::nullopt;
}

TEST(PageProcess, PageThatEndsAtEveryLoadIsGivenUpForAPlainPageAndTheWindowCloses) {
  World world;
  Child shell({exe("karv-e2e-shell")}, world.env("close"), /*with_stderr=*/true);
  ASSERT_TRUE(line_with(shell, {"E2E ready"}, 60s));
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);

  // Every page is killed as soon as it is ready, until the shell gives up.
  // The wait for the next page is longer than the shell's longest pause.
  int loads = 1;
  std::optional<std::string> l;
  for (;;) {
    ASSERT_EQ(kill_web_processes(shell), 1);
    l = line_with(shell, {"E2E ready", "not loading it again"}, 30s);
    ASSERT_TRUE(l.has_value()) << "neither a page nor the end of reloads after " << loads << " loads";
    if (l->find("not loading it again") != std::string::npos) break;
    ++loads;
    ASSERT_LT(loads, 12) << "the page is loaded again without end";
  }
  std::printf("loads: %d; %s\n", loads, l->c_str());
  EXPECT_GE(loads, 3) << "gave up too soon";

  // The plain page shows, in a web process of its own that stays; our page
  // does not come back.
  EXPECT_TRUE(eventually([&] { return descendants_named(shell.pid(), "WebKitWebProces").size() == 1; }, 10s))
      << "no page at all: the window shows a frozen picture";
  EXPECT_FALSE(line_with(shell, {"E2E "}, 2s).has_value()) << "the page was loaded again";
  EXPECT_EQ(descendants_named(shell.pid(), "WebKitWebProces").size(), 1u);

  // No page can object: one close ends the program.
  ASSERT_TRUE(close_window(win));
  EXPECT_EQ(shell.wait_exit(10s), std::optional<int>(0));
}

TEST(PageProcess, PageComesBackAfterItsProcessEndsAndTheHandshakeResumes) {
  World world;
  Child shell({exe("karv-e2e-shell")}, world.env("close"));
  ASSERT_TRUE(shell.report_until("ready", 60s));
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);

  ASSERT_TRUE(eventually([&] { return kill_web_processes(shell) > 0; }, 10s));
  // The page starts again as after a launch and reaches the host.
  std::vector<std::string> seen;
  ASSERT_TRUE(shell.report_until("ready", 60s, &seen)) << "the page did not come back; saw "
                                                       << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"first-script", "loaded close", "ready"}));

  // The reloaded page is asked again and holds the window until it agrees.
  ASSERT_TRUE(close_window(win));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("close-requested 1 null"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shell.alive());
  EXPECT_EQ(windows_titled("KARV").size(), 1u);
  ASSERT_TRUE(close_window(win));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("close-requested 2 null"));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("confirming"));
  EXPECT_EQ(shell.wait_exit(30s), std::optional<int>(0));
}

// ---- no browser navigation ----------------------------------------------------------

// Every report up to the first that starts with `prefix`, that one included.
std::vector<std::string> reports_until(Child& shell, const std::string& prefix) {
  std::vector<std::string> seen;
  while (auto r = shell.report(20s)) {
    seen.push_back(*r);
    if (r->rfind(prefix, 0) == 0) break;
  }
  return seen;
}

// How many shown top-level windows (the main one, menus) have WM_CLASS `cls`.
std::size_t shown_windows_of(const std::string& cls) {
  auto out = tool({"xdotool", "search", "--onlyvisible", "--class", cls});
  return out ? static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n')) : 0;
}

TEST(Navigation, ReloadKeysAndTheContextMenuLeaveThePageAlone) {
  World world;
  Child shell({exe("karv-e2e-shell")}, world.env("keys"));
  ASSERT_TRUE(shell.report_until("ready", 60s));
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);
  const std::string w = std::to_string(win);
  ASSERT_TRUE(tool({"xdotool", "windowactivate", "--sync", w}));
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--window", w, "800", "600", "click", "1"}));

  // Each key reaches the page, and the page stays: a reload would report
  // "first-script" before the key.
  const std::pair<const char*, const char*> reload_keys[] = {
      {"F5", "key F5"},
      {"ctrl+r", "key ctrl+r"},
      {"ctrl+shift+r", "key ctrl+shift+R"},
      {"ctrl+F5", "key ctrl+F5"},
  };
  for (const auto& [key, seen] : reload_keys) {
    ASSERT_TRUE(tool({"xdotool", "key", key}));
    EXPECT_EQ(shell.report(20s), std::optional<std::string>(seen)) << key;
  }

  // Off the field the default menu holds only navigation, so none opens:
  // R (Reload's mnemonic) goes to the page, which is still the same one
  // when the probe F2 reports its untouched field.
  ASSERT_EQ(shown_windows_of("karv-e2e-shell"), 1u);
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--window", w, "800", "600", "click", "3"}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(shown_windows_of("karv-e2e-shell"), 1u) << "a context menu opened";
  ASSERT_TRUE(tool({"xdotool", "key", "r"}));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(tool({"xdotool", "key", "Escape", "F2"}));
  EXPECT_EQ(reports_until(shell, "field "), (std::vector<std::string>{"key r", "field one two 0-0"}))
      << "\"first-script\": the page was reloaded";

  // A text field keeps its editing entries: Select All (mnemonic A).
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--window", w, "1500", "30", "click", "1", "click", "3"}));
  ASSERT_TRUE(eventually([] { return shown_windows_of("karv-e2e-shell") == 2; }, 10s)) << "no menu in the field";
  ASSERT_TRUE(tool({"xdotool", "key", "a"}));
  ASSERT_TRUE(eventually([] { return shown_windows_of("karv-e2e-shell") == 1; }, 10s));
  ASSERT_TRUE(tool({"xdotool", "key", "F2"}));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("field one two 0-7")) << "Select All did not select";
}

// ---- the hand-over socket ------------------------------------------------------------

TEST(HandOver, StalledCallersDoNotHoldUpTheWindow) {
  World world;
  Child shell({exe("karv-e2e-shell")}, world.env("heartbeat"));
  ASSERT_TRUE(shell.report_until("ready", 60s));
  ASSERT_TRUE(shell.report_until("beat 3", 20s));

  // Twenty callers connect and say nothing, then one more every half second.
  const auto sock = world.dir / "run" / "com.karv.app.sock";
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::thread callers([&] {
    std::vector<int> fds;
    const auto start = Clock::now();
    while (!stop.load()) {
      const auto due = 20 + (Clock::now() - start) / 500ms;
      while (static_cast<long>(fds.size()) < due) {
        const int fd = connect_now(sock);
        if (fd < 0) break;  // the queue is full: again on the next round
        fds.push_back(fd);
      }
      connected = static_cast<int>(fds.size());
      std::this_thread::sleep_for(20ms);
    }
    for (int fd : fds) ::close(fd);
  });

  // The page's round trips go on meanwhile.
  const auto until = Clock::now() + 6s;
  auto last = Clock::now();
  Clock::duration longest{};
  int beats = 0;
  while (Clock::now() < until) {
    auto r = shell.report(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    const auto now = Clock::now();
    if (!r) break;
    if (r->rfind("beat ", 0) != 0) continue;
    longest = std::max(longest, now - last);
    last = now;
    ++beats;
  }
  longest = std::max(longest, Clock::now() - last);
  stop = true;
  callers.join();
  std::printf("callers: %d, beats: %d, longest gap: %lld ms\n", connected.load(), beats,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  EXPECT_GE(connected.load(), 20);
  // 30 beats are due in 6 s; a main loop that waits on callers shows gaps of
  // seconds.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 3000);
  EXPECT_GE(beats, 5);
  EXPECT_TRUE(shell.alive());
}

// ---- file drop ------------------------------------------------------------------

TEST(FileDrop, DroppedFilesReachThePageWithTheirFullPaths) {
  World world;
  const auto pdf = world.dir / "Level 1 – Grundriss.PDF";
  const auto other = world.dir / "notes.txt";
  test::write_file(pdf, "%PDF-1.4\n");
  test::write_file(other, "x");
  Child shell({exe("karv-e2e-shell")}, world.env("drop"));
  ASSERT_TRUE(shell.report_until("ready", 60s));
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);

  Child source({exe("e2e-drag-source"), pdf.string(), other.string()}, world.env());
  std::vector<unsigned long> src;
  ASSERT_TRUE(eventually([&] { return !(src = windows_titled("karv-drag-source")).empty(); }, 20s));
  ASSERT_TRUE(drag_from_window(src[0]));

  std::string want = "drop {\"paths\":[\"" + pdf.string() + "\",\"" + other.string() + "\"]}";
  EXPECT_EQ(shell.report(20s), std::optional<std::string>(want));
}

// ---- dialogs ----------------------------------------------------------------------

class Dialogs : public ::testing::TestWithParam<bool> {};

unsigned long wait_for_window(const std::string& title) {
  std::vector<unsigned long> ids;
  eventually([&] { return !(ids = windows_titled(title)).empty(); }, 30s);
  return ids.empty() ? 0 : ids[0];
}

bool keys(unsigned long win, const std::vector<std::string>& what) {
  if (!tool({"xdotool", "windowactivate", "--sync", std::to_string(win)})) return false;
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), what.begin(), what.end());
  return tool(argv).has_value();
}

TEST_P(Dialogs, OpenAndSaveAnswerThePathOrNull) {
  World world;
  const auto pdf = world.dir / "Plan A.pdf";
  test::write_file(pdf, "%PDF-1.4\n");
  auto env = world.env("dialog");
  // Forced onto a portal that is not there, the shell must fall back to
  // GTK's own dialog rather than answer a cancel.
  if (GetParam()) env.push_back("GTK_USE_PORTAL=1");
  Child shell({exe("karv-e2e-shell")}, env);
  ASSERT_TRUE(shell.report_until("loaded dialog", 60s));

  unsigned long d = wait_for_window("Open File");
  ASSERT_NE(d, 0u) << "no open dialog";
  ASSERT_TRUE(keys(d, {"key", "Escape"}));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("open null"));

  d = wait_for_window("Open File");
  ASSERT_NE(d, 0u);
  ASSERT_TRUE(keys(d, {"key", "ctrl+l"}));
  ASSERT_TRUE(keys(d, {"type", "--delay", "10", pdf.string()}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(keys(d, {"key", "Return"}));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("open \"" + pdf.string() + "\""));

  d = wait_for_window("Save File");
  ASSERT_NE(d, 0u) << "no save dialog";
  ASSERT_TRUE(keys(d, {"key", "Return"}));
  auto saved = shell.report(20s);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->starts_with("save \"/")) << *saved;
  EXPECT_TRUE(saved->ends_with("/Level 1_schedule.pdf\"")) << *saved;
}

INSTANTIATE_TEST_SUITE_P(Portal, Dialogs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PortalForcedButMissing" : "Default"; });

// ---- the opener -------------------------------------------------------------------

TEST(Opener, LinksForANewWindowGoToTheSystemAndNothingElseLeavesThePage) {
  World world;
  // A stand-in for the system's browser: the default https handler of this
  // world writes each address it is given to a file.
  const auto opened = world.dir / "opened.txt";
  const auto handler = world.dir / "handler.sh";
  test::write_file(handler, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  ::chmod(handler.c_str(), 0755);
  std::filesystem::create_directories(world.dir / "data" / "applications");
  std::filesystem::create_directories(world.dir / "config");
  test::write_file(world.dir / "data" / "applications" / "karv-test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + handler.string() +
                       " %u\nMimeType=x-scheme-handler/https;\n");
  test::write_file(world.dir / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=karv-test-browser.desktop\n");
  auto env = world.env("opener");
  env.push_back("XDG_CONFIG_HOME=" + (world.dir / "config").string());
  Child shell({exe("karv-e2e-shell")}, env);
  ASSERT_TRUE(shell.report_until("ready", 60s));
  const unsigned long win = wait_for_one_window();
  ASSERT_NE(win, 0u);
  const std::string w = std::to_string(win);
  const std::string page = "karv://localhost/index.html";

  // target="_blank": to the system, the page stays.
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--window", w, "300", "400", "click", "1"}));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("clicked 1 " + page));
  // A plain link clicked with Ctrl: to the system as well.
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--window", w, "1200", "400", "keydown", "ctrl", "click", "1", "keyup", "ctrl"}));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("clicked 2 " + page));
  // A plain click: the navigation away is refused and nothing is opened.
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--window", w, "1200", "400", "click", "1"}));
  EXPECT_EQ(shell.report(20s), std::optional<std::string>("clicked 3 " + page));

  std::string got;
  eventually([&] { return (got = test::read_file(opened)).find("plain") != std::string::npos; }, 10s);
  std::this_thread::sleep_for(500ms);
  got = test::read_file(opened);
  EXPECT_EQ(got, "https://example.invalid/blank-target\nhttps://example.invalid/plain\n");
  EXPECT_EQ(windows_titled("KARV").size(), 1u);
}

// ---- the web view's data ----------------------------------------------------------

TEST(WebData, LocalStorageOutlivesTheProcess) {
  World world;
  for (const char* expected : {"storage null", "storage kept"}) {
    Child shell({exe("karv-e2e-shell")}, world.env("storage"));
    std::vector<std::string> seen;
    EXPECT_TRUE(shell.report_until(expected, 60s, &seen)) << ::testing::PrintToString(seen);
    const unsigned long win = wait_for_one_window();
    ASSERT_NE(win, 0u);
    ASSERT_TRUE(close_window(win));
    ASSERT_EQ(shell.wait_exit(30s), std::optional<int>(0));
  }
  EXPECT_TRUE(std::filesystem::exists(world.dir / "data" / "KARV"));
}

}  // namespace
}  // namespace karv::e2e
