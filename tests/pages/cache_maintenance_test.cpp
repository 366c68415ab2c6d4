// Render-cache maintenance over real temporary trees: the size memo, the age
// and size rules, clearing, and links that must never lead out of the cache.
#include "pages/cache_maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string_view>

#include "private_mounts.h"
#include "test_support.h"

namespace karv::pages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr auto kDay = std::chrono::hours(24);
constexpr auto k30Days = 30 * kDay;

// Root may delete anything, so undeletable files are made by name instead.
int refuse_stuck(int fd, const char* name, int flags) {
  if (std::string_view(name).starts_with("stuck")) {
    errno = EACCES;
    return -1;
  }
  return ::unlinkat(fd, name, flags);
}

void set_mtime(const fs::path& p, system_clock::time_point t, bool link_itself = false) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts[2] = {{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
                          {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, link_itself ? AT_SYMLINK_NOFOLLOW : 0), 0) << p;
}

std::uint64_t link_size(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_size);
}

class CacheMaintenance : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::TestApp app{dir.path()};
  std::shared_ptr<AppState> state = *setup_app(app, dir.path());
  // Whole seconds, so that "one second older" is exact.
  system_clock::time_point now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  steady_clock::time_point steady = steady_clock::time_point(1000s);

  const fs::path& cache() const { return state->cache_dir; }

  CacheEnv env() {
    CacheEnv e;
    e.steady_now = [this] { return steady; };
    e.wall_now = [this] { return now; };
    e.unlink_at = &refuse_stuck;
    return e;
  }

  // A file of `size` bytes at cache/rel, last written at `when`.
  void put(const std::string& rel, std::size_t size, system_clock::time_point when) {
    const fs::path p = cache() / rel;
    fs::create_directories(p.parent_path());
    test::write_file(p, std::string(size, 'x'));
    set_mtime(p, when);
  }

  std::uint64_t size() {
    auto r = get_render_cache_size(*state, env());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ~0ull;
  }

  CacheCleanup tidy(std::optional<std::uint64_t> max_bytes) {
    auto r = manage_render_cache(*state, max_bytes, env());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : CacheCleanup{~0u, ~0ull};
  }
};

TEST_F(CacheMaintenance, WithoutACacheDirectoryEverythingIsZeroAndClearingCreatesIt) {
  fs::remove_all(cache());
  EXPECT_EQ(size(), 0u);
  {
    auto memo = state->cache_size_memo.lock();
    ASSERT_TRUE(memo && **memo);
    EXPECT_EQ((**memo)->bytes, 0u);
  }
  for (auto cap : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    const CacheCleanup c = tidy(cap);
    EXPECT_EQ(c.deleted_files, 0u);
    EXPECT_EQ(c.freed_bytes, 0u);
  }
  EXPECT_FALSE(fs::exists(cache()));
  ASSERT_TRUE(clear_all_render_cache(*state));
  EXPECT_TRUE(fs::is_directory(cache()));
}

TEST_F(CacheMaintenance, SizeIsRememberedForThirtySecondsOfTheMonotonicClock) {
  put("d1/p1_1500_r0.png", 100, now);
  put("d2/p2_1500_r0.png.tmp", 50, now);
  EXPECT_EQ(size(), 150u);

  put("d1/p3_1500_r0.png", 25, now);
  steady += 29900ms;
  EXPECT_EQ(size(), 150u);
  // Clearing leaves the memo alone.
  ASSERT_TRUE(clear_all_render_cache(*state));
  EXPECT_TRUE(fs::is_empty(cache()));
  EXPECT_EQ(size(), 150u);
  // A clock reading before the measurement counts as no time passed.
  const auto measured = steady - 29900ms;
  steady = measured - 5s;
  EXPECT_EQ(size(), 150u);

  steady = measured + 30s;
  EXPECT_EQ(size(), 0u);
  // The new walk restarted the 30 seconds.
  put("d3/p1_1000_r0.png", 10, now);
  steady += 29999ms;
  EXPECT_EQ(size(), 0u);
  steady += 1ms;
  EXPECT_EQ(size(), 10u);
}

