// Shell benchmarks, run under an X server (bench/run_shell_bench.sh):
//  - start-up: from spawning the shell to its page's first script (which
//    reports over the bridge, so one tiny round trip is included), median of
//    several cold starts, each with fresh data folders;
//  - bridge round trip measured inside the page (performance.now()), median:
//    a tiny JSON call, and a call answered with 4 MiB of raw bytes.
// Uses the test build of the shell (same shell and run sequence as build/karv,
// plus the page that measures).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "e2e_support.h"
#include "test_support.h"

using namespace karv;
using namespace karv::e2e;

namespace {

std::map<std::string, std::string> world_env(const test::TempDir& dir, const std::string& scenario) {
  for (const char* d : {"data", "run", "cache"}) std::filesystem::create_directories(dir / d);
  ::chmod((dir / "run").c_str(), 0700);
  return {{"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"KARV_E2E_SCENARIO", scenario}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string shell = (test::build_dir() / "karv-e2e-shell").string();

  std::vector<double> startup_ms;
  for (int i = 0; i < runs; ++i) {
    test::TempDir dir;
    const auto t0 = Clock::now();
    Child c({shell}, environment_with(world_env(dir, "idle")));
    if (!c.report_until("first-script", 60s)) {
      std::fprintf(stderr, "run %d: the page did not start\n", i);
      return 1;
    }
    startup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  test::TempDir dir;
  Child c({shell}, environment_with(world_env(dir, "bench")));
  std::vector<std::string> seen;
  if (!c.report_until("done", 300s, &seen)) {
    std::fprintf(stderr, "the bench page did not finish\n");
    return 1;
  }
  std::printf("start-up to the page's first script (median of %d cold starts): %.1f ms\n", runs, median(startup_ms));
  for (const auto& s : seen)
    if (s.rfind("bench ", 0) == 0) std::printf("%s\n", s.c_str());
  return 0;
}
