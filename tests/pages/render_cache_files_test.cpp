// The render cache on disk: directory and file names, listing, pruning to
// the newest other scale, and writes that readers never see half done.
#include "pages/render_cache_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "test_support.h"

namespace karv::pages {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(RenderCacheFiles, Names) {
  EXPECT_EQ(document_dir_name("C:\\Drawings\\Level 1.pdf"), "C__Drawings_Level_1.pdf");
  EXPECT_EQ(document_dir_name("/home/u/a b:c.pdf"), "_home_u_a_b_c.pdf");
  EXPECT_EQ(cache_file_path("/c/d", 1700000000, 0, 1.5f, 270), fs::path("/c/d/1700000000/p0_1500_r270.png"));
  EXPECT_EQ(cache_file_path("/c/d", 0, 12, 1.5005f, -90), fs::path("/c/d/0/p12_1501_r-90.png"));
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
  store_cache_file(d / "p0_1500_r-90.png", 0, -90, "m");
  store_cache_file(d / "p0_1500_r270.png", 0, 270, "t");
  store_cache_file(d / "p0_1500_r0.png", 0, 0, "a");
  store_cache_file(d / "p0_2000_r0.png", 0, 0, "b");
  EXPECT_EQ(names(d), (std::set<std::string>{"p0_1500_r-90.png", "p0_1500_r270.png", "p0_1500_r0.png",
                                            "p0_2000_r0.png"}));
  store_cache_file(d / "p0_2500_r0.png", 0, 0, "c");
  EXPECT_EQ(names(d), (std::set<std::string>{"p0_1500_r-90.png", "p0_1500_r270.png", "p0_2000_r0.png",
                                            "p0_2500_r0.png"}));
  std::string bytes;
  ASSERT_TRUE(read_cache_file(d / "p0_2500_r0.png", bytes));
  EXPECT_EQ(bytes, "c");
  EXPECT_FALSE(read_cache_file(d / "p0_1500_r0.png", bytes));
  EXPECT_FALSE(read_cache_file(d, bytes));  // a directory is no cache file
}

TEST(RenderCacheFiles, ReadersNeverSeeAPartialFile) {
  test::TempDir dir;
  const fs::path p = dir / "0" / "p0_1500_r0.png";
  const std::string a(3 << 20, 'a'), b(2 << 20, 'b');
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

}  // namespace
}  // namespace karv::pages
