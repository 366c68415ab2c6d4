// Command dispatch: one in-process round trip of a small command, and the
// argument decoding of one save_binary_file_b64 call with a 4 MiB piece and
// of one save_binary_file call with a 1 MiB byte list.
#include <benchmark/benchmark.h>

#include <random>

#include "app/commands.h"
#include "base/args.h"
#include "base/platform.h"
#include "base/runtime.h"

namespace {

// The base64 text of 4 MiB of random bytes inside the page's argument object.
std::string b64_call_json() {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(1);
  std::string b64;
  const std::size_t groups = (4u << 20) / 3 + 1;
  b64.reserve(groups * 4);
  for (std::size_t i = 0; i < groups * 4; ++i) b64.push_back(abc[rng() & 63]);
  return R"({"path":"/home/u/Drawings/Level 1.pdf.karvtmp","datab64":")" + b64 + R"(","append":true})";
}

void BM_DecodeB64CallArgs(benchmark::State& st) {
  const std::string json = b64_call_json();
  for (auto _ : st) {
    karv::Payload p = karv::Payload::json(json);
    auto args = karv::Args::parse("save_binary_file_b64", p);
    auto path = args->text("path");
    auto data = args->text("datab64");
    auto append = args->boolean("append");
    benchmark::DoNotOptimize(data->size());
    benchmark::DoNotOptimize(*append);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * json.size()));
}
BENCHMARK(BM_DecodeB64CallArgs)->Unit(benchmark::kMillisecond);

// The page's other way to send bytes: a save_binary_file call whose data is
// a JSON array of 1 MiB of byte values (3.7 MB JSON), every element checked.
void BM_DecodeByteListCallArgs(benchmark::State& st) {
  std::mt19937 rng(1);
  std::string json = R"({"path":"/home/u/.local/share/com.karv.app/diagnostic.log","data":[)";
  for (std::size_t i = 0; i < (1u << 20); ++i) {
    if (i) json += ',';
    json += std::to_string(rng() & 255);
  }
  json += "]}";
  for (auto _ : st) {
    karv::Payload p = karv::Payload::json(json);
    auto args = karv::Args::parse("save_binary_file", p);
    auto data = args->bytes("data");
    benchmark::DoNotOptimize(data->size());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * json.size()));
}
BENCHMARK(BM_DecodeByteListCallArgs)->Unit(benchmark::kMillisecond);

void BM_SmallCommandRoundTrip(benchmark::State& st) {
  karv::HeadlessApp app;
  karv::Runtime rt;
  karv::CommandHost host(app, rt);
  for (auto _ : st) {
    karv::Reply r = host.call("get_page_info", karv::Payload::json(R"({"nopath":1})"));
    benchmark::DoNotOptimize(r.body.size());
  }
}
BENCHMARK(BM_SmallCommandRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
