// The plug-ins that need no platform: the shell's event subscription
// ("event": listen, unlisten) and the file-system plug-in ("fs").
#pragma once

#include <memory>

#include "bridge/plugin.h"

namespace karv {

// listen {"event": name} answers a fresh subscription id (a number);
// unlisten {"event": name, "eventId": id} answers null. The page keeps its
// handlers itself; the host sends every event to the page (events of any
// origin reach every listener), so the ids only pair listen with unlisten.
std::unique_ptr<Plugin> make_event_plugin();

// Registered so that the plug-in set is complete, but the page uses none of
// its operations and window main is granted none: its file work goes through
// the host's own commands. Every call is answered as not found.
std::unique_ptr<Plugin> make_fs_plugin();

}  // namespace karv