TEST_F(CacheMaintenance, AgeRuleDeletesWhatIsOlderThanThirtyDaysAndPrunesEmptyDirectories) {
  const auto cutoff = now - k30Days;
  struct Row {
    const char* rel;
    std::size_t size;
    system_clock::time_point modified;
    bool kept;
  };
  const Row rows[] = {
      {"doc1/at_cutoff.png", 10, cutoff, true},
      {"doc1/one_second_older.png", 20, cutoff - 1s, false},
      {"doc1/a_moment_older.png", 40, cutoff - 1ns, false},
      {"doc1/new.png", 80, now - kDay, true},
      {"doc2/v1/deep/old.png.tmp", 160, now - 100 * kDay, false},
      {"stuck_old.png", 320, now - 40 * kDay, true},
      {"doc3/from_the_future.png", 640, now + kDay, true},
  };
  for (const Row& r : rows) put(r.rel, r.size, r.modified);
  // Empty directories, however new, at any depth.
  fs::create_directories(cache() / "empty");
  fs::create_directories(cache() / "doc4/v2/deeper");

  const CacheCleanup c = tidy(std::nullopt);
  EXPECT_EQ(c.deleted_files, 3u);
  EXPECT_EQ(c.freed_bytes, 20u + 40u + 160u);
  for (const Row& r : rows) EXPECT_EQ(fs::exists(cache() / r.rel), r.kept) << r.rel;
  for (const char* gone : {"doc2", "empty", "doc4"}) EXPECT_FALSE(fs::exists(cache() / gone)) << gone;
  EXPECT_TRUE(fs::is_directory(cache() / "doc1"));

  // Everything old but the undeletable: the cache directory itself stays.
  now += 365 * kDay;
  const CacheCleanup all = tidy(std::nullopt);
  EXPECT_EQ(all.deleted_files, 3u);
  EXPECT_EQ(all.freed_bytes, 10u + 80u + 640u);
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(cache())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"stuck_old.png"});
}

