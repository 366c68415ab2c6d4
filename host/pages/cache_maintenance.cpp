// Render-cache maintenance (see cache_maintenance.h).
#include "pages/cache_maintenance.h"

#include "app/json_writer.h"

namespace karv::pages {

std::string to_json(const CacheCleanup& c) {
  std::string out = "{\"deleted_files\":";
  json::append_u64(out, c.deleted_files);
  out += ",\"freed_bytes\":";
  json::append_u64(out, c.freed_bytes);
  out += '}';
  return out;
}

Result<std::uint64_t> get_render_cache_size(AppState&) { return make_error("not implemented yet"); }
Result<void> clear_all_render_cache(AppState&) { return make_error("not implemented yet"); }
Result<CacheCleanup> manage_render_cache(AppState&, std::optional<std::uint64_t>) {
  return make_error("not implemented yet");
}

}  // namespace karv::pages
