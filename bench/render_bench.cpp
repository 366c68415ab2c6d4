// The render road measured on real drawings, with its peers in the same run:
// PDFium's raster alone, the PNG deflate engines, cold render_page through a
// document service, whole processes per page (karv-cli, pdftoppm, mutool
// draw) with their peak memory, a 30-page scroll against mutool in one
// process, and memory and disk cache hits. Medians of several runs.
//
// usage: render_bench [--runs N] [--scroll PDF FIRST] [--hits PDF PAGE] PDF:PAGE...
// (pages 1-based, as the peers count them)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/app_state.h"
#include "base/paths.h"
#include "pages/document_service.h"
#include "pages/pdfium.h"
#include "pages/png_encoder.h"
#include "pages/render_cache_files.h"
#include "pages/render_commands.h"
#include "pages/render_page_png.h"

// The inherited environment, copied after the per-run extra entries into each spawned measuring
// process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace karv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sorts a copy; with an even count it averages the middle two, so {4, 1, 3, 2} gives 2.5, and an
// empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Host for setup_app with its data folder under the given root; close requests and emitted events
// both report false.
class BenchApp : public AppHandle {
 public:
  explicit BenchApp(fs::path root) : root_(std::move(root)) {}
  Result<fs::path> app_data_dir() const override { return root_ / "com.karv.app"; }
  bool request_close(std::string_view) override { return false; }
  bool emit(std::string_view, std::string_view) override { return false; }

 private:
  fs::path root_;
};

// Runs per measurement, set by --runs and read by raster_and_encode, cold_render_page and
// whole_processes; scroll and cache_hits use fixed counts of 3 and 51.
int runs = 5;
fs::path self_dir;  // the build directory: karv-cli, libpdfium.so, this program

