// PNG encoding of 8-bit RGBA images: IHDR, IDAT and IEND only, filter type 1
// (Sub) on every row, one zlib stream at a fast setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace karv::pages {

struct RgbaImage {
  const std::uint8_t* pixels = nullptr;  // rows from the top, R G B A
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes from one row to the next, at least width * 4
};

// The deflate engines compared in bench/; encode_png uses the fastest.
enum class Deflater {
  Zlib,       // zlib level 1, one stream
  Isal,       // ISA-L level 1, one stream
  IsalBands,  // ISA-L level 1 on bands of rows in parallel, joined into one stream
};

Result<std::string> encode_png(const RgbaImage& image);
// `bands` 0 chooses the number of parallel bands from the image and the
// machine; it only matters for Deflater::IsalBands.
Result<std::string> encode_png(const RgbaImage& image, Deflater deflater, unsigned bands = 0);

}  // namespace karv::pages
