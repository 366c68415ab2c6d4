// The host's half of the window-close handshake. A close request of a window
// is prevented and the page is told ("karv-close-requested"); the page saves
// what it must and calls confirm_close, which sets the process-wide flag and
// asks window `main` to close again. The flag admits exactly one close.
// A window whose web view has no live page (its process ended, or no page
// has started yet) has nobody to ask: its close goes ahead. A page whose
// process ends while it is asked can no longer object: the window closes.
// Both halves run on the main thread; the flag is atomic all the same.
#pragma once

#include <chrono>
#include <string_view>

#include "base/platform.h"

namespace karv {

inline constexpr const char* kCloseRequestedEvent = "karv-close-requested";

// The page of the window being closed, as the shell sees it.
enum class WindowPage {
  NoWebView,  // no web-view window has the window's label
  Live,       // the web view runs a page, which can be asked
  Gone,       // the web view runs no page: not started yet, or its process ended
};

// How long a close request put to the page counts as waiting for its
// answer. A page may keep its user deciding for a while; one whose user
// cancels tells the host nothing, so an old request must not close the
// window long after.
inline constexpr std::chrono::seconds kCloseAnswerWait{60};

// The window-event hook for a close request. Returns true when the close
// may go ahead: the flag was set (and is now cleared), or there is no live
// page to ask. Otherwise the close is prevented and, when a page is live,
// it is told and the request waits for its answer.
bool on_close_requested(AppHandle& app, WindowPage page,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The shell calls this when the page of window `main` has ended with its
// web process, before it loads the page again. When a close request was
// put to that page within kCloseAnswerWait and it has not answered, the
// user asked to close and nothing is left that could object: window `main`
// is asked to close (the request passes, as no page is live) and true is
// returned, and the page must not be loaded again. Otherwise false.
bool on_page_ended(AppHandle& app, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// What a window tells the window-event hook about.
enum class WindowEvent { CloseRequested, Other };

// The window-event hook that run installs: acts on close requests only.
// Returns true when the event's default action (the close) is prevented.
bool on_window_event(AppHandle& app, WindowEvent event, WindowPage page);

// The command: sets the flag, then asks window `main` to close. It answers
// a close request put to the page.
void confirm_close(AppHandle& app);

// For tests and the shell's diagnostics; the reset also forgets a waiting request.
bool close_confirmed();
void reset_close_confirmed();

}  // namespace karv
