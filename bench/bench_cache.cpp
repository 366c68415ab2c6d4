// Render-cache maintenance on a generated cache of 100 000 small files in
// 2 000 directories: measuring it, the start-up tidy that finds nothing due
// (both also through a link standing for the cache), and a tidy that deletes
// three quarters of it (half by age, a quarter by size).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/app_state.h"
#include "pages/cache_maintenance.h"
#include "pages/cache_walk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDirs = 2000;
constexpr int kFilesPerDir = 50;
constexpr std::size_t kFileSize = 512;
constexpr std::uint64_t kTotalBytes = std::uint64_t{kDirs} * kFilesPerDir * kFileSize;

fs::path make_temp_root() {
  std::string tmpl = (fs::temp_directory_path() / "karv-bench-cache-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Fills `cache` with the tree; with `spread_days`, file i of n was last
// written i/n of that many days ago (so half of 60 days is past the age rule),
// else all files are new.
void generate(const fs::path& cache, int spread_days) {
  fs::create_directories(cache);
  const std::string body(kFileSize, 'x');
  const auto now = std::chrono::system_clock::now();
  const std::int64_t n = std::int64_t{kDirs} * kFilesPerDir;
  std::int64_t i = 0;
  for (int d = 0; d < kDirs; ++d) {
    char name[64];
    std::snprintf(name, sizeof name, "doc%d_1700000000", d);
    const fs::path dir = cache / name;
    fs::create_directory(dir);
    for (int f = 0; f < kFilesPerDir; ++f, ++i) {
      std::snprintf(name, sizeof name, "p%d_1500_r0.png", f);
      const fs::path file = dir / name;
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
      if (spread_days > 0) {
        // Interleave ages across directories, as renders of many documents are.
        const std::int64_t rank = (i * 7919) % n;
        const auto when = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(spread_days * 86400.0 * rank / n));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        const timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        ::futimens(fd, ts);
      }
      ::close(fd);
    }
  }
}

// One generated cache for the benchmarks that leave it as it is; `linked`
// reaches the same cache through a link, as a cache moved to another disk is.
struct SharedCache {
  fs::path root = make_temp_root();
  karv::AppState state;
  karv::AppState linked;
  SharedCache() {
    state.cache_dir = root / "render_cache";
    generate(state.cache_dir, 0);
    linked.cache_dir = root / "link_to_render_cache";
    fs::create_directory_symlink(state.cache_dir, linked.cache_dir);
  }
  ~SharedCache() { (void)karv::pages::cache_walk::remove_tree(root); }
};

SharedCache& shared_cache() {
  static SharedCache c;
  return c;
}

// Arg 1 measures through the link.
void BM_MeasureCache(benchmark::State& st) {
  auto& c = shared_cache();
  karv::AppState& state = st.range(0) ? c.linked : c.state;
  // Each call a minute later than the last (across repetitions too), so the
  // memo never answers.
  static auto t = std::chrono::steady_clock::now();
  karv::pages::CacheEnv env;
  env.steady_now = [] { return t; };
  for (auto _ : st) {
    t += 1min;
    auto r = karv::pages::get_render_cache_size(state, env);
    if (!r || *r != kTotalBytes) st.SkipWithError("wrong size");
  }
  st.counters["files"] = kDirs * kFilesPerDir;
}
BENCHMARK(BM_MeasureCache)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 1 tidies through the link.
void BM_TidyNothingDue(benchmark::State& st) {
  auto& c = shared_cache();
  karv::AppState& state = st.range(0) ? c.linked : c.state;
  for (auto _ : st) {
    auto r = karv::pages::manage_render_cache(state, std::uint64_t{2} << 30);
    if (!r || r->deleted_files != 0) st.SkipWithError("deleted something");
  }
}
BENCHMARK(BM_TidyNothingDue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TidyDeletingThreeQuarters(benchmark::State& st) {
  const fs::path root = make_temp_root();
  karv::AppState state;
  state.cache_dir = root / "render_cache";
  std::uint32_t deleted = 0;
  for (auto _ : st) {
    st.PauseTiming();
    (void)karv::pages::cache_walk::remove_tree(state.cache_dir);
    generate(state.cache_dir, 60);
    ::sync();
    st.ResumeTiming();
    auto r = karv::pages::manage_render_cache(state, kTotalBytes / 4);
    if (!r) st.SkipWithError(r.error().c_str());
    deleted = r ? r->deleted_files : 0;
  }
  st.counters["deleted"] = deleted;
  (void)karv::pages::cache_walk::remove_tree(root);
}
BENCHMARK(BM_TidyDeletingThreeQuarters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
