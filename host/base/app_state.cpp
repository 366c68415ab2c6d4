// setup_app: the host's directories and its one AppState (see app_state.h).
#include "base/app_state.h"

#include <system_error>

#include "base/paths.h"

namespace karv {

Result<std::shared_ptr<AppState>> setup_app(const AppHandle& app, const std::filesystem::path& resources) {
  auto data = app.app_data_dir();
  if (!data) return make_error("no app data dir: " + data.error());
  auto state = std::make_shared<AppState>();
  state->cache_dir = *data / "render_cache";
  std::error_code ignored;  // the render cache copes with a missing directory
  std::filesystem::create_directories(state->cache_dir, ignored);
  state->resource_dir = resources;
  return state;
}

Result<std::shared_ptr<AppState>> setup_app(const AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return make_error("no app data dir: " + data.error());
  auto res = resource_dir();
  if (!res) return make_error("no resource dir: " + res.error());
  return setup_app(app, *res);
}

}  // namespace karv
