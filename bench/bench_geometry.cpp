// get_page_geometry through the command table, as the page calls it, on one
// page of a real drawing: the service is started and the document opened by
// an untimed first call, then every timed call loads, walks and closes the
// page afresh. Prints one JSON line for bench/geometry_vs_pdfjs.sh.
//
// Usage: bench_geometry FILE.pdf PAGE(1-based) RUNS
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE.pdf PAGE RUNS\n", argv[0]);
    return 2;
  }
  const std::string file = std::filesystem::absolute(argv[1]).string();
  const long page = std::atol(argv[2]);
  const int runs = std::atoi(argv[3]);

  karv::tune_allocator();  // as the program's entries do
  BenchHost bench_host;
  if (!bench_host.start()) return 1;
  karv::CommandHost& host = bench_host.host;
  karv::AppState& state = *bench_host.state;

  const std::string args =
      "{\"path\":" + karv::json::quote(file) + ",\"pageIndex\":" + std::to_string(page - 1) + "}";
  std::vector<double> ms;
  std::size_t reply_bytes = 0;
  for (int i = 0; i <= runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    karv::Reply r = host.call("get_page_geometry", karv::Payload::json(args));
    const auto t1 = std::chrono::steady_clock::now();
    if (r.kind != karv::Reply::Kind::Json) {
      std::fprintf(stderr, "get_page_geometry failed: %s\n", r.body.c_str());
      return 1;
    }
    reply_bytes = r.body.size();
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  (void)karv::pages::close_document_service(state, file);
  std::sort(ms.begin(), ms.end());
  std::printf("{\"median_ms\":%.3f,\"min_ms\":%.3f,\"reply_bytes\":%zu}\n", ms[ms.size() / 2], ms.front(),
              reply_bytes);
  return 0;
}
