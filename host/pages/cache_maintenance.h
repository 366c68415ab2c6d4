// Measuring, clearing and tidying the render cache on disk. The commands
// treat `render_cache` as a plain tree of files and subdirectories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/result.h"

namespace karv::pages {

struct CacheCleanup {
  std::uint32_t deleted_files = 0;
  std::uint64_t freed_bytes = 0;
};

// {"deleted_files":N,"freed_bytes":N}
std::string to_json(const CacheCleanup& c);

Result<std::uint64_t> get_render_cache_size(AppState& state);
Result<void> clear_all_render_cache(AppState& state);
Result<CacheCleanup> manage_render_cache(AppState& state, std::optional<std::uint64_t> max_bytes);

}  // namespace karv::pages
