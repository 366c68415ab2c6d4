// Window main's plug-in grants (see permissions.h).
#include "bridge/permissions.h"

namespace karv {

// Splits at the first "|": "plugin:dialog|open" gives {"dialog", "open"}, "plugin:a|b|c" gives
// {"a", "b|c"}, and "plugin:event" gives {"event", ""}. Both parts view into `name`, which must
// outlive the result.
std::optional<PluginCall> parse_plugin_call(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return PluginCall{rest, {}};
  return PluginCall{rest.substr(0, bar), rest.substr(bar + 1)};
}

// Exactly eight grants. Nothing for "fs" is granted, so fs calls are refused before the plug-in
// sees them.
Permissions Permissions::main_window() {
  Permissions p;
  p.allow("event", "listen");
  p.allow("event", "unlisten");
  p.allow("dialog", "open");
  p.allow("dialog", "save");
  p.allow("updater", "check");
  p.allow("updater", "download");
  p.allow("updater", "install");
  p.allow("updater", "download_and_install");
  return p;
}

void Permissions::allow(std::string_view plugin, std::string_view operation) {
  granted_.insert(key(plugin, operation));
}

// A PluginCall from parse_plugin_call never has a "|" in its plugin part. The check below matters
// for calls built otherwise, where ("a|b", "c") and ("a", "b|c") would both join to "a|b|c".
bool Permissions::allows(const PluginCall& call) const {
  if (call.plugin.empty() || call.operation.empty()) return false;
  // A plug-in name holds no "|", so the joined key is unambiguous.
  if (call.plugin.find('|') != std::string_view::npos) return false;
  return granted_.contains(key(call.plugin, call.operation));
}

std::string Permissions::key(std::string_view plugin, std::string_view operation) {
  std::string k(plugin);
  k += '|';
  k += operation;
  return k;
}

// For example, "plugin:fs|read" gives "plugin:fs|read not allowed on window main".
std::string not_allowed_text(std::string_view name) {
  return std::string(name) + " not allowed on window main";
}

}  // namespace karv
