// End-to-end tests of the start page in the real program (build/karv) under
// Xvfb with a window manager. The page is driven as a person drives it: keys,
// clicks, the native open and save dialogs, a drag from another window. What
// it did is read back from its diagnostic log in the keyed store, which
// records every host call the page makes and every picture it puts on screen.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e_support.h"
#include "test_support.h"
#include "window_manager.h"

namespace karv::e2e {
namespace {

namespace fs = std::filesystem;

// Where the page's controls sit, in CSS pixels of the window's client area.
// The layout is fixed and the typeface is embedded, so they do not move.
struct Point {
  int x, y;
};
constexpr Point kFileMenu{81, 20};
constexpr Point kLinework{381, 20};
constexpr Point kMenuCloseDocument{202, 88};
constexpr Point kMenuRenderCache{202, 127};
constexpr Point kMenuExportLog{202, 157};

struct LogEntry {
  std::string level, cat, msg, data;  // data: compact JSON text, "" when absent
};

// One program with its own data, runtime and cache folders.
class Karv {
 public:
  Karv() {
    for (const char* d : {"data", "run", "cache"}) fs::create_directories(dir_ / d);
    ::chmod((dir_ / "run").c_str(), 0700);
  }

  fs::path dir() const { return dir_.path(); }
  fs::path app_data() const { return dir_ / "data" / "com.karv.app"; }
  fs::path keyed(const std::string& key) const { return app_data() / "autosave" / key; }

  // Starts the program and waits for its window.
  void start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{(test::build_dir() / "karv").string()},
                                     environment_with({{"XDG_DATA_HOME", (dir_ / "data").string()},
                                                       {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                                       {"XDG_CACHE_HOME", (dir_ / "cache").string()}}));
    ASSERT_TRUE(child_->started());
    std::vector<unsigned long> ids;
    ASSERT_TRUE(eventually([&] { return (ids = windows_titled("KARV")).size() == 1; }, 30s)) << "no window main";
    win_ = ids[0];
    // The page is up once its first log entries reach the store.
    ASSERT_TRUE(wait_for("page started", 30s));
  }

  std::vector<LogEntry> log() const {
    std::vector<LogEntry> out;
    simdjson::padded_string text;
    if (simdjson::padded_string::load(keyed("diagnostic_log").string()).get(text)) return out;
    simdjson::dom::parser parser;
    simdjson::dom::array entries;
    if (parser.parse(text).get_array().get(entries)) return out;
    for (simdjson::dom::element e : entries) {
      LogEntry l;
      std::string_view s;
      if (!e["level"].get_string().get(s)) l.level = s;
      if (!e["cat"].get_string().get(s)) l.cat = s;
      if (!e["msg"].get_string().get(s)) l.msg = s;
      simdjson::dom::element data;
      if (!e["data"].get(data)) l.data = simdjson::minify(data);
      out.push_back(std::move(l));
    }
    return out;
  }

  // Waits until an entry's message starts with `msg` and its data holds
  // every one of `parts`. The page writes its log two seconds after activity.
  std::optional<LogEntry> wait_for(const std::string& msg, std::chrono::milliseconds timeout,
                                   const std::vector<std::string>& parts = {}) const {
    std::optional<LogEntry> found;
    eventually([&] {
      for (auto& e : log()) {
        if (e.msg.rfind(msg, 0) != 0) continue;
        bool all = true;
        for (auto& p : parts) all = all && e.data.find(p) != std::string::npos;
        if (all) {
          found = e;
          return true;
        }
      }
      return false;
    }, timeout);
    return found;
  }

  size_t count(const std::string& msg_part) const {
    size_t n = 0;
    for (auto& e : log()) n += e.msg.find(msg_part) != std::string::npos;
    return n;
  }

  void focus() { tool({"xdotool", "windowactivate", "--sync", std::to_string(win_)}); }

  void click(Point p) {
    focus();
    ASSERT_TRUE(tool({"xdotool", "mousemove", "--window", std::to_string(win_), std::to_string(p.x), std::to_string(p.y),
                      "click", "1"}));
  }

  void key(const std::string& keys) {
    focus();
    ASSERT_TRUE(tool({"xdotool", "key", keys}));
  }

