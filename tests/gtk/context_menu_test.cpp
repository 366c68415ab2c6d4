// The filter of the web view's default context menu.
#include "gtk/context_menu.h"

#include <gtest/gtest.h>

#include <string>

namespace karv::shell {
namespace {

// A menu written as one letter per entry, and what stays of it.
struct Case {
  // Printed with each failed expectation, so the failing case can be told apart.
  const char* name;
  // One letter per entry, turned into actions by action_of; '-' gives an entry with no action,
  // which the cases use as a separator.
  std::string menu;
  std::string kept;
};

// Only the letters listed here are valid in Case::menu.
WebKitContextMenuAction action_of(char c) {
  switch (c) {
    case '-': return WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    case 'B': return WEBKIT_CONTEXT_MENU_ACTION_GO_BACK;
    case 'F': return WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD;
    case 'S': return WEBKIT_CONTEXT_MENU_ACTION_STOP;
    case 'R': return WEBKIT_CONTEXT_MENU_ACTION_RELOAD;
    case 'O': return WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK;
    case 'x': return WEBKIT_CONTEXT_MENU_ACTION_CUT;
    case 'c': return WEBKIT_CONTEXT_MENU_ACTION_COPY;
    case 'v': return WEBKIT_CONTEXT_MENU_ACTION_PASTE;
    case 'd': return WEBKIT_CONTEXT_MENU_ACTION_DELETE;
    case 'a': return WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
    case 'i': return WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS;
    case 'u': return WEBKIT_CONTEXT_MENU_ACTION_UNICODE;
    case 'g': return WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS;
    case 'l': return WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD;
    case 'm': return WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD;
    case '*': return WEBKIT_CONTEXT_MENU_ACTION_CUSTOM;
  }
  // An unknown letter fails the test but does not stop it; CUSTOM is returned only so the case
  // still runs.
  ADD_FAILURE() << "no action for " << c;
  return WEBKIT_CONTEXT_MENU_ACTION_CUSTOM;
}

// Example: "c-BR-a" loses B and R, which would leave "c--a"; the doubled separator goes too,
// giving "c-a". In "*R*" only the reload entry goes, so "**" stays.
TEST(ContextMenu, NavigationAndReloadGoEditingStaysSeparatorsAreTidied) {
  const Case cases[] = {
      {"page area", "BFR", ""},
      {"page area while loading", "BFS", ""},
      {"text field", "xcvd-a-iu", "xcvd-a-iu"},
      {"text field with a misspelling", "gg-xcv-a", "gg-xcv-a"},
      {"selection on a page", "c-BFR", "c"},
      {"link", "O-l", "l"},
      {"link and image", "Ol-m", "l-m"},
      {"navigation between entries", "c-BR-a", "c-a"},
      {"navigation first", "BF-c", "c"},
      {"separators doubled", "c--a", "c-a"},
      {"separators only", "--", ""},
      {"the program's own entries", "*R*", "**"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    std::vector<WebKitContextMenuAction> actions;
    for (char ch : c.menu) actions.push_back(action_of(ch));
    // One flag per action, in the same order; the size check below comes first because the loop
    // indexes c.menu by these flags.
    const std::vector<bool> keep = context_menu_keep(actions);
    ASSERT_EQ(keep.size(), actions.size()) << c.name;
    std::string kept;
    // Rebuilds the letters whose flags are set, so a mismatch shows as two readable strings.
    for (std::size_t i = 0; i < keep.size(); ++i)
      if (keep[i]) kept += c.menu[i];
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace karv::shell
