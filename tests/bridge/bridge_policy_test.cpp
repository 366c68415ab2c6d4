// The caller check, navigation rules and URI parsing of the bridge.
#include "bridge/bridge_policy.h"

#include <gtest/gtest.h>

namespace karv {
namespace {

// A caller is method, origin, whether the call comes from our web view, and the URL that view
// shows. It is admitted only when all four match.
TEST(CheckIpcCaller, AdmitsOnlyAPostFromOurPageInOurView) {
  struct Case {
    const char* what;
    IpcCaller caller;
    bool admitted;
  };
  const Case cases[] = {
      {"our page", {"POST", "karv://localhost", true, "karv://localhost/index.html"}, true},
      {"our page with a query", {"POST", "karv://localhost", true, "karv://localhost/?x=1"}, true},
      {"sandboxed frame", {"POST", "null", true, "karv://localhost/index.html"}, false},
      {"no origin (img, navigation)", {"POST", "", true, "karv://localhost/index.html"}, false},
      {"foreign origin", {"POST", "https://evil.example", true, "karv://localhost/index.html"}, false},
      {"look-alike host", {"POST", "karv://localhost.evil", true, "karv://localhost/index.html"}, false},
      {"other port", {"POST", "karv://localhost:8080", true, "karv://localhost/index.html"}, false},
      {"ipc scheme as origin", {"POST", "karv-ipc://localhost", true, "karv://localhost/index.html"}, false},
      {"GET", {"GET", "karv://localhost", true, "karv://localhost/index.html"}, false},
      {"another web view", {"POST", "karv://localhost", false, "karv://localhost/index.html"}, false},
      {"view shows another page", {"POST", "karv://localhost", true, "https://evil.example/"}, false},
      {"view on a look-alike", {"POST", "karv://localhost", true, "karv://localhost.evil/"}, false},
  };
  // Each case is checked on its own. A refusal must explain itself with the shared prefix.
  for (const Case& c : cases) {
    auto r = check_ipc_caller(c.caller);
    EXPECT_EQ(r.ok(), c.admitted) << c.what;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("ipc call refused: ")) << r.error();
    }
  }
}

TEST(IpcCommandName, DecodesTheNameAndRejectsEverythingElse) {
  EXPECT_EQ(ipc_command_name("karv-ipc://localhost/render_page"), "render_page");
  // Percent escapes are decoded, so %3A and %7C become ':' and '|'.
  EXPECT_EQ(ipc_command_name("karv-ipc://localhost/plugin%3Adialog%7Copen"), "plugin:dialog|open");
  EXPECT_EQ(ipc_command_name("karv-ipc://localhost/a%20b"), "a b");
  // Refused: an empty name, a second segment, a query, a fragment, another host or scheme, a bad
  // or cut-off escape, and an encoded NUL.
  for (const char* bad : {"karv-ipc://localhost/", "karv-ipc://localhost/a/b", "karv-ipc://localhost/a?x",
                          "karv-ipc://localhost/a#x", "karv-ipc://other/a", "karv://localhost/a",
                          "karv-ipc://localhost/%zz", "karv-ipc://localhost/%4", "karv-ipc://localhost/a%00b"})
    EXPECT_FALSE(ipc_command_name(bad).has_value()) << bad;
}

TEST(PagePathOf, MapsPageUrisToEmbeddedPaths) {
  // The root, with or without a slash, maps to the start page. The query and fragment are dropped
  // and escapes are decoded.
  EXPECT_EQ(page_path_of("karv://localhost/", "index.html"), "/index.html");
  EXPECT_EQ(page_path_of("karv://localhost", "index.html"), "/index.html");
  EXPECT_EQ(page_path_of("karv://localhost/lib/pdf.min.js?v=3#top", "index.html"), "/lib/pdf.min.js");
  EXPECT_EQ(page_path_of("karv://localhost/fonts/Inter%20Var.woff2", "index.html"), "/fonts/Inter Var.woff2");
  // A look-alike host, a broken escape or another scheme all give an empty path.
  EXPECT_EQ(page_path_of("karv://localhost.evil/index.html", "index.html"), "");
  EXPECT_EQ(page_path_of("karv://localhost/%zz", "index.html"), "");
  EXPECT_EQ(page_path_of("file:///etc/passwd", "index.html"), "");
}

TEST(NavigationAllowed, OnlyOurOriginAndBlankDocuments) {
  for (const char* ok : {"karv://localhost/index.html", "karv://localhost/", "about:blank", "about:srcdoc"})
    EXPECT_TRUE(navigation_allowed(ok)) << ok;
  for (const char* no : {"https://example.com/", "http://localhost/", "file:///home/u/a.pdf", "karv-ipc://localhost/x",
                         "karv://localhost.evil/", "karv://other/", "data:text/html,hi", "javascript:alert(1)",
                         "blob:karv://localhost/1", "about:config", ""})
    EXPECT_FALSE(navigation_allowed(no)) << no;
}

TEST(IsExternalLink, HttpHttpsMailtoTelOnly) {
  // The scheme is matched in any letter case.
  for (const char* ok : {"https://example.com/x", "http://example.com", "HTTPS://EXAMPLE.COM", "mailto:a@b.c",
                         "tel:+4930123"})
    EXPECT_TRUE(is_external_link(ok)) << ok;
  // A bare scheme such as "https:" or "mailto:", "https:/x", other schemes and relative paths are
  // not external links.
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "karv://localhost/", "ftp://x", "https:",
                         "https:/x", "mailto:", "smb://host/share", "/relative", ""})
    EXPECT_FALSE(is_external_link(no)) << no;
}

}  // namespace
}  // namespace karv
