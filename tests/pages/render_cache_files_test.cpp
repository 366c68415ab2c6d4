// The render cache on disk: directory and file names, listing, pruning to
// the newest other scale, writes that readers never see half done, and hits
// that are whole PNG files reached without links or pipes.
#include "pages/render_cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/unique_fd.h"
#include "pages/render_page_png.h"
#include "test_support.h"

namespace karv::pages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
const std::string kIend("\0\0\0\0IEND\xae\x42\x60\x82", 12);

// What the cache takes for a whole PNG: the signature, `body`, the IEND chunk.
std::string framed_png(const std::string& body) { return kSignature + body + kIend; }

// Runs `f` on a thread of its own. When it is still blocked in a FIFO's open
// after a generous wait, opens both ends of `fifo` so that it can finish, and
// answers false.
bool finishes_without_blocking(const std::function<void()>& f, const fs::path& fifo) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(30s) == std::future_status::ready) return true;
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  writer.close();  // a reader let go now reads the end of the file
  done.wait();
  return false;
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(RenderCacheFiles, Names) {
  // The readable part, then a hash of the exact path.
  EXPECT_TRUE(document_dir_name("C:\\Drawings\\Level 1.pdf").starts_with("C__Drawings_Level_1.pdf-"));
  EXPECT_TRUE(document_dir_name("/home/u/a b:c.pdf").starts_with("_home_u_a_b_c.pdf-"));
  EXPECT_EQ(document_dir_name("/home/u/a b:c.pdf"), document_dir_name("/home/u/a b:c.pdf"));
  EXPECT_EQ(cache_file_path("/c/d", 1700000000, 0, 1.5f, 270), fs::path("/c/d/1700000000/p0_1500_r270.png"));
  EXPECT_EQ(cache_file_path("/c/d", 0, 12, 1.5005f, -90), fs::path("/c/d/0/p12_1501_r-90.png"));
}

// Paths that map to the same readable text, or that differ only where a long
// path's readable part was cut, still get folders of their own; every name
// fits the file system's limit of 255 bytes.
TEST(RenderCacheFiles, FolderNamesAreOneToOneWithThePathAndFitTheNameLimit) {
  const std::string deep = "/projects/" + std::string(300, 'd') + "/sheets/";
  struct Pair {
    std::string a, b;
  };
  const Pair pairs[] = {
      {"/p/x y.pdf", "/p/x_y.pdf"},
      {"/a b/c.pdf", "/a_b/c.pdf"},
      {"C:/d/a.pdf", "C:\\d\\a.pdf"},
      {"/p/a:b.pdf", "/p/a\\b.pdf"},
      {std::string("/p/a\0b.pdf", 10), std::string("/p/a\0c.pdf", 10)},
      {"/one" + deep + "Level 1.pdf", "/two" + deep + "Level 1.pdf"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.a + " | " + p.b);
    EXPECT_NE(document_dir_name(p.a), document_dir_name(p.b));
  }

  std::string long_utf8 = "/p/";
  for (int i = 0; i < 300; ++i) long_utf8 += "\xc3\xa9";  // é
  for (const std::string& path : {deep + "Level 1.pdf", std::string(4000, 'x'), long_utf8, "/" + long_utf8,
                                  std::string("/p/nul\0.pdf", 11)}) {
    const std::string name = document_dir_name(path);
    SCOPED_TRACE(name.substr(0, 60));
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_EQ(name.find('/'), std::string::npos);
    // A cut readable part begins on a whole character (one of the two paths
    // of two-byte characters is cut inside one).
    EXPECT_NE(static_cast<unsigned char>(name[0]) & 0xc0, 0x80);
  }
  // The end of the path, where its file name is, stays readable.
  EXPECT_NE(document_dir_name(deep + "Level 1.pdf").find("_sheets_Level_1.pdf-"), std::string::npos);

  // The folder can be made, so a deep project folder still gets a disk cache.
  test::TempDir dir;
  const fs::path file = cache_file_path(dir / document_dir_name(deep + "Level 1.pdf"), 7, 0, 1.5f, 0);
  const std::string png = framed_png("deep");
  store_cache_file(file, 0, 0, png);
  std::string got;
  ASSERT_TRUE(read_cache_file(file, got));
  EXPECT_EQ(got, png);
}

