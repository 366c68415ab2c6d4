// Filter of the web view's default context menu (see context_menu.h).
#include "gtk/context_menu.h"

namespace karv::shell {

namespace {

// True only for the five stock actions that would move the view off the loaded document. Custom
// entries, separators and every other action fall to false and stay.
bool navigates(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<bool> context_menu_keep(std::span<const WebKitContextMenuAction> actions) {
  std::vector<bool> keep(actions.size(), false);
  // A separator is kept only between two kept entries.
  bool entry_before = false;
  // Index of a separator held back until a later entry is kept, or -1 when none waits.
  std::ptrdiff_t pending_separator = -1;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (actions[i] == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION) {
      // Only the first separator of a run is held, and none before the first kept entry. For
      // example, [Copy, sep, sep, Reload] keeps only Copy: the first separator waits, the second
      // is skipped, and Reload, being dropped, never confirms it.
      if (entry_before && pending_separator < 0) pending_separator = static_cast<std::ptrdiff_t>(i);
      continue;
    }
    if (navigates(actions[i])) continue;
    if (pending_separator >= 0) keep[static_cast<std::size_t>(pending_separator)] = true;
    pending_separator = -1;
    keep[i] = true;
    entry_before = true;
  }
  return keep;
}

}  // namespace karv::shell
