// What stays of the web view's default context menu. The page is the
// program, not a browser tab: entries that navigate or reload the view
// (Back, Forward, Stop, Reload, Open Link) would drop the open document, so
// they are left out; everything else stays, the editing entries of text
// fields among it.
#pragma once

#include <webkit2/webkit2.h>

#include <span>
#include <vector>

namespace karv::shell {

// For each entry of a menu, given by its stock action (separators as
// WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, entries of the program's own as
// WEBKIT_CONTEXT_MENU_ACTION_CUSTOM), whether it stays. Separators that
// would be left at either end or next to another separator go as well.
std::vector<bool> context_menu_keep(std::span<const WebKitContextMenuAction> actions);

}  // namespace karv::shell