TEST(RenderCacheFiles, ScanMatchesPrefixSuffixAndSkipsTheExcluded) {
  test::TempDir dir;
  for (const char* n : {"p1_1500_r0.png", "p1_2000_r0.png", "p11_1500_r0.png", "p1_1500_r90.png",
                        "p1_1500_r0.tmp", "p1_3000_r0.png"})
    test::write_file(dir / n, "x");
  fs::create_directory(dir / "p1_9_r0.png");  // members of any kind count
  auto recs = scan_cache_dir(dir.path(), "p1_", "_r0.png", "p1_3000_r0.png");
  std::set<std::string> got;
  for (auto& r : recs) got.insert(r.path.filename().string());
  EXPECT_EQ(got, (std::set<std::string>{"p1_1500_r0.png", "p1_2000_r0.png", "p1_9_r0.png"}));
  EXPECT_TRUE(scan_cache_dir(dir / "absent", "p", ".png", "").empty());
}

TEST(RenderCacheFiles, StoringKeepsTheNewestOtherScaleOnly) {
  test::TempDir dir;
  const fs::path d = dir / "doc" / "42";
  // 1500, then 2000, then 2500 of page 0 at rotation 0; rotation -90 and 270
  // are other files that pruning for rotation 0 never touches.
  store_cache_file(d / "p0_1500_r-90.png", 0, -90, framed_png("m"));
  store_cache_file(d / "p0_1500_r270.png", 0, 270, framed_png("t"));
  store_cache_file(d / "p0_1500_r0.png", 0, 0, framed_png("a"));
  store_cache_file(d / "p0_2000_r0.png", 0, 0, framed_png("b"));
  EXPECT_EQ(names(d), (std::set<std::string>{"p0_1500_r-90.png", "p0_1500_r270.png", "p0_1500_r0.png",
                                            "p0_2000_r0.png"}));
  store_cache_file(d / "p0_2500_r0.png", 0, 0, framed_png("c"));
  EXPECT_EQ(names(d), (std::set<std::string>{"p0_1500_r-90.png", "p0_1500_r270.png", "p0_2000_r0.png",
                                            "p0_2500_r0.png"}));
  std::string bytes;
  ASSERT_TRUE(read_cache_file(d / "p0_2500_r0.png", bytes));
  EXPECT_EQ(bytes, framed_png("c"));
  EXPECT_FALSE(read_cache_file(d / "p0_1500_r0.png", bytes));
  EXPECT_FALSE(read_cache_file(d, bytes));  // a directory is no cache file
}

TEST(RenderCacheFiles, ReadersNeverSeeAPartialFile) {
  test::TempDir dir;
  const fs::path p = dir / "0" / "p0_1500_r0.png";
  const std::string a = framed_png(std::string(3 << 20, 'a')), b = framed_png(std::string(2 << 20, 'b'));
  store_cache_file(p, 0, 0, a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) store_cache_file(p, 0, 0, i % 2 ? a : b);
    stop = true;
  });
  int reads = 0;
  do {
    std::string got;
    if (!read_cache_file(p, got)) continue;
    ++reads;
    ASSERT_TRUE(got == a || got == b) << "partial read of " << got.size() << " bytes";
  } while (!stop);
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(names(p.parent_path()), std::set<std::string>{"p0_1500_r0.png"});  // no .tmp left behind
}

