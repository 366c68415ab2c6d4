// AppState: the one host state of the process, registered by setup_app and
// shared by every command of the page service. The two paths are written
// once before the first command and only read afterwards (no lock). Each of
// the three locked fields has its own lock; no code path holds two of them
// at once, and a document's queue lock may be taken under `services`, never
// the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/platform.h"
#include "base/poison_lock.h"
#include "base/result.h"

namespace karv {

namespace pages {
struct DocumentService;  // host/pages/document_service.h
}

struct CacheSizeMemo {
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point measured_at;
};

struct AppState {
  std::filesystem::path cache_dir;     // <app data>/render_cache
  std::filesystem::path resource_dir;  // folder of the executable
  // Keys are document path texts exactly as the page sent them.
  Poisonable<std::map<std::string, std::shared_ptr<pages::DocumentService>>> services;
  Poisonable<std::set<std::string>> hung_paths;
  Poisonable<std::optional<CacheSizeMemo>> cache_size_memo;
};

// The setup hook: resolves the application-data directory (failure:
// "no app data dir: …"), creates its render_cache (a failure is ignored),
// resolves the resource directory (failure: "no resource dir: …") and builds
// the state. The caller stops the program on failure.
Result<std::shared_ptr<AppState>> setup_app(const AppHandle& app);

// The same with the resource directory given (tests point it at the build).
Result<std::shared_ptr<AppState>> setup_app(const AppHandle& app, const std::filesystem::path& resource_dir);

}  // namespace karv
