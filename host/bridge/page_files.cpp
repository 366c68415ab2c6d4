// Look-up and decompression of the embedded page files (see page_files.h).
#include "bridge/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace karv {

const PageFile* find_page_file(PageFileTable table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const PageFile& f, std::string_view p) { return f.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string> decompress(const PageFile& file) {
  std::string out(file.size, '\0');
  std::size_t out_size = out.size();
  // One extra byte of room would hide a stream longer than recorded: give
  // exactly the recorded size and demand that it is filled.
  const auto rc = BrotliDecoderDecompress(file.compressed.size(),
                                          reinterpret_cast<const std::uint8_t*>(file.compressed.data()),
                                          &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size)
    return make_error("embedded file " + std::string(file.path) + " is damaged");
  return out;
}

Result<void> validate_page_files(PageFileTable table, std::string_view start_page) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].path.starts_with('/')) return make_error("embedded path without a leading /: " + std::string(table[i].path));
    if (i > 0 && !(table[i - 1].path < table[i].path))
      return make_error("embedded paths not sorted or not unique at " + std::string(table[i].path));
  }
  std::string start = "/";
  start += start_page;
  if (!find_page_file(table, start))
    return make_error("the start page /" + std::string(start_page) + " is not among the embedded files");
  return success();
}

}  // namespace karv