TEST_F(CacheMaintenance, SizeRuleDeletesOldestFirstUntilTheCapIsMet) {
  struct File {
    const char* rel;
    std::size_t size;
    int age_days;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::optional<std::uint64_t> max_bytes;
    std::set<std::string> kept;
    std::uint32_t deleted;
    std::uint64_t freed;
  };
  const Case cases[] = {
      {"a total equal to the cap deletes nothing", {{"a", 100, 5}, {"d/b", 200, 4}}, 300, {"a", "d/b"}, 0, 0},
      {"one byte over deletes the oldest", {{"a", 100, 5}, {"d/b", 200, 4}}, 299, {"d/b"}, 1, 100},
      {"the last deletion may overshoot the excess",
       {{"a", 100, 5}, {"b", 200, 4}, {"c", 50, 3}}, 200, {"c"}, 2, 300},
      {"a cap of 0 deletes up to the newest non-empty file",
       {{"empty_old", 0, 6}, {"a", 100, 5}, {"x/y/b", 200, 4}, {"empty_new", 0, 3}}, 0, {"empty_new"}, 3, 300},
      {"an undeletable file is counted nowhere and a newer one goes instead",
       {{"stuck", 100, 5}, {"b", 100, 4}, {"c", 100, 3}}, 200, {"stuck", "c"}, 1, 100},
      {"no cap applies only the age rule", {{"old", 100, 31}, {"big", 1000, 1}}, std::nullopt, {"big"}, 1, 100},
      {"the size rule sees only what the age rule left",
       {{"old", 1000, 40}, {"a", 100, 2}, {"b", 100, 1}}, 150, {"b"}, 2, 1100},
      {"an undeletable old file is counted by neither rule",
       {{"stuck_old", 1000, 40}, {"a", 100, 2}}, 500, {"stuck_old"}, 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(clear_all_render_cache(*state));
    for (const File& f : c.files) put(f.rel, f.size, now - f.age_days * kDay);
    const CacheCleanup r = tidy(c.max_bytes);
    EXPECT_EQ(r.deleted_files, c.deleted);
    EXPECT_EQ(r.freed_bytes, c.freed);
    for (const File& f : c.files) EXPECT_EQ(fs::exists(cache() / f.rel), c.kept.count(f.rel) == 1) << f.rel;
  }
  // The size rule removes no directory; the next age rule does.
  ASSERT_TRUE(clear_all_render_cache(*state));
  put("doc/a", 100, now - 2 * kDay);
  put("b", 10, now - kDay);
  EXPECT_EQ(tidy(10).deleted_files, 1u);
  EXPECT_TRUE(fs::is_directory(cache() / "doc"));
  EXPECT_EQ(tidy(std::nullopt).deleted_files, 0u);
  EXPECT_FALSE(fs::exists(cache() / "doc"));
}

// Links are never followed: measured, aged and deleted as themselves, while
// what they point at outside the cache stays whole.
TEST_F(CacheMaintenance, LinksNeverLeadOutOfTheCache) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "drawings");
  test::write_file(outside / "target.bin", std::string(1000, 't'));
  test::write_file(outside / "drawings/inner.bin", std::string(500, 'i'));
  for (const fs::path& p : {outside / "target.bin", outside / "drawings/inner.bin", outside / "drawings"})
    set_mtime(p, now - 100 * kDay);
  auto outside_whole = [&] {
    EXPECT_EQ(test::read_file(outside / "target.bin"), std::string(1000, 't'));
    EXPECT_EQ(test::read_file(outside / "drawings/inner.bin"), std::string(500, 'i'));
  };

  const std::vector<fs::path> links = {cache() / "to_file", cache() / "doc/to_dir", cache() / "to_inside",
                                       cache() / "dangling"};
  auto make_links = [&](system_clock::time_point when) {
    put("doc/p1_1500_r0.png", 10, now);
    for (const fs::path& l : links) fs::remove(l);
    fs::create_symlink(outside / "target.bin", links[0]);
    fs::create_directory_symlink(outside / "drawings", links[1]);
    fs::create_directory_symlink(cache() / "doc", links[2]);
    fs::create_symlink(dir / "nowhere", links[3]);
    for (const fs::path& l : links) set_mtime(l, when, true);
  };

  make_links(now);
  std::uint64_t expected = 10;
  for (const fs::path& l : links) expected += link_size(l);
  EXPECT_EQ(size(), expected);

  // Old targets behind new links: nothing to age.
  EXPECT_EQ(tidy(std::nullopt).deleted_files, 0u);
  outside_whole();

  // Old links go as links.
  for (const fs::path& l : links) set_mtime(l, now - 40 * kDay, true);
  CacheCleanup c = tidy(std::nullopt);
  EXPECT_EQ(c.deleted_files, 4u);
  for (const fs::path& l : links) EXPECT_FALSE(fs::is_symlink(l)) << l;
  EXPECT_TRUE(fs::exists(cache() / "doc/p1_1500_r0.png"));
  outside_whole();

  make_links(now);
  c = tidy(0);
  EXPECT_EQ(c.deleted_files, 5u);
  EXPECT_EQ(c.freed_bytes, expected);
  EXPECT_TRUE(fs::is_empty(cache() / "doc"));
  outside_whole();

  make_links(now);
  ASSERT_TRUE(clear_all_render_cache(*state));
  EXPECT_TRUE(fs::is_empty(cache()));
  outside_whole();
}

