// Platform compatibility helpers of the GTK shell (see gtk_compat.h).
#include "gtk/gtk_compat.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace karv::shell {

guint32 focus_timestamp(GtkWindow* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
#ifdef GDK_WINDOWING_X11
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
#endif
  (void)gdk;
  return GDK_CURRENT_TIME;
}

}  // namespace karv::shell
