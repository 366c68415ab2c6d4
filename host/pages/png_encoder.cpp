// PNG encoding (see png_encoder.h). Rows are Sub-filtered a few at a time and
// fed straight to the compressor: a whole filtered copy of the image costs
// more in memory traffic than it saves. With IsalBands, bands of rows are
// compressed on their own threads into raw deflate segments that end on a byte
// boundary (a sync flush), so they join into one zlib stream; the Adler-32
// sums of the bands are combined for its trailer.
#include "pages/png_encoder.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace karv::pages {

namespace {

constexpr std::size_t kFeedBytes = 256 * 1024;  // filtered bytes per compressor call

// Filter type 1: each byte minus the byte of the pixel to its left.
void sub_filter_row(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = std::min<std::size_t>(4, n);
  std::memcpy(out, in, i);
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i - 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(cur, left));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] - in[i - 4]);
}

// A growable output buffer that is never zero-filled.
struct OutBuf {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t cap = 0;
  std::size_t len = 0;
  void reserve(std::size_t n) {
    if (n <= cap) return;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[n]);
    if (len) std::memcpy(bigger.get(), data.get(), len);
    data = std::move(bigger);
    cap = n;
  }
};

// Filters rows [row0, row1) into `chunk` (at most kFeedBytes at a time, at
// least one row) and hands each chunk to `feed(bytes, len, last)`.
template <class Feed>
bool feed_rows(const RgbaImage& img, std::uint32_t row0, std::uint32_t row1, Feed&& feed) {
  const std::size_t row_bytes = std::size_t(img.width) * 4 + 1;
  const std::size_t rows_per_chunk = std::max<std::size_t>(1, kFeedBytes / row_bytes);
  std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[rows_per_chunk * row_bytes]);
  for (std::uint32_t r = row0; r < row1;) {
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(row1, r + rows_per_chunk));
    std::uint8_t* o = chunk.get();
    for (; r < end; ++r, o += row_bytes) {
      o[0] = 1;
      sub_filter_row(img.pixels + std::size_t(r) * img.stride, o + 1, row_bytes - 1);
    }
    if (!feed(chunk.get(), static_cast<std::size_t>(o - chunk.get()), r == row1)) return false;
  }
  return true;
}

// One band of rows as a raw deflate segment; a band that is not the last ends
// with a sync flush so that the next segment starts on a byte boundary.
struct Band {
  std::uint32_t row0 = 0, row1 = 0;
  bool last = false;
  OutBuf out;
  std::uint32_t adler = 1;
  std::size_t in_len = 0;
  bool ok = false;
};

void compress_band_isal(const RgbaImage& img, Band& band) {
  const std::size_t row_bytes = std::size_t(img.width) * 4 + 1;
  band.in_len = row_bytes * (band.row1 - band.row0);
  band.out.reserve(band.in_len / 8 + 64 * 1024);
  std::unique_ptr<std::uint8_t[]> level_buf(new std::uint8_t[ISAL_DEF_LVL1_DEFAULT]);
  isal_zstream s;
  isal_deflate_init(&s);
  s.level = 1;
  s.level_buf = level_buf.get();
  s.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  s.gzip_flag = IGZIP_DEFLATE;
  band.ok = feed_rows(img, band.row0, band.row1, [&](std::uint8_t* in, std::size_t len, bool end) {
    band.adler = isal_adler32(band.adler, in, len);
    s.next_in = in;
    s.avail_in = static_cast<std::uint32_t>(len);
    s.end_of_stream = (end && band.last) ? 1 : 0;
    s.flush = (end && !band.last) ? SYNC_FLUSH : NO_FLUSH;
    for (;;) {
      if (band.out.cap - band.out.len < 64 * 1024) band.out.reserve(band.out.cap * 2);
      s.next_out = band.out.data.get() + band.out.len;
      s.avail_out = static_cast<std::uint32_t>(band.out.cap - band.out.len);
      const std::uint32_t before = s.avail_out;
      if (isal_deflate(&s) != COMP_OK) return false;
      band.out.len += before - s.avail_out;
      const bool drained = s.avail_in == 0 && s.avail_out != 0;
      if (!drained) continue;
      // Drained with room to spare: a sync flush is complete; the last band
      // is complete once the stream has reached its end.
      if (!end || !band.last || s.internal_state.state == ZSTATE_END) return true;
    }
  });
}

