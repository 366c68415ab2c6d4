// A whole host for the benchmark drivers: the command table over a fresh
// temporary data folder (its render cache included), removed at the end,
// with PDFium from the build folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/commands.h"
#include "base/app_state.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/runtime.h"

// VmRSS or VmHWM of this process, in MB.
inline double status_mb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  return 0;
}

class BenchApp : public karv::AppHandle {
 public:
  BenchApp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "karv-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~BenchApp() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  karv::Result<std::filesystem::path> app_data_dir() const override { return root_ / "com.karv.app"; }
  bool request_close(std::string_view) override { return false; }
  bool emit(std::string_view, std::string_view) override { return false; }

 private:
  std::filesystem::path root_;
};

struct BenchHost {
  BenchApp app;
  karv::Runtime runtime;
  karv::CommandHost host{app, runtime};
  std::shared_ptr<karv::AppState> state;

  // Sets the host up as the program does; false (with the reason printed) on failure.
  bool start() {
    auto s = karv::setup_app(app, *karv::resource_dir());
    if (!s) {
      std::fprintf(stderr, "setup: %s\n", s.error().c_str());
      return false;
    }
    state = *s;
    host.manage(state);
    return true;
  }
};
