// The host's half of the window-close handshake (see close_handshake.h).
#include "app/close_handshake.h"

#include <atomic>

#include "app/config.h"

namespace karv {

namespace {
std::atomic<bool> g_close_confirmed{false};  // sequentially consistent
}

bool on_close_requested(AppHandle& app, bool has_webview_window) {
  if (g_close_confirmed.exchange(false)) return true;
  // Prevented first; then, if there is a page to ask, ask it.
  if (has_webview_window) (void)app.emit(kCloseRequestedEvent, "null");
  return false;
}

bool on_window_event(AppHandle& app, WindowEvent event, bool has_webview_window) {
  if (event != WindowEvent::CloseRequested) return false;
  return !on_close_requested(app, has_webview_window);
}

void confirm_close(AppHandle& app) {
  // Set before the request goes out, so the request it causes sees it.
  g_close_confirmed.store(true);
  (void)app.request_close(config::kMainWindow);
}

bool close_confirmed() { return g_close_confirmed.load(); }
void reset_close_confirmed() { g_close_confirmed.store(false); }

}  // namespace karv
