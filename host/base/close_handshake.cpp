// The host's half of the window-close handshake (see close_handshake.h).
#include "base/close_handshake.h"

#include <atomic>

#include "base/config.h"

namespace karv {

namespace {
std::atomic<bool> g_close_confirmed{false};  // sequentially consistent
}

bool on_close_requested(AppHandle& app, WindowPage page) {
  if (g_close_confirmed.exchange(false)) return true;
  // Nothing unsaved can outlive the page, and no page would ever answer:
  // holding the window would leave the user no way to close it.
  if (page == WindowPage::Gone) return true;
  // Prevented first; then, if there is a page to ask, ask it.
  if (page == WindowPage::Live) (void)app.emit(kCloseRequestedEvent, "null");
  return false;
}

bool on_window_event(AppHandle& app, WindowEvent event, WindowPage page) {
  if (event != WindowEvent::CloseRequested) return false;
  return !on_close_requested(app, page);
}

void confirm_close(AppHandle& app) {
  // Set before the request goes out, so the request it causes sees it.
  g_close_confirmed.store(true);
  (void)app.request_close(config::kMainWindow);
}

bool close_confirmed() { return g_close_confirmed.load(); }
void reset_close_confirmed() { g_close_confirmed.store(false); }

}  // namespace karv
