// Who may talk to the host and where the web view may go: pure functions of
// URIs and request headers, so that every rule is testable without a window.
//
// The page is served from kPageOrigin; its calls arrive at the ipc scheme.
// A POST from any frame reaches a custom-scheme handler without a CORS
// preflight, so the shell checks every call itself (check_ipc_caller).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace karv {

inline constexpr std::string_view kPageScheme = "karv";
inline constexpr std::string_view kIpcScheme = "karv-ipc";
inline constexpr std::string_view kPageOrigin = "karv://localhost";
inline constexpr std::string_view kIpcBase = "karv-ipc://localhost/";

// "karv://localhost/<path>" or "karv://localhost/<path>?…": true for our own
// page and its files, whatever the path.
bool is_page_uri(std::string_view uri);

// The embedded-file path that a page URI asks for ("/" and "" ask for
// "/<start_page>"), percent-decoded, without query or fragment. Empty when
// the URI is not ours or its path cannot be decoded.
std::string page_path_of(std::string_view uri, std::string_view start_page);

// The call's name from "karv-ipc://localhost/<percent-encoded name>";
// nothing for any other URI or an empty name.
std::optional<std::string> ipc_command_name(std::string_view uri);

// What the shell knows about one ipc request.
struct IpcCaller {
  std::string_view method;    // "POST"
  std::string_view origin;    // the request's Origin header ("" when absent)
  bool from_our_view = false; // the request belongs to window main's web view
  std::string_view view_uri;  // what that view shows now
};

// Admits a call only when it is a POST from our page's origin, made by our
// web view while it shows our page. The error says why it was refused.
Result<void> check_ipc_caller(const IpcCaller& caller);

// Where a frame of the web view may navigate: our own origin, about:blank
// and about:srcdoc.
bool navigation_allowed(std::string_view uri);

// Addresses that the opener hands to the system: http, https, mailto, tel.
bool is_external_link(std::string_view uri);

// "%41" -> "A"; nothing for a bad or truncated escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace karv
