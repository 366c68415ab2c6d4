// Routing of one call from the page (see bridge.h).
#include "bridge/bridge.h"

#include <string>

#include "base/args.h"

namespace karv {

Plugin* Bridge::find_plugin(std::string_view name) const {
  for (const auto& p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

void Bridge::dispatch(std::string_view name, Payload payload, ReplyFn reply) {
  if (auto call = parse_plugin_call(name)) {
    // The grant is checked before any plug-in sees the call, so an operation
    // that a plug-in has but the page was not given never runs.
    if (!permissions_.allows(*call)) return reply(Reply::error(not_allowed_text(name)));
    Plugin* plugin = find_plugin(call->plugin);
    if (plugin && plugin->call(call->operation, std::move(payload), reply, app_)) return;
    return reply(Reply::error(not_found_text(name)));
  }
  if (invoke_ && invoke_(name, std::move(payload), reply)) return;
  reply(Reply::error(not_found_text(name)));
}

}  // namespace karv
