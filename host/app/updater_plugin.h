// The updater plug-in ("updater"): check, download, install and
// download_and_install, as docs/bridge.md describes them.
#pragma once

#include <memory>

#include "app/plugin.h"

namespace karv {

std::unique_ptr<Plugin> make_updater_plugin();

}  // namespace karv
