// Release manifest parsing with simdjson (see manifest.h).
#include "updater/manifest.h"

#include <glib.h>
#include <simdjson.h>

#include "updater/glib_owner.h"

namespace karv::updater {

// The target is chosen at compile time, so a build for any other architecture fails to compile
// rather than asking for a package it cannot run.
std::string_view current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update target for this architecture"
#endif
}

Result<void> require_https(std::string_view url) {
  // g_uri_parse needs a NUL-terminated string, which a string_view does not promise, hence the
  // copy.
  std::string text(url);
  GError* err = nullptr;
  GUriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &err));
  if (!uri) return make_error("invalid address \"" + text + "\": " + take_message(err));
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (!scheme || g_ascii_strcasecmp(scheme, "https") != 0)
    return make_error("refusing \"" + text + "\": updates are fetched over https only");
  if (!host || !*host) return make_error("invalid address \"" + text + "\": no host");
  return success();
}

Result<Release> parse_manifest(std::string_view json, std::string_view target) {
  namespace dom = simdjson::dom;
  dom::parser parser;
  dom::element root;
  if (auto e = parser.parse(json.data(), json.size()).get(root))
    return make_error(std::string("update manifest is not valid JSON: ") + simdjson::error_message(e));
  // True only when `key` exists and holds a JSON string; a missing key, a number or null all give
  // false. `out` points into the parser's memory, so values are copied into std::string before
  // `parser` goes away.
  auto field = [](dom::element obj, const char* key, std::string_view& out) -> bool {
    return obj[key].get_string().get(out) == simdjson::SUCCESS;
  };

  Release r;
  std::string_view version;
  if (!root.is_object() || !field(root, "version", version))
    return make_error("update manifest has no \"version\" text");
  auto v = parse_version(version);
  if (!v) return make_error("update manifest: " + v.error());
  r.version = std::move(*v);
  std::string_view notes;
  if (field(root, "notes", notes)) r.notes = std::string(notes);

  dom::array packages;
  if (root["packages"].get_array().get(packages))
    return make_error("update manifest has no \"packages\" list");
  // The first object whose "target" equals `target` wins and returns at once; non-objects and
  // entries for other targets are skipped, so a later duplicate for the same target is never read.
  for (dom::element p : packages) {
    std::string_view t;
    if (!p.is_object() || !field(p, "target", t) || t != target) continue;
    std::string_view url, sig;
    std::uint64_t size = 0;
    // A size of 0 counts as missing, just like an absent, negative or non-integer size, so the
    // download always has a non-zero length to check against.
    if (!field(p, "url", url) || !field(p, "signature", sig) || p["size"].get_uint64().get(size) || size == 0)
      return make_error("update manifest: the package for " + std::string(target) +
                        " needs \"url\", \"size\" and \"signature\"");
    if (auto ok = require_https(url); !ok) return make_error("update manifest: " + ok.error());
    r.url = std::string(url);
    r.size = size;
    r.signature = std::string(sig);
    return r;
  }
  // No package matched: the release still returns, with an empty url and size 0.
  return r;
}

}  // namespace karv::updater
