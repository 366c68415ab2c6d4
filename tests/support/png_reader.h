// An independent PNG reader for tests (zlib's inflate does the decompression):
// checks the signature, every chunk's CRC, and undoes the row filters of an
// 8-bit RGBA image.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace karv::test {

struct DecodedPng {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  std::vector<std::string> chunk_types;  // in file order
  std::vector<int> row_filters;          // the filter byte of every row
  std::vector<std::uint8_t> rgba;        // width * height * 4

  // R, G, B, A of the pixel (x, y), packed as 0xRRGGBBAA.
  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const {
    // The caller must pass x < width and y < height of a decoded image; for width 3, pixel (1, 2)
    // starts at byte (2 * 3 + 1) * 4 = 28.
    const std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
    return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  }
};

inline std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline DecodedPng decode_png(const std::string& file) {
  DecodedPng out;
  // Returns a copy of out with ok false, so the fields already filled (such as chunk_types) stay
  // readable beside the error.
  auto fail = [&](std::string why) {
    out.ok = false;
    out.error = std::move(why);
    return out;
  };
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  if (file.size() < 8 || std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) != 0) return fail("bad signature");
  std::string idat;
  std::size_t pos = 8;
  // Each chunk is a 4-byte length, 4-byte type, the data and a 4-byte CRC, hence 12 bytes of
  // framing plus len; the CRC covers type and data, so it starts at pos + 4 over len + 4 bytes.
  while (pos + 12 <= file.size()) {
    const std::uint32_t len = be32(b + pos);
    if (pos + 12 + len > file.size()) return fail("chunk runs past the end");
    const std::string type(file.data() + pos + 4, 4);
    const uLong crc = crc32(0, b + pos + 4, len + 4);
    if (crc != be32(b + pos + 8 + len)) return fail("bad CRC in " + type);
    out.chunk_types.push_back(type);
    if (type == "IHDR") {
      out.width = be32(b + pos + 8);
      out.height = be32(b + pos + 12);
      out.bit_depth = b[pos + 16];
      out.color_type = b[pos + 17];
      out.interlace = b[pos + 20];
    } else if (type == "IDAT") {
      // Image data may be split over several IDAT chunks, so they are joined into one zlib stream.
      idat.append(file.data() + pos + 8, len);
    }
    pos += 12 + len;
    if (type == "IEND") break;
  }
  // Any bytes left after the last chunk read, including fewer than 12, fail here.
  if (pos != file.size()) return fail("bytes after IEND");
  if (out.bit_depth != 8 || out.color_type != 6) return fail("not 8-bit RGBA");
  const std::size_t row = std::size_t(out.width) * 4;
  // Each stored row carries a leading filter byte: width 2 gives 8 pixel bytes but 9 stored.
  std::vector<std::uint8_t> raw((row + 1) * out.height);
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(idat.data());
  z.avail_in = static_cast<uInt>(idat.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool all_in = z.avail_in == 0;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("inflate: " + std::to_string(rc));
  // Together with Z_STREAM_END, both checks make the stream exactly as long as the rows expect,
  // neither short nor with extra input.
  if (!all_in || z.avail_out != 0) return fail("image data of the wrong length");
  out.rgba.resize(row * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* in = &raw[y * (row + 1)];
    std::uint8_t* o = &out.rgba[y * row];
    // The top row has no row above, so the up and upper-left predictors are 0.
    const std::uint8_t* up = y ? &out.rgba[(y - 1) * row] : nullptr;
    const int f = in[0];
    out.row_filters.push_back(f);
    for (std::size_t i = 0; i < row; ++i) {
      // a is the same channel of the pixel to the left (already reconstructed in o), u the byte
      // above, c the byte above-left.
      const int a = i >= 4 ? o[i - 4] : 0, u = up ? up[i] : 0, c = (up && i >= 4) ? up[i - 4] : 0;
      int pred = 0;
      switch (f) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = u; break;
        case 3: pred = (a + u) / 2; break;
        case 4: {
          // Paeth breaks ties as a, then u, then c: a=10, u=20, c=15 gives p=15, pa=5, pb=5, pc=0,
          // so c.
          const int p = a + u - c, pa = std::abs(p - a), pb = std::abs(p - u), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? u : c);
          break;
        }
        default: return fail("bad filter type");
      }
      // The sum wraps modulo 256 through the cast.
      o[i] = static_cast<std::uint8_t>(in[1 + i] + pred);
    }
  }
  out.ok = true;
  return out;
}

}  // namespace karv::test
