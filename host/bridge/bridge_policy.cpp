// The caller, navigation and link rules of the bridge (see bridge_policy.h).
#include "bridge/bridge_policy.h"

#include <cctype>

namespace karv {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text after "<origin>/" when `uri` lies on that origin exactly: the
// authority must end right after the host, so "karv://localhost.evil/" and
// "karv://localhost:81/" are someone else.
std::optional<std::string_view> path_on(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (rest.empty()) return std::string_view{};
  if (rest.front() == '/') return rest.substr(1);
  if (rest.front() == '?' || rest.front() == '#') return std::string_view{};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

bool is_page_uri(std::string_view uri) { return path_on(uri, kPageOrigin).has_value(); }

std::string page_path_of(std::string_view uri, std::string_view start_page) {
  auto rest = path_on(uri, kPageOrigin);
  if (!rest) return {};
  std::string_view raw = *rest;
  raw = raw.substr(0, raw.find_first_of("?#"));
  auto decoded = percent_decode(raw);
  if (!decoded) return {};
  // Built by appending: g++ 12 warns falsely on "/" + std::string.
  std::string path = "/";
  path += decoded->empty() ? std::string(start_page) : *decoded;
  return path;
}

std::optional<std::string> ipc_command_name(std::string_view uri) {
  if (!uri.starts_with(kIpcBase)) return std::nullopt;
  std::string_view raw = uri.substr(kIpcBase.size());
  if (raw.empty() || raw.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  auto name = percent_decode(raw);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

Result<void> check_ipc_caller(const IpcCaller& caller) {
  if (caller.method != "POST") return make_error("ipc call refused: method " + std::string(caller.method));
  // A sandboxed frame sends "null", a page elsewhere its own origin, and a
  // request that is no fetch of a page (an <img>, a navigation) none at all.
  if (caller.origin != kPageOrigin) {
    return make_error("ipc call refused: origin " +
                      (caller.origin.empty() ? std::string("missing") : std::string(caller.origin)));
  }
  if (!caller.from_our_view) return make_error("ipc call refused: not window main's web view");
  if (!is_page_uri(caller.view_uri)) return make_error("ipc call refused: the web view does not show the page");
  return success();
}

bool navigation_allowed(std::string_view uri) {
  return is_page_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

bool is_external_link(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower(uri.substr(0, colon));
  if (scheme == "http" || scheme == "https") return uri.substr(colon).starts_with("://") && uri.size() > colon + 3;
  return (scheme == "mailto" || scheme == "tel") && uri.size() > colon + 1;
}

}  // namespace karv
