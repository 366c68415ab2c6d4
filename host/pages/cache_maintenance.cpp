// Render-cache maintenance (see cache_maintenance.h): the size memo and the
// command bodies; the tree walks themselves live in cache_walk.cpp. All three
// commands run whole on the blocking pool.
#include "pages/cache_maintenance.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/json_writer.h"
#include "pages/cache_walk.h"

namespace karv::pages {

namespace {

using namespace std::chrono_literals;

// Opening the File menu again and again walks the cache at most this often.
constexpr auto kMemoLife = 30s;
// Renders untouched for this long are deleted at every tidy.
constexpr auto kMaxAge = std::chrono::seconds(2592000);  // 30 days

bool still_fresh(const CacheSizeMemo& memo, std::chrono::steady_clock::time_point now) {
  // A clock reading before the measurement counts as no time passed.
  return now <= memo.measured_at || now - memo.measured_at < kMemoLife;
}

timespec age_cutoff(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < system_clock::duration::min() + kMaxAge) return timespec{};  // 1970-01-01
  const auto cut = since_epoch - kMaxAge;
  const auto secs = floor<seconds>(cut);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>(duration_cast<nanoseconds>(cut - secs).count())};
}

cache_walk::UnlinkAt unlinker(const CacheEnv& env) { return env.unlink_at ? env.unlink_at : &::unlinkat; }

}  // namespace

std::string to_json(const CacheCleanup& c) {
  std::string out = "{\"deleted_files\":";
  json::append_u64(out, c.deleted_files);
  out += ",\"freed_bytes\":";
  json::append_u64(out, c.freed_bytes);
  out += '}';
  return out;
}

Result<std::uint64_t> get_render_cache_size(AppState& state, const CacheEnv& env) {
  {
    // Held for the look-up only, never during the walk.
    auto memo = state.cache_size_memo.lock();
    if (!memo) return std::move(memo).take_error();
    if (**memo && still_fresh(***memo, env.steady_now())) return (**memo)->bytes;
  }
  std::uint64_t total = 0;
  if (auto root = cache_walk::open_cache_root(state.cache_dir)) total = cache_walk::dir_size(root.get());
  // Two measurements may overlap; the later store wins. A lock poisoned in
  // the meantime only loses the memo, not this answer.
  if (auto memo = state.cache_size_memo.lock()) **memo = CacheSizeMemo{total, env.steady_now()};
  return total;
}

Result<std::uint64_t> get_render_cache_size(AppState& state) { return get_render_cache_size(state, CacheEnv{}); }

Result<void> clear_all_render_cache(AppState& state) {
  // Document services keep running; a worker that loses its file renders it
  // again. The size memo is left as it is on purpose.
  if (auto removed = cache_walk::remove_tree(state.cache_dir); !removed) return removed;
  // A link to nothing (the disk it leads to is not mounted) had nothing to
  // clear; it stays for when the disk comes back, and no folder can be made
  // where it stands.
  if (cache_walk::is_link_to_nothing(state.cache_dir)) return success();
  std::error_code ec;
  std::filesystem::create_directories(state.cache_dir, ec);
  if (ec) return make_error(os_error_text(ec.value()));
  return success();
}

Result<CacheCleanup> manage_render_cache(AppState& state, std::optional<std::uint64_t> max_bytes,
                                         const CacheEnv& env) {
  auto root = cache_walk::open_cache_root(state.cache_dir);
  if (!root) return CacheCleanup{};
  const auto unlink_at = unlinker(env);
  // The age rule hands what it left to the size rule, so one walk serves both.
  cache_walk::CacheFiles kept;
  const auto aged = cache_walk::delete_older_than(root.get(), age_cutoff(env.wall_now()), unlink_at,
                                                  max_bytes ? &kept : nullptr);
  cache_walk::Tally trimmed;
  if (max_bytes) trimmed = cache_walk::trim_cache_to_size(root.get(), std::move(kept), *max_bytes, unlink_at);
  return CacheCleanup{aged.count + trimmed.count, aged.bytes + trimmed.bytes};
}

Result<CacheCleanup> manage_render_cache(AppState& state, std::optional<std::uint64_t> max_bytes) {
  return manage_render_cache(state, max_bytes, CacheEnv{});
}

}  // namespace karv::pages
