// The host's half of the window-close handshake (see close_handshake.h).
#include "base/close_handshake.h"

#include <atomic>
#include <cstdint>
#include <limits>

#include "base/config.h"

namespace karv {

namespace {
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_close_confirmed{false};  // sequentially consistent

// When the page was last asked and has not answered since, as the clock's
// count; kNotAsked when no request waits. Main thread only in practice,
// atomic like the flag.
constexpr Clock::rep kNotAsked = std::numeric_limits<Clock::rep>::min();
std::atomic<Clock::rep> g_asked_at{kNotAsked};
}  // namespace

bool on_close_requested(AppHandle& app, WindowPage page, Clock::time_point now) {
  if (g_close_confirmed.exchange(false) || page == WindowPage::Gone) {
    // Gone: nothing unsaved can outlive the page, and no page would ever
    // answer; holding the window would leave the user no way to close it.
    g_asked_at.store(kNotAsked);
    return true;
  }
  // Prevented first; then, if there is a page to ask, ask it.
  if (page == WindowPage::Live) {
    g_asked_at.store(now.time_since_epoch().count());
    (void)app.emit(kCloseRequestedEvent, "null");
  }
  return false;
}

bool on_page_ended(AppHandle& app, Clock::time_point now) {
  const Clock::rep asked = g_asked_at.exchange(kNotAsked);
  if (asked == kNotAsked || now - Clock::time_point(Clock::duration(asked)) >= kCloseAnswerWait) return false;
  // When the request cannot be sent there is no window left to keep.
  return app.request_close(config::kMainWindow);
}

bool on_window_event(AppHandle& app, WindowEvent event, WindowPage page) {
  if (event != WindowEvent::CloseRequested) return false;
  return !on_close_requested(app, page);
}

void confirm_close(AppHandle& app) {
  g_asked_at.store(kNotAsked);
  // Set before the request goes out, so the request it causes sees it.
  g_close_confirmed.store(true);
  (void)app.request_close(config::kMainWindow);
}

bool close_confirmed() { return g_close_confirmed.load(); }
void reset_close_confirmed() {
  g_close_confirmed.store(false);
  g_asked_at.store(kNotAsked);
}

}  // namespace karv
