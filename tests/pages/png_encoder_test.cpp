// PNG encoding: every deflate engine's file reads back, through an
// independent decoder, as exactly the pixels it was given, in the fixed form
// (IHDR, IDAT, IEND only; Sub on every row).
#include "pages/png_encoder.h"

#include <gtest/gtest.h>

#include <random>

#include "png_reader.h"

namespace karv::pages {
namespace {

struct Image {
  std::uint32_t w, h;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
  RgbaImage view() const { return RgbaImage{bytes.data(), w, h, stride}; }
};

// Noise, flat runs and gradients, so both literals and long matches occur;
// padding bytes past each row's pixels must never reach the file.
Image make_image(std::uint32_t w, std::uint32_t h, std::size_t pad, unsigned seed) {
  Image img{w, h, std::size_t(w) * 4 + pad, {}};
  img.bytes.resize(img.stride * h);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::size_t i = 0; i < img.stride; ++i) {
      std::uint8_t v;
      if (i >= std::size_t(w) * 4) v = 0xAB;  // padding
      else if (y % 3 == 0) v = static_cast<std::uint8_t>(rng());
      else if (y % 3 == 1) v = 0xFF;
      else v = static_cast<std::uint8_t>(i + y);
      img.bytes[y * img.stride + i] = v;
    }
  return img;
}

void expect_round_trip(const Image& img, Deflater d, unsigned bands) {
  auto png = encode_png(img.view(), d, bands);
  ASSERT_TRUE(png.ok()) << png.error();
  auto dec = test::decode_png(*png);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(dec.width, img.w);
  EXPECT_EQ(dec.height, img.h);
  EXPECT_EQ(dec.interlace, 0);
  ASSERT_GE(dec.chunk_types.size(), 3u);
  EXPECT_EQ(dec.chunk_types.front(), "IHDR");
  EXPECT_EQ(dec.chunk_types.back(), "IEND");
  for (std::size_t i = 1; i + 1 < dec.chunk_types.size(); ++i) EXPECT_EQ(dec.chunk_types[i], "IDAT");
  EXPECT_EQ(dec.row_filters, std::vector<int>(img.h, 1));
  for (std::uint32_t y = 0; y < img.h; ++y)
    ASSERT_EQ(0, std::memcmp(&dec.rgba[std::size_t(y) * img.w * 4], &img.bytes[y * img.stride], img.w * 4))
        << "row " << y;
}

TEST(PngEncoder, EveryDeflaterRoundTripsExactly) {
  struct Case {
    std::uint32_t w, h;
    std::size_t pad;
  };
  // 1-pixel-wide and 1-row images, odd widths, padded strides, and one large
  // enough for many bands and many compressor calls per band.
  const Case cases[] = {{1, 1, 0}, {1, 300, 0}, {300, 1, 0}, {7, 5, 12}, {613, 411, 4}, {1500, 1100, 0}};
  for (const auto& c : cases) {
    const Image img = make_image(c.w, c.h, c.pad, c.w * 31 + c.h);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    expect_round_trip(img, Deflater::Zlib, 0);
    expect_round_trip(img, Deflater::Isal, 0);
    for (unsigned bands : {0u, 2u, 3u, 8u, 1000u}) expect_round_trip(img, Deflater::IsalBands, bands);
  }
}

// Noise is the worst case for size: no deflater shrinks it. Every file stays
// within png_size_bound, and the bound does not overstate by much.
TEST(PngEncoder, NoFileExceedsTheSizeBound) {
  struct Case {
    std::uint32_t w, h;
  };
  const Case cases[] = {{1, 1}, {1, 5000}, {5000, 1}, {613, 411}, {2048, 2048}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    Image img{c.w, c.h, std::size_t(c.w) * 4, {}};
    img.bytes.resize(img.stride * c.h);
    for (auto& b : img.bytes) b = static_cast<std::uint8_t>(rng());
    const std::uint64_t bound = png_size_bound(c.w, c.h);
    const std::uint64_t filtered = (std::uint64_t(c.w) * 4 + 1) * c.h;
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    for (auto [d, bands] : {std::pair{Deflater::Zlib, 0u}, {Deflater::Isal, 0u}, {Deflater::IsalBands, 0u},
                            {Deflater::IsalBands, kMaxBands}}) {
      auto png = encode_png(img.view(), d, bands);
      ASSERT_TRUE(png.ok()) << png.error();
      EXPECT_LE(png->size(), bound) << "deflater " << int(d) << ", " << bands << " bands";
    }
    EXPECT_LE(bound, filtered + filtered / 100 + 16 * 1024);
  }
}

TEST(PngEncoder, RefusesAnEmptyImage) {
  std::uint8_t px[4] = {};
  EXPECT_FALSE(encode_png(RgbaImage{px, 0, 1, 4}).ok());
  EXPECT_FALSE(encode_png(RgbaImage{px, 1, 0, 4}).ok());
}

}  // namespace
}  // namespace karv::pages
