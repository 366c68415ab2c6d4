// setup_app and the Linux directories.
#include "base/app_state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/paths.h"
#include "test_support.h"

namespace karv {
namespace {

TEST(SetupApp, BuildsStateAndCopesWithABlockedRenderCache) {
  test::TempDir dir;
  test::TestApp app(dir.path());
  auto state = setup_app(app, "/opt/res");
  ASSERT_TRUE(state);
  // The cache folder is built from the data dir as <data dir>/com.karv.app/render_cache, and
  // setup_app creates it.
  EXPECT_EQ((*state)->cache_dir, dir.path() / "com.karv.app" / "render_cache");
  EXPECT_TRUE(std::filesystem::is_directory((*state)->cache_dir));
  EXPECT_EQ((*state)->resource_dir, "/opt/res");
  // Each shared table is reached through its lock and starts empty. The cache size memo starts
  // with no value.
  EXPECT_TRUE((*state)->services.lock()->operator*().empty());
  EXPECT_TRUE((*state)->hung_paths.lock()->operator*().empty());
  EXPECT_FALSE((*state)->cache_size_memo.lock()->operator*().has_value());
  // Again, with render_cache already there: unchanged.
  EXPECT_TRUE(setup_app(app, "/opt/res"));

  // A file where render_cache should be: start-up goes on.
  test::TempDir other;
  std::filesystem::create_directories(other.path() / "com.karv.app");
  // A plain file sits where the render_cache folder should be created.
  test::write_file(other.path() / "com.karv.app" / "render_cache", "x");
  test::TestApp blocked(other.path());
  // setup_app still succeeds; the blocked cache folder does not stop start-up.
  EXPECT_TRUE(setup_app(blocked, "/opt/res"));
}

TEST(SetupApp, NoDataFolderStopsWithItsMessage) {
  // An empty path gives a TestApp with no data folder.
  test::TestApp app{std::filesystem::path()};
  auto state = setup_app(app, "/opt/res");
  ASSERT_FALSE(state);
  // rfind(..., 0) returning 0 means the error text starts with that prefix.
  EXPECT_EQ(state.error().rfind("no app data dir", 0), 0u);
}

TEST(Paths, DataFolderFollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Both variables are saved so that the process environment can be put back at the end.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

  setenv("XDG_DATA_HOME", "/x/data", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*app_data_dir(), "/x/data/com.karv.app");
  EXPECT_EQ(*web_data_dir(), "/x/data/KARV");
  // A relative XDG_DATA_HOME is ignored, and the folder falls back to HOME/.local/share, just as
  // when the variable is unset.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  EXPECT_EQ(*app_data_dir(), "/home/u/.local/share/com.karv.app");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*app_data_dir(), "/home/u/.local/share/com.karv.app");
  unsetenv("HOME");
  // Without XDG_DATA_HOME and HOME there is no data folder at all.
  EXPECT_FALSE(app_data_dir());

  if (old_xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  auto res = resource_dir();
  ASSERT_TRUE(res);
  // The resource folder must hold the PDF library beside the program.
  EXPECT_TRUE(std::filesystem::exists(*res / "libpdfium.so"));
}

}  // namespace
}  // namespace karv