  // Types `path` into the native file dialog titled `title` and accepts it.
  // `focus_keys` put the cursor in the dialog's path field first: ctrl+l
  // opens the location field of the open dialog (typing "/" alone pops up a
  // completion list that swallows Return), ctrl+a selects the save dialog's
  // suggested name.
  static void answer_dialog(const std::string& title, const std::string& path, const std::string& focus_keys) {
    std::vector<unsigned long> ids;
    ASSERT_TRUE(eventually([&] { return !(ids = windows_titled(title)).empty(); }, 20s)) << "no dialog " << title;
    ASSERT_TRUE(tool({"xdotool", "windowactivate", "--sync", std::to_string(ids[0])}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(tool({"xdotool", "key", focus_keys}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(tool({"xdotool", "type", "--delay", "15", path}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(tool({"xdotool", "key", "Return"}));
    ASSERT_TRUE(eventually([&] { return windows_titled(title).empty(); }, 10s)) << "dialog " << title << " stayed";
  }

  void open_with_dialog(const fs::path& pdf) {
    key("ctrl+o");
    answer_dialog("Open File", pdf.string(), "ctrl+l");
  }

  // A window-manager close: the page answers the close event and the
  // program ends.
  std::optional<int> close() {
    if (!close_window(win_)) return std::nullopt;
    return child_->wait_exit(30s);
  }

  unsigned long window() const { return win_; }

 private:
  test::TempDir dir_;
  std::unique_ptr<Child> child_;
  unsigned long win_ = 0;
};

void make_drawing(const fs::path& out, int pages) {
  ASSERT_TRUE(tool({KARV_NODE, KARV_SOURCE_DIR "/tests/page/e2e/make-drawing.js", out.string(), std::to_string(pages)}))
      << "could not write the test drawing";
}

// True while the host still answers `command` with the placeholder of a
// command that has not been built yet: the test is skipped then, not failed.
bool host_lacks(const std::string& command, const std::string& args) {
  test::TempDir home;
  Child cli({"sh", "-c", "\"$0\" \"$@\" 2>&1; exit 0", (test::build_dir() / "karv-cli").string(), command, args},
            environment_with({{"XDG_DATA_HOME", home.path().string()}}));
  std::string out;
  while (auto l = cli.line(30s)) out += *l;
  cli.wait_exit(30s);
  return out.find("not implemented yet") != std::string::npos;
}

#define SKIP_UNLESS_HOST_HAS(command, args) \
  if (host_lacks(command, args)) GTEST_SKIP() << command << " is not built yet"

// Parses the number after `key` in compact JSON text.
std::optional<double> number_after(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// ---- host rendering, prefetch, line work, render cache, closing ---------------

TEST(StartPage, HostDrawsPagesPrefetchesShowsLineWorkAndClearsCaches) {
  Karv k;
  const fs::path pdf = k.dir() / "Ground floor.pdf";
  make_drawing(pdf, 8);
  SKIP_UNLESS_HOST_HAS("probe_pdfium", "{}");
  SKIP_UNLESS_HOST_HAS("get_page_geometry", R"({"path":")" + pdf.string() + R"(","pageIndex":0})");
  k.start();
  ASSERT_TRUE(k.wait_for("PDFium available", 20s)) << "probe_pdfium did not report PDFium";

  k.open_with_dialog(pdf);
  const std::string quoted_path = "\"path\":\"" + pdf.string() + "\"";

  // The PNG of page 1 came from render_page and reached a canvas.
  auto render = k.wait_for("render_page ok", 30s, {quoted_path, "\"pageIndex\":0", "\"scale\":1.5", "\"rotation\":0"});
  ASSERT_TRUE(render);
  EXPECT_NE(render->data.find(" bytes\""), std::string::npos) << render->data;
  auto drawn = k.wait_for("page 1 drawn by PDFium", 20s);
  ASSERT_TRUE(drawn);
  // A3 landscape at 1.5: 1785 x 1262.
  EXPECT_EQ(number_after(drawn->data, "width"), 1785);
  EXPECT_EQ(number_after(drawn->data, "height"), 1262);
  EXPECT_EQ(k.count("drawn by PDF.js"), 0u);

  // The first pages two seconds after showing, and the read-ahead from page 1.
  EXPECT_TRUE(k.wait_for("prefetch_pages ok", 20s, {"\"pageIndices\":[0,1,2,3,4,5,6,7]", "\"rotation\":0"}));
  EXPECT_TRUE(k.wait_for("prefetch_pages ok", 20s, {"\"pageIndices\":[3,4,5]"}));

  // The line-work overlay asks the host for the page's geometry and draws it.
  k.click(kLinework);
  auto linework = k.wait_for("line work of page 1 drawn", 20s);
  ASSERT_TRUE(linework) << "no overlay";
  EXPECT_GT(number_after(linework->data, "segments").value_or(0), 20);

  // The File menu shows the render cache's size, which holds page 1 by now.
  k.click(kFileMenu);
  auto size = k.wait_for("get_render_cache_size ok", 20s);
  ASSERT_TRUE(size);
  EXPECT_GT(number_after(size->data, "reply").value_or(0), 0) << size->data;

  // Clearing asks first; Return confirms.
  k.click(kMenuRenderCache);
  std::this_thread::sleep_for(500ms);
  k.key("Return");
  EXPECT_TRUE(k.wait_for("clear_all_render_cache ok", 20s));
  EXPECT_TRUE(k.wait_for("Render cache cleared", 20s));

  // Closing the document closes the host's service for its path.
  k.key("Escape");
  k.click(kFileMenu);
  std::this_thread::sleep_for(300ms);
  k.click(kMenuCloseDocument);
  EXPECT_TRUE(k.wait_for("clear_render_cache ok", 20s, {quoted_path}));

  EXPECT_EQ(k.close(), std::optional<int>(0)) << "the page did not confirm the close";
  EXPECT_TRUE(k.wait_for("close requested", 1s));
}

// ---- a document that PDFium refuses ------------------------------------------------

TEST(StartPage, DroppedDocumentThatPdfiumRefusesIsDrawnByPdfjs) {
  Karv k;
  const fs::path clean = k.dir() / "clean.pdf";
  make_drawing(clean, 3);
  // Junk before the header: PDF.js finds its way in, PDFium calls it a
  // FormatError. On Linux the backslash is part of the file's name.
  const fs::path pdf = k.dir() / "Scanned SET\\1.PDF";
  const std::string json_path = "\"path\":\"" + k.dir().string() + "/Scanned SET\\\\1.PDF\"";
  test::write_file(pdf, std::string(2000, 'x') + test::read_file(clean));
  const fs::path other = k.dir() / "notes.txt";
  test::write_file(other, "not a drawing");
  SKIP_UNLESS_HOST_HAS("probe_pdfium", "{}");
  k.start();
  ASSERT_TRUE(k.wait_for("PDFium available", 20s));

  // Drag both files from another window; the first path ending in .pdf opens.
  Child source({(test::build_dir() / "e2e-drag-source").string(), other.string(), pdf.string()}, environment_with({}));
  std::vector<unsigned long> src;
  ASSERT_TRUE(eventually([&] { return !(src = windows_titled("karv-drag-source")).empty(); }, 20s));
  ASSERT_TRUE(drag_from_window(src[0]));

  EXPECT_TRUE(k.wait_for("read_file ok", 20s, {json_path}));
  auto hung = k.wait_for("host rendering stopped", 30s, {"FormatError"});
  ASSERT_TRUE(hung) << "the document did not switch to PDF.js";
  EXPECT_TRUE(k.wait_for("page 1 drawn by PDF.js", 30s));
  EXPECT_EQ(k.count("drawn by PDFium"), 0u);
  // The status bar names the document by the path's last part.
  EXPECT_TRUE(k.wait_for("document shown", 20s, {R"("name":"Scanned SET\\1.PDF")", json_path}));
  // A hung document is not prefetched.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(k.count("prefetch_pages"), 0u);

  EXPECT_EQ(k.close(), std::optional<int>(0));
}

// ---- start-up: cache tidy with the stored limit, the previous log, log export ---------

void age(const fs::path& p, std::chrono::hours by) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

TEST(StartPage, StartTidiesTheCacheByTheStoredLimitKeepsTheLastLogAndExportsIt) {
  Karv k;
  fs::create_directories(k.app_data() / "autosave");
  // 0.000001 GiB is 1074 bytes.
  test::write_file(k.keyed("renderCacheMaxGb"), "0.000001");
  const std::string last_run =
      R"([{"seq":1,"ts":"2025-01-01T00:00:00.000Z","level":"info","cat":"app","msg":"from the last run"}])";
  test::write_file(k.keyed("diagnostic_log"), last_run);
  const fs::path docdir = k.app_data() / "render_cache" / "_old_plan.pdf" / "1700000000";
  fs::create_directories(docdir);
  test::write_file(docdir / "p0_1500_r0.png", std::string(1000, 'a'));
  test::write_file(docdir / "p1_1500_r0.png", std::string(1000, 'b'));
  test::write_file(docdir / "p2_1500_r0.png", std::string(4000, 'c'));
  age(docdir / "p0_1500_r0.png", std::chrono::hours(24 * 40));
  age(docdir / "p1_1500_r0.png", std::chrono::hours(24 * 40));

  k.start();
  // Two files by age, then the newer one by size.
  auto tidy = k.wait_for("manage_render_cache ok", 20s, {"\"maxBytes\":1074", "\"deleted_files\":3", "\"freed_bytes\":6000"});
  EXPECT_TRUE(tidy) << "tidy did not run with the stored limit";
  EXPECT_TRUE(k.wait_for("Cache tidied — 3 old renders removed, 0.0 MB freed", 10s));
  EXPECT_EQ(test::read_file(k.keyed("diagnostic_log_previous")), last_run);

  const fs::path exported = k.dir() / "exported.log";
  k.click(kFileMenu);
  std::this_thread::sleep_for(300ms);
  k.click(kMenuExportLog);
  Karv::answer_dialog("Save File", exported.string(), "ctrl+a");
  ASSERT_TRUE(eventually([&] { return fs::exists(exported) && fs::file_size(exported) > 0; }, 20s));
  const std::string text = test::read_file(exported);
  EXPECT_EQ(text.rfind("KARV diagnostic log\n", 0), 0u);
  EXPECT_NE(text.find("[invoke] manage_render_cache ok"), std::string::npos);
  EXPECT_NE(text.find("== Previous run (1 entries) =="), std::string::npos);
  EXPECT_NE(text.find("INFO [app] from the last run"), std::string::npos);

  EXPECT_EQ(k.close(), std::optional<int>(0));
}

}  // namespace
}  // namespace karv::e2e
