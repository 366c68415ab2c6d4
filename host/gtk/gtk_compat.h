// Small platform compatibility helpers of the GTK shell, kept apart because
// the X11 headers they need define macros (None, Status, …) that clash with
// the host's own names.
#pragma once

#include <gtk/gtk.h>

namespace karv::shell {

// The timestamp to present `window` with. On X11 the server's current time:
// with GDK_CURRENT_TIME a window manager's focus-stealing guard may refuse
// the focus to a window raised without user input (a second start). Other
// backends take GDK_CURRENT_TIME.
guint32 focus_timestamp(GtkWindow* window);

}  // namespace karv::shell
