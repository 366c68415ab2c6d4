// Shared helpers for the host's tests: a temporary directory that removes
// itself, and an application handle whose data directory lies inside one.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/app_state.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/runtime.h"

namespace karv::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "karv-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions that a test may have taken away before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An application whose data directory is <root>/com.karv.app (or none at all),
// recording the events it is asked to emit and the windows it is asked to close.
class TestApp : public AppHandle {
 public:
  explicit TestApp(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::filesystem::path> app_data_dir() const override {
    if (root_.empty()) return make_error("no data folder");
    return root_ / "com.karv.app";
  }
  bool request_close(std::string_view label) override {
    std::lock_guard lock(mu);
    closes.emplace_back(label);
    return has_window;
  }
  bool emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event) + " " + std::string(payload));
    return true;
  }

  std::mutex mu;
  std::vector<std::string> closes;
  std::vector<std::string> events;
  bool has_window = true;

 private:
  std::filesystem::path root_;
};

// The folder of the running test binary: the build directory, where
// libpdfium.so lies beside the executables.
inline std::filesystem::path build_dir() { return *karv::resource_dir(); }

// A whole host, as the program has it, over a temporary data directory.
struct TestHost {
  TempDir dir;
  TestApp app{dir.path()};
  std::shared_ptr<AppState> state;
  Runtime runtime;
  CommandHost host{app, runtime};

  explicit TestHost(std::filesystem::path resources = build_dir()) {
    state = *setup_app(app, resources);
    host.manage(state);
  }
  Reply call(std::string_view name, const std::string& json) { return host.call(name, Payload::json(json)); }
  Reply call(std::string_view name) { return host.call(name, Payload::none()); }
};

}  // namespace karv::test