// Filled from the measuring process's result file; status stays -1 when the spawn fails or the
// file cannot be read as three numbers, and otherwise holds the raw wait status, so any nonzero
// value counts as failure.
struct ProcResult {
  double ms = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// Peak memory of a child: Linux keeps the memory high-water mark of the
// process image that exec replaced, so a child spawned straight from this
// (large) process would report our peak. A fresh, small copy of this program
// (--exec-measure) forks the real child and reports its figures instead.
int exec_measure(int argc, char** argv) {
  // Argument layout is render_bench --exec-measure OUT PROGRAM ARGS...: argv[2] is the result file
  // and argv+3 the child's command, which execvp looks up on PATH; a failed exec ends the child
  // with 127.
  const char* out = argv[2];
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  struct rusage ru {};
  int status = 0;
  // wait4 returns the child's rusage, whose ru_maxrss is in kilobytes on Linux; the time written
  // includes the fork and exec.
  wait4(pid, &status, 0, &ru);
  FILE* f = std::fopen(out, "w");
  if (!f) return 1;
  std::fprintf(f, "%f %ld %d\n", ms_since(t0), ru.ru_maxrss, status);
  std::fclose(f);
  (void)argc;
  return 0;
}

// Runs a whole process, output discarded; wall time and peak memory.
ProcResult run(const std::vector<std::string>& cmd, const std::vector<std::string>& extra_env = {}) {
  // One result file per benchmark process, reused by each run in turn and removed after reading.
  const std::string result_file =
      (fs::temp_directory_path() / ("karv-bench-measure-" + std::to_string(::getpid()))).string();
  std::vector<std::string> argv = {(self_dir / "render_bench").string(), "--exec-measure", result_file};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Extra entries go ahead of the inherited ones, so the XDG_DATA_HOME given for karv-cli sits
  // before any inherited value.
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both output streams of the measuring process, and so of the measured child that inherits them,
  // go to /dev/null.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ProcResult r;
  pid_t pid;
  // posix_spawn takes args[0] as a path, with no PATH search; on failure r keeps status -1.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (FILE* f = std::fopen(result_file.c_str(), "r")) {
      if (std::fscanf(f, "%lf %ld %d", &r.ms, &r.max_rss_kb, &r.status) != 3) r.status = -1;
      std::fclose(f);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  std::remove(result_file.c_str());
  return r;
}

struct Target {
  std::string pdf;
  int page = 1;  // 1-based
  std::string label;
};

struct Row {
  std::string what, figure, target;
};
std::vector<Row> rows;

// Prints the figure at once and keeps it for the Markdown table at the end of main.
void row(std::string what, std::string figure, std::string target = "") {
  std::printf("  %-70s %s\n", what.c_str(), figure.c_str());
  rows.push_back({std::move(what), std::move(figure), std::move(target)});
}

// Formats up to three doubles; the format must take only doubles, and arguments past those it
// names are not read.
std::string fmt(const char* f, double a, double b = 0, double c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}


// PDFium's raster alone and the PNG engines on its pixels; needs the PDFium
// right, so it runs while no service holds it.
void raster_and_encode(const Target& t, float scale, double& raster_ms) {
  // Binds its own PDFium instance, separate from any document service.
  auto lib = pages::pdfium::Library::bind(pages::pdfium::library_path(self_dir));
  if (!lib) {
    std::fprintf(stderr, "%s\n", lib.error().c_str());
    std::exit(1);
  }
  (*lib)->initialise();
  auto doc = (*lib)->load_document(t.pdf);
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().c_str());
    std::exit(1);
  }
  std::vector<double> times;
  // The last bitmap is kept so every encoder works on the same pixels; img below only views its
  // buffer, so keep must outlive every encode.
  std::optional<pages::pdfium::Bitmap> keep;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto bmp = pages::render_page_bitmap(*doc, t.page - 1, scale, 0);
    times.push_back(ms_since(t0));
    if (!bmp) {
      std::fprintf(stderr, "%s\n", bmp.error().c_str());
      std::exit(1);
    }
    keep.emplace(std::move(*bmp));
  }
  raster_ms = median(times);
  const pages::RgbaImage img{keep->buffer(), static_cast<std::uint32_t>(keep->width()),
                             static_cast<std::uint32_t>(keep->height()), static_cast<std::size_t>(keep->stride())};
  std::printf("%s p%d at %.4g: %ux%u px, PDFium raster %.1f ms\n", t.label.c_str(), t.page, scale, img.width,
              img.height, raster_ms);
  // The band count is 0 for the two unbanded engines and for the auto entry.
  struct Engine {
    const char* name;
    pages::Deflater d;
    unsigned bands;
  } const engines[] = {{"zlib level 1", pages::Deflater::Zlib, 0},  {"ISA-L level 1", pages::Deflater::Isal, 0},
                       {"ISA-L bands x2", pages::Deflater::IsalBands, 2}, {"ISA-L bands x4", pages::Deflater::IsalBands, 4},
                       {"ISA-L bands x8", pages::Deflater::IsalBands, 8}, {"ISA-L bands auto", pages::Deflater::IsalBands, 0}};
  for (const auto& e : engines) {
    std::vector<double> et;
    std::size_t size = 0;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto png = pages::encode_png(img, e.d, e.bands);
      et.push_back(ms_since(t0));
      // The size reported is that of the last run's PNG; every run encodes the same image.
      size = png->size();
    }
    std::printf("    encode %-18s %8.1f ms  %9zu bytes\n", e.name, median(et), size);
  }
}

// Cold render_page through a running service: each run asks for a scale
// whose cache key is new, so both caches miss.
double cold_render_page(AppState& state, const Target& t, float scale) {
  // runs + 1 calls at 1.002, 1.004, ... times the base scale (1.503, 1.506 for 1.5), so no two
  // share a cache key; the first call's time is dropped, and the render cache is cleared
  // afterwards so later measurements start cold.
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const float s = scale * (1.0f + 0.002f * static_cast<float>(i + 1));
    const auto t0 = Clock::now();
    auto r = pages::render_page(state, t.pdf, t.page - 1, s, 0);
    const double ms = ms_since(t0);
    if (!r) {
      std::fprintf(stderr, "render_page: %s\n", r.error().c_str());
      std::exit(1);
    }
    if (i) times.push_back(ms);  // the first run starts the service (bind, load)
  }
  (void)pages::clear_render_cache(state, t.pdf);
  return median(times);
}

