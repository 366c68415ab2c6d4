// Extension to content type (see content_types.h).
#include "bridge/content_types.h"

#include <cctype>
#include <string>

namespace karv {

namespace {

// One row of the lookup table: a lower-case extension without its dot, and the type it maps to.
// The table is scanned in order and the first matching row wins.
struct TypeOf {
  std::string_view ext;
  std::string_view type;
};

// fetch() of a .wasm file needs application/wasm for streaming compilation,
// and module scripts need a JavaScript type: keep these exact.
constexpr TypeOf kTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
};

}  // namespace

// Only the last path segment counts, so a dot in a directory name is ignored. For example,
// "/lib/pdf.min.js" gives the name "pdf.min.js", its last dot gives "js", and the result is
// text/javascript.
std::string_view content_type_for(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // A name without a dot, or whose only dot is its first character (".css"), has no extension. A
  // name ending in a dot gives an empty extension, which matches no row.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Lowered because every table entry is lower case, so "INDEX.HTML" finds "html".
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const TypeOf& t : kTypes)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

// JSON and SVG count as text even though their types do not start with "text/".
bool is_text_type(std::string_view type) {
  return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
}

}  // namespace karv