Result<std::string> deflate_zlib(const RgbaImage& img) {
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return make_error("png: deflate init failed");
  std::string out;
  const std::size_t row_bytes = std::size_t(img.width) * 4 + 1;
  out.resize(deflateBound(&z, row_bytes * img.height) / 8 + 64 * 1024);
  std::size_t used = 0;
  const bool ok = feed_rows(img, 0, img.height, [&](std::uint8_t* in, std::size_t len, bool end) {
    z.next_in = in;
    z.avail_in = static_cast<uInt>(len);
    for (;;) {
      if (out.size() - used < 64 * 1024) out.resize(out.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(out.size() - used);
      const uInt before = z.avail_out;
      const int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      used += before - z.avail_out;
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (!end && z.avail_in == 0 && z.avail_out != 0) return true;
    }
  });
  deflateEnd(&z);
  if (!ok) return make_error("png: deflate failed");
  out.resize(used);
  return out;
}

unsigned auto_bands(const RgbaImage& img) {
  // Bands below ~1 MB of pixels cost more in thread start-up than they save.
  const std::size_t bytes = std::size_t(img.width) * 4 * img.height;
  const unsigned by_size = static_cast<unsigned>(std::max<std::size_t>(1, bytes / (1u << 20)));
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, std::min({by_size, hw, kMaxBands, img.height}));
}

void put_u32(std::string& s, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  s.append(b, 4);
}

// One chunk whose data is the concatenation of `parts`.
void put_chunk(std::string& png, const char type[4], std::initializer_list<std::pair<const void*, std::size_t>> parts) {
  std::size_t len = 0;
  for (auto& p : parts) len += p.second;
  put_u32(png, static_cast<std::uint32_t>(len));
  const std::size_t crc_from = png.size();
  png.append(type, 4);
  for (auto& p : parts) png.append(static_cast<const char*>(p.first), p.second);
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(png.data() + crc_from), static_cast<uInt>(png.size() - crc_from));
  put_u32(png, static_cast<std::uint32_t>(crc));
}

std::string png_head(const RgbaImage& img, std::size_t idat_estimate) {
  std::string png;
  png.reserve(64 + idat_estimate);
  png.append("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, img.width);
  put_u32(ihdr, img.height);
  ihdr.append("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, filter 0, no interlace
  put_chunk(png, "IHDR", {{ihdr.data(), ihdr.size()}});
  return png;
}


Result<std::string> encode_bands(const RgbaImage& img, unsigned n) {
  std::vector<Band> bands(n);
  for (unsigned i = 0; i < n; ++i) {
    bands[i].row0 = static_cast<std::uint32_t>(std::uint64_t(img.height) * i / n);
    bands[i].row1 = static_cast<std::uint32_t>(std::uint64_t(img.height) * (i + 1) / n);
    bands[i].last = i + 1 == n;
  }
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < n; ++i) {
    try {
      helpers.emplace_back([&img, &b = bands[i]] { compress_band_isal(img, b); });
    } catch (const std::system_error&) {
      compress_band_isal(img, bands[i]);  // no thread to spare: do it here
    }
  }
  compress_band_isal(img, bands[0]);
  for (auto& t : helpers) t.join();

  std::size_t total = 0;
  std::uint32_t adler = 1;
  for (auto& b : bands) {
    if (!b.ok) return make_error("png: deflate failed");
    total += b.out.len;
    adler = static_cast<std::uint32_t>(adler32_combine(adler, b.adler, static_cast<z_off_t>(b.in_len)));
  }
  std::string png = png_head(img, total + 12 * n + 32);
  static const std::uint8_t kZlibHead[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest
  const std::uint8_t trailer[4] = {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8),
                                   std::uint8_t(adler)};
  for (unsigned i = 0; i < n; ++i) {
    const Band& b = bands[i];
    if (b.out.len > kIdatMax) return make_error("png: compressed band too large");
    put_chunk(png, "IDAT",
              {{kZlibHead, i == 0 ? 2u : 0u}, {b.out.data.get(), b.out.len}, {trailer, b.last ? 4u : 0u}});
  }
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace

Result<std::string> encode_png(const RgbaImage& image) { return encode_png(image, Deflater::IsalBands); }

Result<std::string> encode_png(const RgbaImage& img, Deflater deflater, unsigned bands) {
  if (img.width == 0 || img.height == 0) return make_error("png: image width and height must be at least 1");
  if (img.width > 0x7fffffffu / 4 || img.height > 0x7fffffffu || img.stride < std::size_t(img.width) * 4)
    return make_error("png: image dimensions out of range");
  switch (deflater) {
    case Deflater::Zlib: {
      auto z = deflate_zlib(img);
      if (!z) return make_error(z.error());
      std::string png = png_head(img, z->size() + 64);
      for (std::size_t off = 0; off < z->size(); off += kIdatMax)
        put_chunk(png, "IDAT", {{z->data() + off, std::min<std::size_t>(kIdatMax, z->size() - off)}});
      put_chunk(png, "IEND", {});
      return png;
    }
    case Deflater::Isal: return encode_bands(img, 1);
    case Deflater::IsalBands: return encode_bands(img, bands ? std::min(bands, img.height) : auto_bands(img));
  }
  return make_error("png: unknown deflater");
}

}  // namespace karv::pages