// Median wall times and the largest peak memory over all runs, in KB, for karv-cli, pdftoppm and
// mutool.
struct Peers {
  double ours_ms, pdftoppm_ms, mutool_ms;
  long ours_kb, pdftoppm_kb, mutool_kb;
};

Peers whole_processes(const Target& t, float scale, const fs::path& tmp) {
  // The peers take resolution in dpi, 72 pt per inch times the scale, so 1.5 gives 108.
  const std::string dpi = fmt("%.4f", 72.0 * scale);
  const std::string page = std::to_string(t.page);
  std::vector<double> a, b, c;
  long ka = 0, kb = 0, kc = 0;
  for (int i = 0; i < runs; ++i) {
    // A fresh data folder per karv-cli run, passed as XDG_DATA_HOME and removed after, keeps its
    // render cache empty so each process renders cold.
    const fs::path data = tmp / ("cli" + std::to_string(i));
    fs::create_directories(data);
    // karv-cli takes the 0-based page index in its JSON; the peers take the 1-based page number.
    const std::string args = "{\"path\":\"" + t.pdf + "\",\"pageIndex\":" + std::to_string(t.page - 1) +
                             ",\"scale\":" + fmt("%.6f", scale) + ",\"rotation\":0}";
    auto r1 = run({(self_dir / "karv-cli").string(), "render_page", args, "-o", (tmp / "ours.png").string()},
                  {"XDG_DATA_HOME=" + data.string()});
    fs::remove_all(data);
    auto r2 = run({"pdftoppm", "-png", "-r", dpi, "-f", page, "-l", page, "-singlefile", t.pdf,
                   (tmp / "poppler").string()});
    auto r3 = run({"mutool", "draw", "-q", "-r", dpi, "-o", (tmp / "mupdf.png").string(), t.pdf, page});
    // Any nonzero wait status, including -1 from a failed measurement, stops the whole benchmark.
    if (r1.status || r2.status || r3.status) {
      std::fprintf(stderr, "a whole-process run failed (%d %d %d)\n", r1.status, r2.status, r3.status);
      std::exit(1);
    }
    a.push_back(r1.ms), b.push_back(r2.ms), c.push_back(r3.ms);
    ka = std::max(ka, r1.max_rss_kb), kb = std::max(kb, r2.max_rss_kb), kc = std::max(kc, r3.max_rss_kb);
  }
  return {median(a), median(b), median(c), ka, kb, kc};
}

// Three rounds; each wipes and recreates the cache folder so the disk cache starts empty, renders
// 30 consecutive pages through one service and clears its render cache, then has mutool draw the
// same range at 108 dpi (scale 1.5) into per-page files in one process.
void scroll(AppState& state, const std::string& pdf, int first, const fs::path& tmp) {
  std::vector<double> ours, mu;
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(state.cache_dir);
    fs::create_directories(state.cache_dir);
    const auto t0 = Clock::now();
    for (int p = first; p < first + 30; ++p) {
      auto r = pages::render_page(state, pdf, p - 1, 1.5f, 0);
      if (!r) std::exit(1);
    }
    ours.push_back(ms_since(t0));
    (void)pages::clear_render_cache(state, pdf);
    auto m = run({"mutool", "draw", "-q", "-r", "108", "-o", (tmp / "scroll%d.png").string(), pdf,
                  std::to_string(first) + "-" + std::to_string(first + 29)});
    mu.push_back(m.ms);
  }
  std::printf("scroll 30 pages from p%d at 1.5: ours %.0f ms, mutool one process %.0f ms\n", first, median(ours),
              median(mu));
  // The ratio is mutool's time over ours, so a value above 1 means ours took less.
  row("30-page scroll at 1.5 (examples.pdf p" + std::to_string(first) + "-" + std::to_string(first + 29) +
          "), one service vs mutool draw in one process",
      fmt("%.0f ms vs %.0f ms (%.2fx)", median(ours), median(mu), median(mu) / median(ours)), "ours faster");
}

