// Per-user and resource directories on Linux (see paths.h).
#include "base/paths.h"

#include <cstdlib>
#include <system_error>

#include "base/config.h"
#include "base/platform.h"

namespace karv {

// XDG_DATA_HOME wins only when set, non-empty and absolute; otherwise HOME/.local/share is used.
// For example, XDG_DATA_HOME="data" with HOME="/home/u" gives /home/u/.local/share.
Result<std::filesystem::path> user_data_base() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home && std::filesystem::path(home).is_absolute())
    return std::filesystem::path(home) / ".local" / "share";
  return make_error("neither XDG_DATA_HOME nor HOME names an absolute folder");
}

Result<std::filesystem::path> app_data_dir() {
  auto base = user_data_base();
  // An error passes straight through, so callers see the text from user_data_base.
  if (!base) return base;
  return *base / config::kIdentifier;
}

Result<std::filesystem::path> web_data_dir() {
  auto base = user_data_base();
  if (!base) return base;
  return *base / config::kProductName;
}

Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  // The link target of /proc/self/exe is the running executable's path, and its parent is the
  // resource folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot read /proc/self/exe: " + ec.message());
  return exe.parent_path();
}

// Forwards to the free function, so each call reads the environment again.
Result<std::filesystem::path> HeadlessApp::app_data_dir() const { return karv::app_data_dir(); }

}  // namespace karv