// A user who moved the cache to another disk and left a link in its place:
// the link at render_cache itself is followed for measuring, tidying and
// clearing (clearing empties its target and keeps it), while links inside
// the moved cache still lead nowhere.
TEST_F(CacheMaintenance, ARenderCacheThatIsALinkIsMeasuredTidiedAndClearedThroughIt) {
  const fs::path moved = dir / "other disk" / "karv cache";
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "target.bin", std::string(1000, 't'));
  set_mtime(outside / "target.bin", now - 100 * kDay);
  fs::remove_all(cache());
  fs::create_directories(moved);
  fs::create_directory_symlink(moved, cache());

  auto fill = [&] {
    put("doc/1/p0_1500_r0.png", 100, now - kDay);
    put("doc/1/p1_1500_r0.png", 200, now - 2 * kDay);
    put("doc/0/p0_1500_r0.png", 400, now - 40 * kDay);
    fs::create_symlink(outside / "target.bin", cache() / "doc/to_outside");
    set_mtime(cache() / "doc/to_outside", now - 40 * kDay, true);
  };
  auto still_a_link = [&] {
    EXPECT_TRUE(fs::is_symlink(cache()));
    EXPECT_EQ(fs::read_symlink(cache()), moved);
    EXPECT_EQ(test::read_file(outside / "target.bin"), std::string(1000, 't'));
  };
  fill();
  const std::uint64_t inner_link = link_size(cache() / "doc/to_outside");
  EXPECT_EQ(size(), 700u + inner_link);

  // The age rule deletes the old file and the old inner link as itself, and
  // the folder the old file leaves empty.
  CacheCleanup c = tidy(std::nullopt);
  EXPECT_EQ(c.deleted_files, 2u);
  EXPECT_EQ(c.freed_bytes, 400u + inner_link);
  EXPECT_FALSE(fs::exists(moved / "doc/0"));
  EXPECT_TRUE(fs::exists(moved / "doc/1/p0_1500_r0.png"));
  still_a_link();
  // The size rule, oldest first.
  c = tidy(100);
  EXPECT_EQ(c.deleted_files, 1u);
  EXPECT_EQ(c.freed_bytes, 200u);
  EXPECT_FALSE(fs::exists(moved / "doc/1/p1_1500_r0.png"));
  still_a_link();

  ASSERT_TRUE(clear_all_render_cache(*state));
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_TRUE(fs::is_empty(moved));
  still_a_link();
  steady += 1h;
  EXPECT_EQ(size(), 0u);

  // A link to nowhere (the other disk is not mounted) is kept: there is
  // nothing to measure or tidy (clearing is in the table below).
  fill();
  fs::rename(moved, dir / "other disk" / "unmounted");
  steady += 1h;
  EXPECT_EQ(size(), 0u);
  c = tidy(0);
  EXPECT_EQ(c.deleted_files, 0u);
  EXPECT_TRUE(fs::is_symlink(cache()));
  EXPECT_EQ(fs::read_symlink(cache()), moved);
  EXPECT_EQ(test::read_file(outside / "target.bin"), std::string(1000, 't'));
}

// Clearing whatever stands at render_cache: what it answers and what it
// leaves there. A link to a directory is kept and its directory emptied; a
// link to nothing is kept as it is (the disk it leads to may come back);
// anything else that is not a directory is replaced by an empty one.
TEST_F(CacheMaintenance, ClearingAnswersForWhatStandsAtRenderCache) {
  const fs::path moved = dir / "other disk" / "karv cache";
  const fs::path outside = dir / "outside.bin";
  enum class After { EmptyDir, LinkToEmptyDir, SameLink };
  struct Row {
    const char* what;
    std::function<void()> make;
    After after;
    fs::path link_target;
  };
  const Row rows[] = {
      {"nothing", [] {}, After::EmptyDir, {}},
      {"a directory of renders", [&] { put("doc/p0_1500_r0.png", 10, now); }, After::EmptyDir, {}},
      {"a plain file", [&] { test::write_file(cache(), "x"); }, After::EmptyDir, {}},
      {"a link to a directory",
       [&] {
         fs::create_directories(moved / "doc");
         test::write_file(moved / "doc/p0_1500_r0.png", "png");
         fs::create_directory_symlink(moved, cache());
       },
       After::LinkToEmptyDir, moved},
      {"a link to nothing (the other disk is not mounted)",
       [&] { fs::create_directory_symlink(dir / "other disk" / "missing", cache()); }, After::SameLink,
       dir / "other disk" / "missing"},
      {"a link into a folder that is missing too",
       [&] { fs::create_directory_symlink(dir / "no disk" / "karv cache", cache()); }, After::SameLink,
       dir / "no disk" / "karv cache"},
      {"a link to a link to nothing",
       [&] {
         fs::create_symlink(dir / "nowhere", dir / "hop");
         fs::create_symlink(dir / "hop", cache());
       },
       After::SameLink, dir / "hop"},
      {"a link to a file", [&] { fs::create_symlink(outside, cache()); }, After::EmptyDir, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const fs::path& p : {cache(), moved, dir / "hop"}) fs::remove_all(p);
    test::write_file(outside, "the user's");
    r.make();
    auto cleared = clear_all_render_cache(*state);
    EXPECT_TRUE(cleared) << cleared.error();
    switch (r.after) {
      case After::EmptyDir:
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(cache())));
        EXPECT_TRUE(fs::is_empty(cache()));
        break;
      case After::LinkToEmptyDir:
        EXPECT_TRUE(fs::is_symlink(cache()));
        EXPECT_EQ(fs::read_symlink(cache()), r.link_target);
        EXPECT_TRUE(fs::is_directory(moved));
        EXPECT_TRUE(fs::is_empty(moved));
        break;
      case After::SameLink:
        EXPECT_TRUE(fs::is_symlink(cache()));
        EXPECT_EQ(fs::read_symlink(cache()), r.link_target);
        EXPECT_FALSE(fs::exists(r.link_target));
        break;
    }
    EXPECT_EQ(test::read_file(outside), "the user's");
  }
}

