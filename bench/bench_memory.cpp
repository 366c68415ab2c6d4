// What a document costs in resident memory and what comes back when it is
// closed, as the program has it (tuned allocator, command table, workers):
// resident memory before any document is open, after many renders of the
// world map (pst-geo-doc.pdf, 45 pages) at a high scale with its service
// still open (and the process's peak), and after clear_render_cache once its
// workers have ended; then the time of the next document's first large
// render. Prints one JSON line; bench/memory_bench.sh runs it.
//
// usage: bench_memory [RENDERS] [SCALE]
//   RENDERS  renders of distinct pictures (default 90): every page, then the
//            next rotation, then the next scale step, so each one misses
//            both caches
//   SCALE    render scale (default 6: 3570 x 5052 px for an A4 page)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/commands.h"
#include "base/allocator.h"
#include "base/json_writer.h"
#include "bench_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

karv::Reply call(karv::CommandHost& host, const char* command, const std::string& args) {
  karv::Reply r = host.call(command, karv::Payload::json(args));
  if (r.kind == karv::Reply::Kind::Error) {
    std::fprintf(stderr, "%s failed: %s\n", command, r.body.c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  karv::tune_allocator();
  const int renders = argc > 1 ? std::atoi(argv[1]) : 90;
  const double scale = argc > 2 ? std::atof(argv[2]) : 6.0;
  constexpr int kPages = 45;

  const fs::path data = fs::absolute(fs::path(argv[0]).parent_path() / ".." / "bench" / "data");
  const std::string path = karv::json::quote((data / "pst-geo-doc.pdf").string());

  BenchHost bench_host;
  if (!bench_host.start()) return 1;
  karv::CommandHost& host = bench_host.host;
  const double before = status_mb("VmRSS:");

  const auto t0 = Clock::now();
  double png_mb = 0;
  for (int i = 0; i < renders; ++i) {
    const int page = i % kPages, rotation = 90 * (i / kPages % 4), step = i / (kPages * 4);
    char s[32];
    std::snprintf(s, sizeof s, "%.6f", scale * (1 + 0.002 * step));
    png_mb += call(host, "render_page",
                   "{\"path\":" + path + ",\"pageIndex\":" + std::to_string(page) + ",\"scale\":" + s +
                       ",\"rotation\":" + std::to_string(rotation) + "}")
                  .body.size() /
              1e6;
  }
  const double render_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the workers go idle
  const double open = status_mb("VmRSS:");
  const double peak = status_mb("VmHWM:");

  call(host, "clear_render_cache", "{\"path\":" + path + "}");
  // The workers end on their own once the queue is closed: the one that holds
  // PDFium closes the document, then each of the others takes PDFium in turn.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double closed = status_mb("VmRSS:");

  // What giving the memory back costs the next document: its first render at
  // 5120 px faults in afresh what the heap no longer holds.
  const std::string next = karv::json::quote((data / "examples.pdf").string());  // p44: 612 x 792 pt
  const auto t1 = Clock::now();
  call(host, "render_page", "{\"path\":" + next + ",\"pageIndex\":43,\"scale\":" + std::to_string(5120.0 / 792) +
                                ",\"rotation\":0}");
  const double next_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();

  std::printf(
      "{\"renders\":%d,\"scale\":%.3g,\"render_s\":%.1f,\"png_mb\":%.0f,\"rss_before_mb\":%.0f,"
      "\"rss_open_mb\":%.0f,\"peak_mb\":%.0f,\"rss_closed_mb\":%.0f,\"closed_over_before_mb\":%.0f,"
      "\"next_render_ms\":%.1f}\n",
      renders, scale, render_s, png_mb, before, open, peak, closed, closed - before, next_ms);
  std::fflush(stdout);
  _exit(0);  // render workers are detached threads that may still hold PDFium
}
