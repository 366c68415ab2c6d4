// The updater plug-in ("plugin:updater|<operation>"): the page's update check
// and download-and-install (also as separate download and install), each run
// on a thread of its own over host/updater. Progress goes to the page as
// "karv://update-progress/<id>" events, emitted from that thread.
#pragma once

#include <memory>

#include "bridge/plugin.h"
#include "updater/updater.h"

namespace karv {

// With the build's settings (endpoint, public key, version, program folder).
std::unique_ptr<karv::Plugin> make_updater_plugin();

// With settings of the caller's choosing (tests).
std::unique_ptr<karv::Plugin> make_updater_plugin(updater::UpdaterSettings settings);

// Removes, on a thread of its own, what updates cut short by an earlier
// run's end left beside the program folder (updater::sweep_leftovers).
// Called once at start, after the single-instance guard.
void sweep_update_leftovers_in_background();

}  // namespace karv