// A folder mounted inside the cache is another file system's business:
// measuring does not count it, and clearing and both tidy rules delete
// nothing in it and leave the mount point itself in place; whatever else is
// there goes as usual. Run for a tmpfs (another device) and for a bind mount
// of a folder on the cache's own device, with render_cache a directory and
// a link to one.
TEST_F(CacheMaintenance, WalksStayOnTheCachesOwnFileSystem) {
  enum class Op { Measure, Clear, AgeRule, SizeRule };
  enum class Mount { Tmpfs, Bind };
  struct Row {
    const char* what;
    Op op;
    std::uint64_t size = 0;  // Measure
    CacheCleanup tidied{};   // AgeRule, SizeRule
    std::set<std::string> left;
  };
  const std::set<std::string> mount_only = {"doc", "doc/mnt"};
  const Row rows[] = {
      {"measuring counts only the cache's own files", Op::Measure, 110, {}, {}},
      {"clearing removes all else and answers null", Op::Clear, 0, {}, mount_only},
      {"the age rule", Op::AgeRule, 0, {1, 100}, {"doc", "doc/mnt", "doc/new.png"}},
      {"the size rule after the age rule", Op::SizeRule, 0, {2, 110}, {"doc", "doc/mnt"}},
  };
  const fs::path moved = dir / "other disk" / "karv cache";
  const fs::path source = dir / "bound";
  for (const bool linked : {false, true}) {
    for (const Mount kind : {Mount::Tmpfs, Mount::Bind}) {
      for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.what) + (kind == Mount::Tmpfs ? ", a tmpfs" : ", a bind mount") +
                     (linked ? ", through a link" : ""));
        for (const fs::path& p : {cache(), moved, source}) fs::remove_all(p);
        if (linked) {
          fs::create_directories(moved);
          fs::create_directory_symlink(moved, cache());
        }
        put("doc/a/old.png", 100, now - 40 * kDay);
        put("doc/new.png", 10, now);
        fs::create_directories(cache() / "doc/mnt");
        fs::create_directories(source);
        const std::string skipped = test::with_private_mounts([&](test::PrivateMounts& m) {
          const fs::path at = cache() / "doc/mnt";
          if (kind == Mount::Tmpfs) {
            m.tmpfs(at);
          } else {
            m.bind(source, at);
          }
          // Old enough for the age rule and big enough for any cap.
          put("doc/mnt/old.png", 1000, now - 40 * kDay);
          put("doc/mnt/sub/old.png", 1000, now - 40 * kDay);
          switch (r.op) {
            case Op::Measure:
              EXPECT_EQ(size(), r.size);
              break;
            case Op::Clear: {
              auto cleared = clear_all_render_cache(*state);
              EXPECT_TRUE(cleared) << cleared.error();
              break;
            }
            case Op::AgeRule:
            case Op::SizeRule: {
              const CacheCleanup c = tidy(r.op == Op::SizeRule ? std::optional<std::uint64_t>(0) : std::nullopt);
              EXPECT_EQ(c.deleted_files, r.tidied.deleted_files);
              EXPECT_EQ(c.freed_bytes, r.tidied.freed_bytes);
              break;
            }
          }
          // The mounted folder whole, and still mounted.
          EXPECT_EQ(test::read_file(at / "old.png").size(), 1000u);
          EXPECT_EQ(test::read_file(at / "sub/old.png").size(), 1000u);
          if (r.op != Op::Measure) {
            std::set<std::string> left;
            for (auto it = fs::recursive_directory_iterator(cache()); it != fs::recursive_directory_iterator(); ++it) {
              left.insert(fs::relative(it->path(), cache()).string());
              if (it->path() == at) it.disable_recursion_pending();
            }
            EXPECT_EQ(left, r.left);
          }
          if (linked) {
            EXPECT_TRUE(fs::is_symlink(cache()));
          }
        });
        if (!skipped.empty()) GTEST_SKIP() << skipped;
        if (kind == Mount::Bind) {
          EXPECT_EQ(test::read_file(source / "old.png").size(), 1000u);
          EXPECT_EQ(test::read_file(source / "sub/old.png").size(), 1000u);
        }
      }
    }
  }
}

