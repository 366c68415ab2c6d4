// Measuring, clearing and tidying the render cache on disk. The commands
// treat `render_cache` as a plain tree of files and subdirectories; when
// `render_cache` itself is a link to a directory, they work on that one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/app_state.h"
#include "base/result.h"

namespace karv::pages {

struct CacheCleanup {
  std::uint32_t deleted_files = 0;
  std::uint64_t freed_bytes = 0;
};

// {"deleted_files":N,"freed_bytes":N}
std::string to_json(const CacheCleanup& c);

// Total bytes of every file under cache_dir (0 when it is missing). A value
// measured less than 30 s ago on the monotonic clock is answered again
// without walking. Fails only on a poisoned memo lock.
Result<std::uint64_t> get_render_cache_size(AppState& state);

// Removes cache_dir with everything under it and creates it again empty (a
// cache_dir that is a link to a directory or a mount point stays, and is
// emptied; a link to nothing stays as it is; folders mounted inside stay);
// fails with the system's text. Leaves the size memo as it is.
Result<void> clear_all_render_cache(AppState& state);

// Deletes files last written more than 30 days ago and every empty
// subdirectory; then, given a cap, deletes files oldest first until the
// total is at most the cap. cache_dir itself always stays. Never fails.
Result<CacheCleanup> manage_render_cache(AppState& state, std::optional<std::uint64_t> max_bytes);

// What the commands take from the world around them: the two clocks and the
// call that deletes. The commands above use the real ones; tests pass their
// own to step time and to make chosen entries undeletable.
struct CacheEnv {
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  // unlinkat's contract; null means the system's own.
  int (*unlink_at)(int dirfd, const char* name, int flags) = nullptr;
};

Result<std::uint64_t> get_render_cache_size(AppState& state, const CacheEnv& env);
Result<CacheCleanup> manage_render_cache(AppState& state, std::optional<std::uint64_t> max_bytes, const CacheEnv& env);

}  // namespace karv::pages