// Primes the memory cache with one render, then times 51 repeats of it as memory hits and 51
// renders of copies written straight to disk cache files as disk hits.
void cache_hits(AppState& state, const std::string& pdf, int page) {
  // A scale whose PNG comes near 1 MB.
  auto first = pages::render_page(state, pdf, page - 1, 1.0f, 0);
  if (!first) std::exit(1);
  // PNG size grows roughly with pixel count, the square of the scale: a 250 000-byte PNG at 1.0
  // gives sqrt(4) = 2.
  const float scale = std::sqrt(1e6f / static_cast<float>(first->size()));
  auto png = pages::render_page(state, pdf, page - 1, scale, 0);
  if (!png) std::exit(1);
  std::vector<double> mem, disk;
  for (int i = 0; i < 51; ++i) {
    const auto t0 = Clock::now();
    auto r = pages::render_page(state, pdf, page - 1, scale, 0);
    mem.push_back(ms_since(t0));
  }
  // Disk hits: the same PNG under page numbers no earlier request used.
  const fs::path dir = state.cache_dir / pages::document_dir_name(pdf) / std::to_string(pages::modified_secs(pdf));
  for (int i = 0; i < 51; ++i) {
    // Indices 10000 to 10050 are written with the cache's own path and store functions, so
    // render_page finds them on disk with no memory entry.
    const fs::path f = pages::cache_file_path(state.cache_dir / pages::document_dir_name(pdf),
                                              pages::modified_secs(pdf), 10000 + i, scale, 0);
    pages::store_cache_file(f, 10000 + i, 0, *png);
  }
  for (int i = 0; i < 51; ++i) {
    const auto t0 = Clock::now();
    auto r = pages::render_page(state, pdf, 10000 + i, scale, 0);
    disk.push_back(ms_since(t0));
    if (!r || r->size() != png->size()) std::exit(1);
  }
  (void)pages::clear_render_cache(state, pdf);
  std::printf("cache hits of a %zu-byte PNG: memory %.3f ms, disk %.3f ms\n", png->size(), median(mem), median(disk));
  row(fmt("memory-cache hit, %.2f MB PNG (render_page round trip)", png->size() / 1e6), fmt("%.3f ms", median(mem)),
      "< 1 ms");
  row(fmt("disk-cache hit, %.2f MB PNG (render_page round trip)", png->size() / 1e6), fmt("%.3f ms", median(disk)),
      "< 5 ms");
}

}  // namespace