// The size rule reaches each file's directory again by name after the
// walk; a folder mounted there in between is left alone too. The mount is
// made from inside the age rule's last step on that folder.
struct MountOnLeave {
  static inline test::PrivateMounts* mounts = nullptr;
  static inline fs::path from, at;
  static int unlink_at(int fd, const char* name, int flags) {
    if ((flags & AT_REMOVEDIR) && mounts && at.filename() == name) {
      mounts->bind(from, at);
      mounts = nullptr;
    }
    return ::unlinkat(fd, name, flags);
  }
};

TEST_F(CacheMaintenance, SizeRuleLeavesAFolderMountedSinceTheWalk) {
  put("doc/a.png", 100, now - 2 * kDay);
  put("b.png", 10, now - kDay);
  const fs::path source = dir / "bound";
  fs::create_directories(source);
  test::write_file(source / "a.png", "the user's");
  const std::string skipped = test::with_private_mounts([&](test::PrivateMounts& m) {
    MountOnLeave::mounts = &m;
    MountOnLeave::from = source;
    MountOnLeave::at = cache() / "doc";
    CacheEnv e = env();
    e.unlink_at = &MountOnLeave::unlink_at;
    auto r = manage_render_cache(*state, 0, e);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(MountOnLeave::mounts, nullptr) << "the folder was never mounted";
    EXPECT_EQ(r->deleted_files, 1u);
    EXPECT_EQ(r->freed_bytes, 10u);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(test::read_file(source / "a.png"), "the user's");
  EXPECT_EQ(test::read_file(cache() / "doc/a.png"), std::string(100, 'x'));
}

// A render_cache that is itself a mount point (the user mounted a disk for
// it) is emptied and kept, like a link to a directory.
TEST_F(CacheMaintenance, ARenderCacheThatIsAMountPointIsEmptiedAndKept) {
  const std::string skipped = test::with_private_mounts([&](test::PrivateMounts& m) {
    m.tmpfs(cache());
    put("doc/p0_1500_r0.png", 10, now);
    auto cleared = clear_all_render_cache(*state);
    EXPECT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE(fs::is_directory(cache()));
    EXPECT_TRUE(fs::is_empty(cache()));
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(CacheMaintenance, ClearingReportsTheSystemsErrorText) {
  test::write_file(dir / "plain_file", "x");
  state->cache_dir = dir / "plain_file" / "render_cache";
  auto r = clear_all_render_cache(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// The three commands through the command table: replies as the page reads them.
TEST(CacheCommands, AnswerCompactJsonAndRejectBadCaps) {
  test::TestHost h;
  test::write_file(h.state->cache_dir / "p1_1000_r0.png", std::string(7, 'p'));
  Reply r = h.call("get_render_cache_size");
  EXPECT_EQ(r.kind, Reply::Kind::Json);
  EXPECT_EQ(r.body, "7");
  r = h.call("manage_render_cache", R"({"maxBytes":0})");
  EXPECT_EQ(r.body, R"({"deleted_files":1,"freed_bytes":7})");
  r = h.call("manage_render_cache", "{}");
  EXPECT_EQ(r.body, R"({"deleted_files":0,"freed_bytes":0})");
  for (const char* bad : {R"({"maxBytes":-1})", R"({"maxBytes":1.5})", R"({"maxBytes":"2"})",
                          R"({"maxBytes":18446744073709551616})"})
    EXPECT_EQ(h.call("manage_render_cache", bad).kind, Reply::Kind::Error) << bad;
  r = h.call("clear_all_render_cache");
  EXPECT_EQ(r.body, "null");
}

}  // namespace
}  // namespace karv::pages
