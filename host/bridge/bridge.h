// The shell's half of a call from the page, independent of the platform:
// a call named "plugin:<plugin>|<operation>" goes to that plug-in if window
// main is allowed the operation; every other name goes to the command table
// (invoke_handler); a name that neither handles is answered with the
// not-found text. Lives on the main thread: dispatch is called there.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/call.h"
#include "base/platform.h"
#include "bridge/permissions.h"
#include "bridge/plugin.h"

namespace karv {

// The command table's entry point (CommandHost::invoke_handler): false when
// the name is not the table's.
using InvokeHandler = std::function<bool(std::string_view name, Payload payload, ReplyFn reply)>;

class Bridge {
 public:
  explicit Bridge(AppHandle& app) : app_(app), permissions_(Permissions::main_window()) {}

  void add_plugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
  void set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }
  void set_permissions(Permissions permissions) { permissions_ = std::move(permissions); }

  // Routes one call; `reply` is called exactly once, now or later, from any
  // thread.
  void dispatch(std::string_view name, Payload payload, ReplyFn reply);

 private:
  Plugin* find_plugin(std::string_view name) const;

  AppHandle& app_;
  Permissions permissions_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_;
};

}  // namespace karv
