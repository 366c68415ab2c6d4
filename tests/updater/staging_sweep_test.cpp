// Leftovers of updates cut short by the program's end: the next start
// removes our own staging folders beside the program folder and nothing else,
// never through a link, never one that a running update holds, never the
// only copy of an old version.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "private_mounts.h"
#include "updater/installer.h"
#include "updater/updater.h"
#include "updater_fixture.h"

namespace karv::test {
namespace {

using updater::Staging;

// A staging folder as an update leaves it when the process ends mid-way.
fs::path leave_staging(const fs::path& program_dir, const std::function<void(Staging&)>& fill) {
  auto staging = Staging::create(program_dir);
  EXPECT_TRUE(staging.ok()) << staging.error();
  fill(**staging);
  (*staging)->keep();
  return (*staging)->dir();
}

TEST_F(UpdaterFixture, NextStartSweepsOnlyOurOwnStagingLeftovers) {
  TempDir elsewhere;
  fs::create_directories(elsewhere / "dir");
  write_file(elsewhere / "precious", "the user's");
  write_file(elsewhere / "dir" / "precious", "the user's too");
  const auto elsewhere_before = snapshot(elsewhere.path());

  // A download cut short after a part of the package, and an install cut
  // short while unpacking; links inside them go as links.
  fs::path cut_download = leave_staging(program_dir(), [&](Staging& s) {
    write_file(s.package_file(), std::string(3000, 'p'));
    fs::create_symlink(elsewhere / "precious", s.dir() / "link-to-file");
  });
  fs::path cut_install = leave_staging(program_dir(), [&](Staging& s) {
    write_file(s.package_file(), "package");
    fs::create_directories(s.unpacked_dir() / "lib" / "deep");
    write_file(s.unpacked_dir() / "lib" / "deep" / "half", "x");
    fs::create_directory_symlink(elsewhere / "dir", s.unpacked_dir() / "lib" / "link-to-dir");
  });
  const auto untouched_before = [&] {
    auto all = snapshot(root.path());
    std::erase_if(all, [&](const auto& kv) {
      return kv.first.starts_with(cut_download.filename().string()) ||
             kv.first.starts_with(cut_install.filename().string());
    });
    return all;
  };

  // Named like ours but not ours to remove: links (one to the program
  // folder itself), a file, near-miss names.
  fs::create_directory_symlink(elsewhere.path(), root / ".karv-1.update-Link01");
  fs::create_directory_symlink(program_dir(), root / ".karv-1.update-Link02");
  write_file(root / ".karv-1.update-File01", "a file, not a folder");
  for (const char* name : {".karv-1.update-AbC12", ".karv-1.update-AbC1234", ".karv-1.update-AbC_23",
                           ".karv-2.update-AbC123", "karv-1.update-AbC123", ".karv-1.updates-AbC123"}) {
    fs::create_directories(root / name);
    write_file(root / name / "file", name);
  }
  // An install that could not move the old version back: its only copy.
  leave_staging(program_dir(), [](Staging& s) {
    fs::create_directories(s.dir() / "old");
    write_file(s.dir() / "old" / "karv", "old program");
  });
  // An update that runs right now, in this process or another.
  auto live = Staging::create(program_dir());
  ASSERT_TRUE(live.ok()) << live.error();
  write_file((*live)->package_file(), "arriving");

  const auto expected = untouched_before();
  auto swept = updater::sweep_leftovers(settings);
  ASSERT_TRUE(swept.ok()) << swept.error();
  EXPECT_EQ(*swept, 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(cut_download)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cut_install)));
  EXPECT_EQ(snapshot(root.path()), expected);
  EXPECT_EQ(snapshot(elsewhere.path()), elsewhere_before);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / ".karv-1.update-Link01")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / ".karv-1.update-Link02")));
  EXPECT_EQ(read_file((*live)->package_file()), "arriving");
}

// A folder mounted inside a leftover (a tmpfs: another device; a bind mount
// of a folder on the leftover's own device) is another file system's: the
// sweep removes everything else, leaves the mount point and what is mounted
// there alone, and keeps the leftover, which it cannot remove around it.
TEST_F(UpdaterFixture, SweepStaysOnTheLeftoversOwnFileSystem) {
  enum class Mount { Tmpfs, Bind };
  for (const Mount kind : {Mount::Tmpfs, Mount::Bind}) {
    SCOPED_TRACE(kind == Mount::Tmpfs ? "a tmpfs" : "a bind mount");
    TempDir elsewhere;
    const fs::path leftover = leave_staging(program_dir(), [&](Staging& s) {
      write_file(s.package_file(), "package");
      fs::create_directories(s.unpacked_dir() / "lib");
      write_file(s.unpacked_dir() / "lib" / "half", "x");
      fs::create_directories(s.unpacked_dir() / "mnt");
    });
    const std::string skipped = with_private_mounts([&](PrivateMounts& m) {
      const fs::path at = leftover / "new" / "mnt";
      if (kind == Mount::Tmpfs) {
        m.tmpfs(at);
      } else {
        m.bind(elsewhere.path(), at);
      }
      fs::create_directories(at / "dir");
      write_file(at / "precious", "the user's");
      write_file(at / "dir" / "precious", "the user's too");
      const auto mounted = snapshot(at);

      auto swept = updater::sweep_leftovers(settings);
      ASSERT_TRUE(swept.ok()) << swept.error();
      EXPECT_EQ(*swept, 0u);
      EXPECT_EQ(snapshot(at), mounted);
      std::set<std::string> left;
      for (auto it = fs::recursive_directory_iterator(leftover); it != fs::recursive_directory_iterator(); ++it) {
        left.insert(it->path().lexically_relative(leftover).string());
        if (it->path() == at) it.disable_recursion_pending();
      }
      EXPECT_EQ(left, (std::set<std::string>{"new", "new/mnt"}));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (kind == Mount::Bind) {
      EXPECT_EQ(read_file(elsewhere / "precious"), "the user's");
      EXPECT_EQ(read_file(elsewhere / "dir" / "precious"), "the user's too");
    }
    fs::remove_all(leftover);
  }
}

TEST_F(UpdaterFixture, SweepNeverTakesAStagingFolderBeingMade) {
  // A start's sweep while an update begins: each new staging folder either
  // is swept before it is taken and made again, or is left alone.
  {
    std::jthread sweeper([&](std::stop_token stop) {
      while (!stop.stop_requested()) (void)updater::sweep_leftovers(settings);
    });
    for (int i = 0; i < 300; ++i) {
      auto staging = Staging::create(program_dir());
      ASSERT_TRUE(staging.ok()) << "round " << i << ": " << staging.error();
      write_file((*staging)->package_file(), "bytes");
      ASSERT_EQ(read_file((*staging)->package_file()), "bytes") << "round " << i;
    }
  }
  EXPECT_EQ(snapshot(root.path()), before);
}

}  // namespace
}  // namespace karv::test
