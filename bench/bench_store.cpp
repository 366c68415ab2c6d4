// Document store: base64 decoding of one 4 MiB piece, one whole
// save_binary_file_b64 call of such a piece through the command table, and
// what the flushes before a replacing rename cost: a keyed-store write and
// read of a 100 KB value, and rename_file of a 4 MiB file, each with and
// without them (the program always flushes).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/commands.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "store/base64.h"
#include "store/file_commands.h"
#include "store/file_io.h"
#include "store/keyed_store.h"

namespace {

namespace fs = std::filesystem;
using karv::store::base64::max_decoded_size;

constexpr std::size_t kPiece = 4u << 20;  // the page's slice of a file

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string encode(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (in.size() - i == 1) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A scratch folder on the disk the build lives on (not /tmp, which may be
// memory, where a flush costs nothing). Removed when the run ends.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::current_path() / "bench-store-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

class BenchApp : public karv::HeadlessApp {
 public:
  karv::Result<fs::path> app_data_dir() const override { return scratch().path / "com.karv.app"; }
};

void BM_Base64Decode4MiB(benchmark::State& st) {
  const std::string text = encode(random_bytes(kPiece, 1));
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[max_decoded_size(text.size())]);
  for (auto _ : st) {
    auto n = karv::store::base64::decode(text, out.get());
    benchmark::DoNotOptimize(*n);
    benchmark::ClobberMemory();
  }
  // Bytes per second counts decoded bytes; the text is 4/3 as long.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kPiece));
  st.counters["text_B/s"] = benchmark::Counter(static_cast<double>(text.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Base64Decode4MiB)->Unit(benchmark::kMillisecond);

// One whole call as the page sends it: argument decoding, base64 decoding,
// the write and the reply. range(0) is `append`: 0 writes a file that does
// not exist yet (the first slice of a save), 1 extends one (every later
// slice; the file is cut back while the clock is stopped every 50 slices,
// a 200 MB drawing set).
void BM_SaveB64CallThroughTable(benchmark::State& st) {
  BenchApp app;
  karv::Runtime rt;
  karv::CommandHost host(app, rt);
  const bool append = st.range(0) != 0;
  const std::string path = (scratch().path / "Level 1.pdf.karvtmp").string();
  const std::string json = R"({"path":")" + path + R"(","datab64":")" + encode(random_bytes(kPiece, 2)) +
                           R"(","append":)" + (append ? "true" : "false") + "}";
  auto restart = [&] {
    fs::remove(path);
    if (append && !karv::store::write_file_chunk(path, {}, false)) st.SkipWithError("cannot create the file");
  };
  restart();
  int slices = 0;
  for (auto _ : st) {
    if (!append || ++slices % 50 == 0) {
      st.PauseTiming();
      restart();
      st.ResumeTiming();
    }
    karv::Reply r = host.call("save_binary_file_b64", karv::Payload::json(json));
    if (r.kind != karv::Reply::Kind::Json) st.SkipWithError(r.body.c_str());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kPiece));
}
BENCHMARK(BM_SaveB64CallThroughTable)->ArgName("append")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keyed-store write then read of a 100 KB value; range(0) is the flush.
void BM_KeyedWriteRead100KB(benchmark::State& st) {
  BenchApp app;
  const std::string value(100'000, 'x');
  karv::store::io::set_flush_enabled(st.range(0) != 0);
  for (auto _ : st) {
    auto w = karv::store::write_autosave_file(app, "autosave_bench", value);
    if (!w) st.SkipWithError(w.error().c_str());
    auto r = karv::store::read_autosave_file(app, "autosave_bench");
    if (!r || !*r || (*r)->size() != value.size()) st.SkipWithError("read back failed");
  }
  karv::store::io::set_flush_enabled(true);
}
BENCHMARK(BM_KeyedWriteRead100KB)->ArgName("flush")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// rename_file of a freshly written 4 MiB file onto an existing one; range(0)
// is the flush of the source before the move and of the directory after it.
void BM_RenameFile4MiB(benchmark::State& st) {
  const std::string bytes = random_bytes(kPiece, 3);
  const std::string tmp = (scratch().path / "drawing.pdf.karvtmp").string();
  const std::string target = (scratch().path / "drawing.pdf").string();
  karv::store::io::set_flush_enabled(st.range(0) != 0);
  for (auto _ : st) {
    st.PauseTiming();
    auto w = karv::store::save_binary_file(tmp, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    st.ResumeTiming();
    auto r = karv::store::rename_file(tmp, target);
    if (!w || !r) st.SkipWithError("write or rename failed");
  }
  karv::store::io::set_flush_enabled(true);
}
BENCHMARK(BM_RenameFile4MiB)->ArgName("flush")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
