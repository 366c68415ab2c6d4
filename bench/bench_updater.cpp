// The updater's own work: verifying a package's signature as it streams in,
// downloading and verifying one from a loopback HTTPS server, and installing a verified package of the real program folder's size
// (libpdfium.so from the build plus a program file) by unpack and swap.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../tests/updater/https_server.h"
#include "../tests/updater/package_maker.h"
#include "base/paths.h"
#include "updater/installer.h"
#include "updater/signing.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
namespace up = karv::updater;

// Fixed seed 7, so every call returns the same bytes; only whole 8-byte groups are filled, which
// covers every size used here (64 MiB and 2 MiB) since both are multiples of 8.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(7);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// The key pair, package and signature are made once outside the timed loop; each iteration builds
// a fresh verifier for the same version and target the package was signed for and feeds it 64 KiB
// slices, as bytes would arrive from a download, so only the streaming check and the final
// comparison are timed.
void BM_VerifyPackage64MiB(benchmark::State& st) {
  auto secret = *up::generate_secret_key();
  auto pub = up::public_key_of(secret);
  const std::string package = random_bytes(64u << 20);
  auto sig = *up::parse_signature(karv::test::sign_package(secret, "1.1.0", "linux-x86_64", package));
  for (auto _ : st) {
    up::PackageVerifier v(pub, "1.1.0", "linux-x86_64");
    for (std::size_t at = 0; at < package.size(); at += 64 * 1024)
      v.update(std::string_view(package).substr(at, 64 * 1024));
    if (!v.finish(sig)) st.SkipWithError("did not verify");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * package.size()));
}
BENCHMARK(BM_VerifyPackage64MiB)->Unit(benchmark::kMillisecond);

// Serves the signed package from a loopback HTTPS server whose certificate is the one trusted; the
// settings name an older current version (1.0.4) than the release (1.1.0), and the release's size
// and signature match the served bytes, so each iteration is a whole download followed by
// verification.
void BM_DownloadAndVerify64MiBOverLoopbackHttps(benchmark::State& st) {
  std::string tmpl = (fs::temp_directory_path() / "karv-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  fs::create_directories(root / "karv");
  karv::test::HttpsServer server(root);
  auto secret = *up::generate_secret_key();
  const std::string package = random_bytes(64u << 20);
  server.serve("/p.tar.gz", karv::test::HttpsServer::Route::ok(package));
  up::UpdaterSettings s;
  s.public_key = up::format_public_key(secret);
  s.current_version = "1.0.4";
  s.target = "linux-x86_64";
  s.program_dir = root / "karv";
  s.program_file = "karv";
  s.fetch.trusted_certificates = server.certificate();
  s.fetch.direct = true;
  up::Release r;
  r.version = *up::parse_version("1.1.0");
  r.url = server.url("/p.tar.gz");
  r.size = package.size();
  r.signature = karv::test::sign_package(secret, "1.1.0", "linux-x86_64", package);
  for (auto _ : st) {
    auto got = up::download_update(s, r, {});
    if (!got) st.SkipWithError(got.error().c_str());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * package.size()));
  fs::remove_all(root);
}
BENCHMARK(BM_DownloadAndVerify64MiBOverLoopbackHttps)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds the package once from the real libpdfium.so and a 2 MiB executable program file, then in
// each iteration stages it beside a program folder and installs it by unpack and swap; creating
// the staging and writing the package file are timed along with the install.
void BM_InstallProgramFolder(benchmark::State& st) {
  std::ifstream lib(*karv::resource_dir() / "libpdfium.so", std::ios::binary);
  std::stringstream ss;
  ss << lib.rdbuf();
  const std::string package = karv::test::make_tar_gz(
      {{"karv", random_bytes(2u << 20), karv::test::PackageEntry::Kind::File, 0755}, {"libpdfium.so", ss.str()}});
  std::string tmpl = (fs::temp_directory_path() / "karv-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  fs::path program = root / "karv";
  fs::create_directories(program);
  std::ofstream(program / "karv") << "old";
  for (auto _ : st) {
    auto staging = up::Staging::create(program);
    std::ofstream(staging->get()->package_file(), std::ios::binary) << package;
    if (!up::install_package(program, **staging, "karv")) st.SkipWithError("install failed");
  }
  st.counters["package_MB"] = static_cast<double>(package.size()) / 1e6;
  fs::remove_all(root);
}
BENCHMARK(BM_InstallProgramFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
