// The host's half of the window-close handshake. A close request of a window
// is prevented and the page is told ("karv-close-requested"); the page saves
// what it must and calls confirm_close, which sets the process-wide flag and
// asks window `main` to close again. The flag admits exactly one close.
// Both halves run on the main thread; the flag is atomic all the same.
#pragma once

#include <string_view>

#include "app/platform.h"

namespace karv {

inline constexpr const char* kCloseRequestedEvent = "karv-close-requested";

// The window-event hook for a close request of window `label`. Returns true
// when the close may go ahead (the flag was set, and is now cleared); false
// when it is prevented. `has_webview_window` says whether a web-view window
// with that label exists; only then is the page told.
bool on_close_requested(AppHandle& app, bool has_webview_window);

// What a window tells the window-event hook about.
enum class WindowEvent { CloseRequested, Other };

// The window-event hook that run installs: acts on close requests only.
// Returns true when the event's default action (the close) is prevented.
// `has_webview_window`: a web-view window with the closing window's label exists.
bool on_window_event(AppHandle& app, WindowEvent event, bool has_webview_window);

// The command: sets the flag, then asks window `main` to close.
void confirm_close(AppHandle& app);

// For tests and the shell's diagnostics.
bool close_confirmed();
void reset_close_confirmed();

}  // namespace karv
