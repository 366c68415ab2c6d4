// The page files stored inside the executable: a table keyed by URL path,
// each file brotli-compressed at build time (tools/embed_files.cpp) and
// decompressed only when served.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace karv {

struct PageFile {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // content_type_for(path), fixed at build time
  std::string_view compressed;    // brotli stream
  std::size_t size;               // bytes after decompression
};

// Sorted by path, paths unique: the generator guarantees both.
using PageFileTable = std::span<const PageFile>;

// The program's own page files (generated from src/page_files.cmake).
PageFileTable product_page_files();

// Exact, byte-for-byte look-up; null when the path is not in the table.
const PageFile* find_page_file(PageFileTable table, std::string_view path);

// The file's bytes. Fails when the stored stream is damaged or its length
// does not match the recorded size.
Result<std::string> decompress(const PageFile& file);

// Checks what the generator promises and the shell relies on: sorted, unique
// paths that start with "/", and `start_page` present.
Result<void> validate_page_files(PageFileTable table, std::string_view start_page);

}  // namespace karv
