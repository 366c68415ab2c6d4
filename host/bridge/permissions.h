// Which plug-in operations the page of window `main` may call. A call named
// "plugin:<plugin>|<operation>" reaches its plug-in only when the pair is
// granted here; the host's own commands need no grant.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace karv {

struct PluginCall {
  std::string_view plugin;
  std::string_view operation;
};

// Splits "plugin:<plugin>|<operation>"; nothing when `name` does not start
// with "plugin:" (a host command). A name that starts so but lacks either
// part is a plug-in call with an empty part, which no grant matches.
std::optional<PluginCall> parse_plugin_call(std::string_view name);

class Permissions {
 public:
  // Window main's grants: event subscription (the close event, the file
  // drop, the updater's progress channel), the open and save dialogs, and
  // the updater's check, download, install and download-and-install.
  static Permissions main_window();

  void allow(std::string_view plugin, std::string_view operation);
  bool allows(const PluginCall& call) const;

 private:
  static std::string key(std::string_view plugin, std::string_view operation);
  std::set<std::string, std::less<>> granted_;  // "<plugin>|<operation>"
};

// The refusal text for an operation without a grant.
std::string not_allowed_text(std::string_view name);

}  // namespace karv
