// PDFium brings its own FreeType and exports it. This binary links the
// system FreeType and initialises it before PDFium is bound, as every GTK
// process does; text must still render exactly as in a process without the
// system copy (karv-cli, run as a child process).
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cstdlib>

#include "pages/pdfium.h"
#include "pages/render_page_png.h"
#include "pdf_writer.h"
#include "png_reader.h"
#include "test_support.h"

namespace karv::pages {
namespace {

TEST(DeepBind, TextRendersAsInAProcessWithoutTheSystemFreeType) {
  FT_Library system_ft = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&system_ft), 0);

  test::TempDir dir;
  test::PdfWriter w;
  w.add_page(300, 120, test::ops::text(10, 60, 28, "Sheet A-101 (Rev 3)") + test::ops::text(10, 20, 11, "gjpqy WAVE"));
  const std::string pdf = (dir / "text.pdf").string();
  test::write_file(pdf, w.build());

  std::string here;
  {
    auto lib = pdfium::Library::bind(pdfium::library_path(test::build_dir()));
    ASSERT_TRUE(lib.ok()) << lib.error();
    (*lib)->initialise();
    auto doc = (*lib)->load_document(pdf);
    ASSERT_TRUE(doc.ok()) << doc.error();
    auto png = render_page_png(*doc, 0, 3.0f, 0);
    ASSERT_TRUE(png.ok()) << png.error();
    here = *png;
  }

  const std::string out = (dir / "child.png").string();
  const std::string cmd = "XDG_DATA_HOME='" + dir.path().string() + "' '" + (test::build_dir() / "karv-cli").string() +
                          "' render_page '{\"path\":\"" + pdf + "\",\"pageIndex\":0,\"scale\":3,\"rotation\":0}' -o '" +
                          out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto a = test::decode_png(here), b = test::decode_png(test::read_file(out));
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_EQ(a.width, b.width);
  int dark = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) dark += a.rgba[i] < 0x80;
  EXPECT_GT(dark, 500);  // there is text to compare
  EXPECT_TRUE(a.rgba == b.rgba) << "text rendered differently with the system FreeType loaded";
  FT_Done_FreeType(system_ft);
}

}  // namespace
}  // namespace karv::pages