// Only a regular file, reached without a link, that begins with the PNG
// signature and ends with the IEND chunk is a hit. A regular file that is
// not whole (a write cut short by a power loss) is removed; anything else is
// left for the next store to replace.
TEST(RenderCacheFiles, AHitIsAWholePngInARegularFile) {
  test::TempDir dir;
  const std::string whole = framed_png(std::string(100, 'w'));
  const fs::path outside = dir / "outside.png";
  test::write_file(outside, whole);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool hit;
    bool removed;
  };
  const Case cases[] = {
      {"a whole PNG", [&](const fs::path& p) { test::write_file(p, whole); }, true, false},
      {"an empty file", [&](const fs::path& p) { test::write_file(p, ""); }, false, true},
      {"a PNG cut short", [&](const fs::path& p) { test::write_file(p, whole.substr(0, whole.size() - 1)); }, false,
       true},
      {"only the signature", [&](const fs::path& p) { test::write_file(p, kSignature); }, false, true},
      {"no signature", [&](const fs::path& p) { test::write_file(p, whole.substr(1)); }, false, true},
      {"zeros where the file was", [&](const fs::path& p) { test::write_file(p, std::string(whole.size(), '\0')); },
       false, true},
      {"a PNG grown with zeros",
       [&](const fs::path& p) {
         test::write_file(p, whole);
         ASSERT_EQ(::truncate(p.c_str(), off_t(64) << 20), 0);
       },
       false, true},
      {"a link to a whole PNG", [&](const fs::path& p) { fs::create_symlink(outside, p); }, false, false},
      {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false, false},
      {"a directory", [&](const fs::path& p) { fs::create_directory(p); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir / "p0_1500_r0.png";
    fs::remove_all(p);
    c.make(p);
    bool hit = false;
    std::string got;
    ASSERT_TRUE(finishes_without_blocking([&] { hit = read_cache_file(p, got); }, p));
    EXPECT_EQ(hit, c.hit);
    if (hit) {
      EXPECT_EQ(got, whole);
    }
    std::error_code ec;
    EXPECT_EQ(!fs::exists(fs::symlink_status(p, ec)), c.removed);
  }
  EXPECT_EQ(test::read_file(outside), whole);
}

// A file larger than a render can make is removed before it is read, even
// with a PNG's two ends; one at the limit is read as ever.
TEST(RenderCacheFiles, AFileOverTheLimitIsRemovedUnread) {
  test::TempDir dir;
  const std::string whole = framed_png(std::string(100, 'w'));
  const fs::path p = dir / "p0_1500_r0.png";
  std::string got;
  test::write_file(p, whole);
  EXPECT_TRUE(read_cache_file(p, got, whole.size()));
  EXPECT_EQ(got, whole);
  EXPECT_FALSE(read_cache_file(p, got, whole.size() - 1));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_GT(kMaxPagePngBytes, std::uint64_t(5) << 30);  // a 2^32-byte bitmap one pixel wide, filtered
  EXPECT_LT(kMaxPagePngBytes, std::uint64_t(6) << 30);
}

// Whatever stands at the temporary name, the store neither writes through it
// nor waits on it, and the PNG ends up in a regular file of its own.
TEST(RenderCacheFiles, StoringNeverWritesThroughALinkOrIntoAPipe) {
  test::TempDir dir;
  const fs::path victim = dir / "victim.txt";
  fs::create_directory(dir / "elsewhere");
  const fs::path d = dir / "doc" / "7";
  const fs::path tmp = d / "p0_1500_r0.tmp", path = d / "p0_1500_r0.png";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a file an earlier write left", [&] { test::write_file(tmp, "half"); }},
      {"a link to a file", [&] { fs::create_symlink(victim, tmp); }},
      {"a link to nowhere", [&] { fs::create_symlink(dir / "elsewhere" / "new.txt", tmp); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "doc");
    fs::create_directories(d);
    test::write_file(victim, "keep me");
    c.make();
    const std::string png = framed_png(c.what);
    ASSERT_TRUE(finishes_without_blocking([&] { store_cache_file(path, 0, 0, png); }, tmp));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    std::string got;
    EXPECT_TRUE(read_cache_file(path, got));
    EXPECT_EQ(got, png);
    EXPECT_EQ(test::read_file(victim), "keep me");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  }
}

}  // namespace
}  // namespace karv::pages