int main(int argc, char** argv) {
  // The measuring copy is dispatched before anything else, so it neither tunes the allocator nor
  // binds PDFium and stays small.
  if (argc > 3 && std::strcmp(argv[1], "--exec-measure") == 0) return exec_measure(argc, argv);
  karv::tune_allocator();  // as the program's entries do
  self_dir = *karv::resource_dir();
  std::vector<Target> targets;
  std::string scroll_pdf, hits_pdf;
  int scroll_first = 1, hits_page = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag missing its values falls through to target parsing and, having no colon, ends the
    // program with 2.
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--scroll" && i + 2 < argc) scroll_pdf = argv[++i], scroll_first = std::atoi(argv[++i]);
    else if (a == "--hits" && i + 2 < argc) hits_pdf = argv[++i], hits_page = std::atoi(argv[++i]);
    else {
      Target t;
      // The last colon splits PDF from page, so a path containing colons still parses.
      const auto colon = a.rfind(':');
      if (colon == std::string::npos) return 2;
      t.pdf = fs::absolute(a.substr(0, colon)).string();
      t.page = std::atoi(a.c_str() + colon + 1);
      t.label = fs::path(t.pdf).filename().string();
      targets.push_back(t);
    }
  }
  // Scratch folder per process for the app data, peer outputs and karv-cli data folders, removed
  // at the end.
  const fs::path tmp = fs::temp_directory_path() / ("karv-render-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  BenchApp app(tmp / "data");
  auto state = karv::setup_app(app, self_dir);
  if (!state) return 1;

  for (const auto& t : targets) {
    // The scale at which the page's long side is 5120 px.
    double long_side = 0;
    {
      // Page size in points from a separately bound instance, released at the end of this block
      // before raster_and_encode binds another; 842 pt gives 5120/842, about 6.08.
      auto lib = pages::pdfium::Library::bind(pages::pdfium::library_path(self_dir));
      (*lib)->initialise();
      auto doc = (*lib)->load_document(t.pdf);
      auto p = doc->load_page(static_cast<std::uint16_t>(t.page - 1));
      long_side = std::max(p->width(), p->height());
    }
    const float s5120 = static_cast<float>(5120.0 / long_side);
    for (float scale : {1.5f, s5120}) {
      double raster = 0;
      // For each scale raster_and_encode runs before cold_render_page, whose service work ends
      // with clear_render_cache.
      raster_and_encode(t, scale, raster);
      const double cold = cold_render_page(**state, t, scale);
      const auto peers = whole_processes(t, scale, tmp);
      const std::string at = t.label + " p" + std::to_string(t.page) + fmt(" at %.4g", scale);
      // Overhead is what the full call adds over the raster: 65 ms cold over 50 ms raster is 30%.
      std::printf("  cold render_page %.1f ms (raster %.1f ms, overhead %.0f%%)\n", cold, raster,
                  100 * (cold - raster) / raster);
      std::printf("  whole process: karv-cli %.0f ms / %ld MB, pdftoppm %.0f ms / %ld MB, mutool %.0f ms / %ld MB\n",
                  peers.ours_ms, peers.ours_kb / 1024, peers.pdftoppm_ms, peers.pdftoppm_kb / 1024, peers.mutool_ms,
                  peers.mutool_kb / 1024);
      // Comparing scale with 1.5f is exact because both come from the same float literal; only the
      // 1.5 row gets a target.
      row("cold render_page, " + at, fmt("%.1f ms (raster %.1f ms, %+.0f%%)", cold, raster, 100 * (cold - raster) / raster),
          scale == 1.5f ? "overhead < 30% of raster" : "");
      row("one page per process, " + at + ": karv-cli vs pdftoppm vs mutool",
          fmt("%.0f / %.0f / %.0f ms", peers.ours_ms, peers.pdftoppm_ms, peers.mutool_ms), "ours fastest");
      // Peak-memory rows are written only for the 5120-px scale, with no target.
      if (scale != 1.5f)
        row("peak memory, 5120-px render, " + t.label + ": karv-cli vs pdftoppm vs mutool",
            fmt("%.0f / %.0f / %.0f MB", peers.ours_kb / 1024.0, peers.pdftoppm_kb / 1024.0, peers.mutool_kb / 1024.0));
    }
  }
  if (!scroll_pdf.empty()) scroll(**state, fs::absolute(scroll_pdf).string(), scroll_first, tmp);
  if (!hits_pdf.empty()) cache_hits(**state, fs::absolute(hits_pdf).string(), hits_page);

  std::printf("\n| what | figure | target |\n|---|---|---|\n");
  for (const auto& r : rows) std::printf("| %s | %s | %s |\n", r.what.c_str(), r.figure.c_str(), r.target.c_str());
  fs::remove_all(tmp);
  return 0;
}
