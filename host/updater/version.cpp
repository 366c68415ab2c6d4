// Semantic version parsing and precedence (see version.h).
#include "updater/version.h"

#include <charconv>

namespace karv::updater {

namespace {

// True only for a non-empty run of ASCII digits, so an empty identifier never counts as numeric
// and the other checks refuse it.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Allows only ASCII letters, digits and '-'. Refusing the empty string is what rejects "1.0.0-",
// "1.0.0-a..b" and "1.0.0+".
bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Leading zeros are refused except for "0" itself. from_chars also fails on values past uint64, so
// "18446744073709551616" is invalid rather than wrapped.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Always yields at least one part and keeps empty parts, e.g. "1..2" gives "1", "", "2", so empty
// pieces reach the identifier checks instead of vanishing.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return make_error("invalid version \"" + std::string(text) + "\": expected MAJOR.MINOR.PATCH"); };
  Version v;
  v.text = std::string(text);
  std::string_view rest = text;
  // Build metadata is cut off first because it may itself contain '-'. In "1.0.0+build-5", "-5"
  // must not be read as a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return bad();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      // A purely numeric pre-release identifier may not start with zero ("01" fails), while "0a"
      // passes as alphanumeric.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return bad();
  return v;
}

// Always returns exactly -1, 0 or 1, never a raw difference.
int compare(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release ranks below the release it leads up to.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  // Identifiers are compared pairwise only up to the shorter list. Any remaining difference is
  // settled by length below.
  std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Numeric identifiers have no leading zeros, so length orders them first.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // With equal lengths and no leading zeros, character order equals numeric order. "10"
      // against "9" was already settled by length.
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher, e.g. "1.0.0-alpha" <
  // "1.0.0-alpha.1".
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace karv::updater
