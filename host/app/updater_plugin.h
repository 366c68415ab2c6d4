// The updater plug-in ("plugin:updater|<operation>"): the page's update check
// and download-and-install (also as separate download and install), each run
// on a thread of its own over host/app/updater. Progress goes to the page as
// "karv://update-progress/<id>" events, emitted from that thread.
#pragma once

#include <memory>

#include "app/plugin.h"
#include "app/updater/updater.h"

namespace karv {

// With the build's settings (endpoint, public key, version, program folder).
std::unique_ptr<karv::Plugin> make_updater_plugin();

// With settings of the caller's choosing (tests).
std::unique_ptr<karv::Plugin> make_updater_plugin(updater::UpdaterSettings settings);

}  // namespace karv
