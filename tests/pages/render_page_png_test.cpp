// Page rendering to PNG: sizes truncated from float products, rotation
// codes, the picture (white background, annotations, form fields, text,
// images), the failures, and the PNG's form, read back independently.
#include "pages/render_page_png.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "open_document.h"
#include "pdf_writer.h"
#include "png_reader.h"
#include "test_support.h"

namespace karv::pages {
namespace {

using test::ops::filled_rect;

constexpr std::uint32_t kWhite = 0xFFFFFFFF, kRed = 0xFF0000FF, kBlue = 0x0000FFFF, kGreen = 0x00FF00FF;

// A document written by the test, open in a bound, initialised PDFium.
struct Rendered : test::OpenDocument {
  using OpenDocument::OpenDocument;

  test::DecodedPng png(std::uint32_t page, float scale, std::int32_t rotation) {
    auto r = render_page_png(*doc, page, scale, rotation);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    auto d = test::decode_png(r.ok() ? *r : std::string());
    EXPECT_TRUE(d.ok) << d.error;
    return d;
  }
};

// A 612 x 792 page with a red square at its lower left corner.
std::string marked_page() {
  test::PdfWriter w;
  w.add_page(612, 792, filled_rect(0, 0, 100, 100, 1, 0, 0));
  return w.build();
}

TEST(RenderPagePng, RotationCodesAndPixelSides) {
  struct {
    std::int32_t rotation;
    int code;
  } const codes[] = {{0, 0}, {90, 1}, {180, 2}, {270, 3}, {-90, 3}, {-270, 1}, {450, 1},
                     {360, 0}, {-360, 0}, {45, 0}, {100, 0}, {-180, 2}, {std::numeric_limits<int>::min(), 0}};
  for (auto c : codes) EXPECT_EQ(rotation_code(c.rotation), c.code) << c.rotation;

  EXPECT_EQ(pixel_side(595.28f), 595);
  EXPECT_EQ(pixel_side(917.9999f), 917);
  EXPECT_EQ(pixel_side(-3.7f), -3);
  EXPECT_EQ(pixel_side(std::nanf("")), 0);
  EXPECT_EQ(pixel_side(1e20f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(pixel_side(-1e20f), std::numeric_limits<std::int32_t>::min());
}

TEST(RenderPagePng, SizesAndWhereThePageTurns) {
  Rendered r(marked_page());
  // Where the red square lands, and the image size, per rotation.
  struct Case {
    std::int32_t rotation;
    std::uint32_t w, h;
    std::uint32_t red_x, red_y;  // a pixel inside the square
  };
  const Case cases[] = {
      {0, 918, 1188, 10, 1180},    {180, 918, 1188, 908, 10}, {90, 1188, 918, 10, 10},
      {270, 1188, 918, 1180, 908}, {-90, 1188, 918, 1180, 908}, {450, 1188, 918, 10, 10},
      {45, 918, 1188, 10, 1180},   {-360, 918, 1188, 10, 1180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation);
    auto png = r.png(0, 1.5f, c.rotation);
    ASSERT_EQ(png.width, c.w);
    ASSERT_EQ(png.height, c.h);
    EXPECT_EQ(png.pixel(c.red_x, c.red_y), kRed);
    EXPECT_EQ(png.pixel(c.w / 2, c.h / 2), kWhite);  // unpainted: opaque white
  }
  // -90 and 270 are one picture; so are 450 and 90, and 45 and 0.
  EXPECT_EQ(r.png(0, 1.5f, -90).rgba, r.png(0, 1.5f, 270).rgba);
  EXPECT_EQ(r.png(0, 1.5f, 450).rgba, r.png(0, 1.5f, 90).rgba);
  EXPECT_EQ(r.png(0, 1.5f, 45).rgba, r.png(0, 1.5f, 0).rgba);
}

TEST(RenderPagePng, SidesAreTruncatedNotRounded) {
  test::PdfWriter w;
  w.add_page(595.28f, 841.89f);
  Rendered r(w.build());
  auto png = r.png(0, 1.0f, 0);
  EXPECT_EQ(png.width, 595u);
  EXPECT_EQ(png.height, 841u);
  for (std::uint32_t y = 0; y < png.height; y += 37)
    for (std::uint32_t x = 0; x < png.width; x += 41) ASSERT_EQ(png.pixel(x, y), kWhite);
}

TEST(RenderPagePng, FailuresAreBindingLayerTexts) {
  test::PdfWriter w;
  w.add_page(100, 100);
  w.add_page(100, 100);
  Rendered r(w.build());
  // 700: 70 000 pixels a side, more than a bitmap may hold.
  for (float scale : {0.0f, -1.5f, std::nanf(""), 700.0f}) {
    auto res = render_page_png(*r.doc, 0, scale, 0);
    ASSERT_FALSE(res.ok()) << scale;
    EXPECT_NE(res.error().find("InternalError"), std::string::npos) << res.error();
    EXPECT_EQ(res.error().find("FormatError"), std::string::npos);
    EXPECT_EQ(res.error().find("load failed"), std::string::npos);
  }
  auto past = render_page_png(*r.doc, 2, 1.0f, 0);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().find("PageIndexOutOfRange"), std::string::npos) << past.error();
  // Only the low 16 bits of the index reach PDFium: 65 536 is page 0.
  EXPECT_TRUE(render_page_png(*r.doc, 65536, 1.0f, 0).ok());
}

TEST(RenderPagePng, DrawsTextImagesAnnotationsAndFormFields) {
  test::PdfWriter w;
  const std::string img = w.add_image_rgb(2, 2, std::string("\x00\xFF\x00", 3) + std::string("\x00\xFF\x00", 3) +
                                                    std::string("\x00\xFF\x00", 3) + std::string("\x00\xFF\x00", 3));
  const int page = w.add_page(400, 400,
                              test::ops::text(20, 350, 36, "HELLO") + "q\n" + test::ops::cm({50, 0, 0, 50, 300, 300}) +
                                  test::ops::draw(img) + "Q\n");
  w.add_annotation(page, "Square", {20, 20, 120, 120}, filled_rect(0, 0, 100, 100, 0, 0, 1));
  w.add_button_field(page, "go", {200, 20, 300, 120}, filled_rect(0, 0, 100, 100, 1, 0, 0));
  Rendered r(w.build());
  ASSERT_NE(r.doc->form(), nullptr);
  auto png = r.png(0, 1.0f, 0);
  ASSERT_EQ(png.width, 400u);
  EXPECT_EQ(png.pixel(70, 330), kBlue);   // the annotation's appearance
  EXPECT_EQ(png.pixel(250, 330), kRed);   // the form field, drawn over the page
  EXPECT_EQ(png.pixel(325, 75), kGreen);  // the image
  int dark = 0;                           // the text
  for (std::uint32_t y = 20; y < 55; ++y)
    for (std::uint32_t x = 20; x < 140; ++x) dark += (png.pixel(x, y) >> 24) < 0x40;
  EXPECT_GT(dark, 200);
}

}  // namespace
}  // namespace karv::pages
