// What the allocator's settings cost and gain on the page work, in one
// process through the command table (so on the same pool and worker threads
// as the program): get_page_geometry on the world map and on a vector
// drawing, cold render_page at 1.5 and at 5120 px, then a series of renders
// and geometry calls over other pages; then the memory the process keeps.
// Prints one JSON line; bench/allocator_bench.sh runs it under each setting.
//
// usage: bench_allocator [--tuned] RUNS
//   --tuned   call karv::tune_allocator() first, as the program's entries do
//             (otherwise the C library's defaults, or GLIBC_TUNABLES, hold)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "base/allocator.h"
#include "base/app_state.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "bench_host.h"
#include "pages/document_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

struct Bench {
  karv::CommandHost& host;

  double call(const char* command, const std::string& args) {
    const auto t0 = Clock::now();
    karv::Reply r = host.call(command, karv::Payload::json(args));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.kind == karv::Reply::Kind::Error) {
      std::fprintf(stderr, "%s failed: %s\n", command, r.body.c_str());
      std::exit(1);
    }
    return ms;
  }
  double geometry(const std::string& pdf, int page) {
    return call("get_page_geometry", "{\"path\":" + karv::json::quote(pdf) + ",\"pageIndex\":" + std::to_string(page - 1) + "}");
  }
  double render(const std::string& pdf, int page, double scale) {
    char s[32];
    std::snprintf(s, sizeof s, "%.6f", scale);
    return call("render_page", "{\"path\":" + karv::json::quote(pdf) + ",\"pageIndex\":" + std::to_string(page - 1) +
                                   ",\"scale\":" + s + ",\"rotation\":0}");
  }
};

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool tuned = argc > arg && std::strcmp(argv[arg], "--tuned") == 0;
  if (tuned) ++arg;
  if (tuned) karv::tune_allocator();
  const int runs = argc > arg ? std::atoi(argv[arg]) : 5;

  const fs::path data = fs::absolute(fs::path(argv[0]).parent_path() / ".." / "bench" / "data");
  const std::string map = (data / "pst-geo-doc.pdf").string();  // p25: 595 x 842 pt
  const std::string drawing = (data / "examples.pdf").string();  // p44: 612 x 792 pt
  const std::string calendar = (data / "tikz-kalender-example2.pdf").string();

  BenchHost bench_host;
  if (!bench_host.start()) return 1;
  karv::CommandHost& host = bench_host.host;
  karv::AppState& state = *bench_host.state;
  Bench b{host};

  // One document at a time: a service holds PDFium until it is closed.
  auto close = [&](const std::string& pdf) { (void)karv::pages::close_document_service(state, pdf); };
  std::vector<double> geo_map, geo_drawing, cold_map, cold_map_5120, cold_drawing_5120;
  b.geometry(map, 1);  // untimed: starts the service and opens the document
  for (int i = 0; i < runs; ++i) geo_map.push_back(b.geometry(map, 25));
  // A scale whose cache key is new each time, so both caches miss.
  for (int i = 0; i < runs; ++i) cold_map.push_back(b.render(map, 25, 1.5 * (1 + 0.002 * (i + 1))));
  for (int i = 0; i < runs; ++i) cold_map_5120.push_back(b.render(map, 25, 5120.0 / 842 * (1 + 0.002 * (i + 1))));
  close(map);
  b.geometry(drawing, 1);
  for (int i = 0; i < runs; ++i) geo_drawing.push_back(b.geometry(drawing, 44));
  for (int i = 0; i < runs; ++i)
    cold_drawing_5120.push_back(b.render(drawing, 44, 5120.0 / 792 * (1 + 0.002 * (i + 1))));

  // Other pages and documents, as a session would go on.
  const auto t0 = Clock::now();
  for (int p = 30; p <= 44; ++p) b.render(drawing, p, 1.5);
  for (int p = 1; p <= 8; ++p) b.geometry(drawing, p);
  close(drawing);
  b.render(calendar, 1, 5120.0 / 842);
  close(calendar);
  for (int p = 20; p <= 30; ++p) b.geometry(map, p);
  for (int p = 20; p <= 26; ++p) b.render(map, p, 1.5);
  const double series_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  // Let the workers go idle, then what the process keeps: with a document
  // still open (its memory cache full), and after it is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double rss_open = status_mb("VmRSS:");
  close(map);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double rss_closed = status_mb("VmRSS:");

  std::printf(
      "{\"geo_map_ms\":%.1f,\"geo_drawing_ms\":%.1f,\"cold_map_ms\":%.1f,\"cold_map_5120_ms\":%.1f,"
      "\"cold_drawing_5120_ms\":%.1f,\"series_ms\":%.0f,\"rss_open_mb\":%.0f,\"rss_closed_mb\":%.0f,"
      "\"peak_mb\":%.0f}\n",
      median(geo_map), median(geo_drawing), median(cold_map), median(cold_map_5120), median(cold_drawing_5120),
      series_ms, rss_open, rss_closed, status_mb("VmHWM:"));
  std::fflush(stdout);
  _exit(0);  // render workers are detached threads that may still hold PDFium
}
