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

// The most bytes encode_png(image) writes for an image of this size, whatever
// its pixels. Pixels that do not compress at all are the worst case:
// - the filtered rows are width * 4 + 1 bytes each (the filter byte);
// - deflate keeps such data as it is, in stored blocks with 5 bytes of
//   header each (zlib at level 1 ends one every 16383 bytes), or in coded
//   blocks hardly longer; on noise zlib adds 1 byte per 3 300 and ISA-L about
//   1 per 2 500, so 1 byte per 256 leaves room to spare;
// - each of at most kMaxBands bands adds the zlib header (2), the Adler-32
//   (4), the empty block that ends a band on a byte boundary, and the header
//   of a coded block (at most 328): 1 KiB allowed;
// - the signature (8), IHDR (25), IEND (12), and 12 bytes around each IDAT
//   chunk, one per band or per kIdatMax bytes of the zlib stream.
inline constexpr unsigned kMaxBands = 8;  // bands encode_png compresses at once
inline constexpr std::uint64_t kIdatMax = std::uint64_t(1) << 30;  // largest IDAT data in one chunk
constexpr std::uint64_t png_size_bound(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t filtered = (width * 4 + 1) * height;
  const std::uint64_t deflated = filtered + filtered / 256 + kMaxBands * 1024;
  const std::uint64_t idat_chunks = deflated / kIdatMax + 1 > kMaxBands ? deflated / kIdatMax + 1 : kMaxBands;
  return 8 + 25 + 12 + idat_chunks * 12 + deflated;
}
// `bands` 0 chooses the number of parallel bands from the image and the
// machine; it only matters for Deflater::IsalBands.
Result<std::string> encode_png(const RgbaImage& image, Deflater deflater, unsigned bands = 0);

}  // namespace karv::pages
