// Decoding of the dialog plug-in's arguments (see dialog_options.h).
#include "bridge/dialog_options.h"

#include <simdjson.h>

#include <cctype>

#include "base/json_writer.h"

namespace karv {

namespace {

// For example, bad("open", "not JSON") gives "invalid args for command `plugin:dialog|open`: not
// JSON".
Error bad(std::string_view operation, std::string_view why) {
  return make_error("invalid args for command `plugin:dialog|" + std::string(operation) + "`: " + std::string(why));
}

}  // namespace

Result<DialogOptions> parse_dialog_options(std::string_view operation, const Payload& payload) {
  DialogOptions opts;
  // No payload means every default: a single selection, no title, no default path, no filters.
  if (payload.kind == Payload::Kind::None) return opts;
  if (payload.kind == Payload::Kind::Bytes) return bad(operation, "expected a JSON object of arguments, got raw bytes");
  // Views from the parser are valid only while it lives, so every string is copied into opts
  // before returning.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(payload.data).get(root)) return bad(operation, "not JSON");
  simdjson::dom::object obj;
  if (root.get(obj)) return bad(operation, "expected a JSON object");

  for (auto field : obj) {
    const std::string_view key = field.key;
    auto value = field.value;
    // A null value counts as absent, so {"title": null} keeps the default. Keys not handled below
    // are ignored.
    if (value.is_null()) continue;
    if (key == "multiple") {
      if (value.get(opts.multiple)) return bad(operation, "multiple: expected a boolean");
    } else if (key == "title" || key == "defaultPath") {
      std::string_view text;
      if (value.get(text)) return bad(operation, std::string(key) + ": expected a string");
      (key == "title" ? opts.title : opts.default_path) = std::string(text);
    } else if (key == "filters") {
      simdjson::dom::array list;
      if (value.get(list)) return bad(operation, "filters: expected an array");
      for (auto item : list) {
        FileFilter f;
        std::string_view name;
        simdjson::dom::array exts;
        // A filter without a string name or an extensions array refuses the whole call, so no
        // partial filter list is ever returned.
        if (item["name"].get(name)) return bad(operation, "filters: each needs a name");
        if (item["extensions"].get(exts)) return bad(operation, "filters: each needs extensions");
        f.name = std::string(name);
        for (auto e : exts) {
          std::string_view ext;
          if (e.get(ext)) return bad(operation, "filters: extensions must be strings");
          // ".pdf" and "pdf" both become "pdf". A "." or empty entry is dropped, so a filter can
          // end up with no extensions.
          if (ext.starts_with('.')) ext.remove_prefix(1);
          if (!ext.empty()) f.extensions.emplace_back(ext);
        }
        opts.filters.push_back(std::move(f));
      }
    }
  }
  return opts;
}

std::string extension_glob(std::string_view extension) {
  // Only an extension that is exactly "*" means every file. A "*" inside a longer extension is
  // bracketed as a literal below.
  if (extension == "*") return "*";
  std::string glob = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    // Letters are bracketed in both cases, while digits and other characters pass through
    // unchanged: "mp3" becomes "*.[mM][pP]3".
    if (std::isalpha(u)) {
      glob += '[';
      glob += static_cast<char>(std::tolower(u));
      glob += static_cast<char>(std::toupper(u));
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A glob character in an extension is meant literally.
      glob += '[';
      glob += c;
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

std::string dialog_answer(const std::vector<std::string>& paths, bool multiple) {
  // An empty list is the cancel answer, null, whatever `multiple` says.
  if (paths.empty()) return "null";
  // In single mode only the first path is answered, even when more are given.
  if (!multiple) return json::quote(paths.front());
  // For example, {"a", "b"} becomes ["a","b"], with each element written as a JSON string.
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, paths[i]);
  }
  return out + "]";
}

}  // namespace karv
