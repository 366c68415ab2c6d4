// The dialog plug-in ("dialog": open, save) on GTK: a native file chooser,
// modal to window main, run on the main thread without blocking it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "bridge/plugin.h"

namespace karv::shell {

// `parent` answers window main, or null once it is gone.
std::unique_ptr<Plugin> make_gtk_dialog_plugin(std::function<GtkWindow*()> parent);

}  // namespace karv::shell
