// Page rendering to PNG (see render_page_png.h).
#include "pages/render_page_png.h"

#include <cmath>
#include <limits>

#include "pages/png_encoder.h"

namespace karv::pages {

int rotation_code(std::int32_t rotation) {
  int r = rotation % 360;  // truncating remainder, sign of the dividend
  if (r < 0) r += 360;
  switch (r) {
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default: return 0;
  }
}

std::int32_t pixel_side(float product) {
  if (std::isnan(product)) return 0;
  if (product >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (product <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(product);  // truncates toward zero
}

Result<pdfium::Bitmap> render_page_bitmap(const pdfium::Document& doc, std::uint32_t page, float scale,
                                          std::int32_t rotation) {
  // The binding layer addresses pages with 16-bit indices.
  auto p = doc.load_page(static_cast<std::uint16_t>(page & 0xFFFF));
  if (!p) return std::move(p).take_error();
  const float pw = p->width(), ph = p->height();
  const int code = rotation_code(rotation);
  const bool swap = code == 1 || code == 3;
  const std::int32_t w = pixel_side((swap ? ph : pw) * scale);
  const std::int32_t h = pixel_side((swap ? pw : ph) * scale);

  const pdfium::Api& api = doc.api();
  auto bmp = pdfium::Bitmap::create(api, w, h, pdfium::kBitmapBGRA);
  if (!bmp) return std::move(bmp).take_error();
  api.FPDFBitmap_FillRect(bmp->raw(), 0, 0, w, h, 0xFFFFFFFFul);
  const int flags = pdfium::kRenderAnnot | pdfium::kRenderReverseByteOrder;
  api.FPDF_RenderPageBitmap(bmp->raw(), p->raw(), 0, 0, w, h, code, flags);
  // Form fields are drawn only by the form-fill layer, over the page.
  if (doc.form()) api.FPDF_FFLDraw(doc.form(), bmp->raw(), p->raw(), 0, 0, w, h, code, flags);
  return bmp;  // the page closes here; the bitmap no longer needs it
}

Result<std::string> render_page_png(const pdfium::Document& doc, std::uint32_t page, float scale,
                                    std::int32_t rotation) {
  auto bmp = render_page_bitmap(doc, page, scale, rotation);
  if (!bmp) return std::move(bmp).take_error();
  RgbaImage img;
  img.pixels = bmp->buffer();
  img.width = static_cast<std::uint32_t>(bmp->width());
  img.height = static_cast<std::uint32_t>(bmp->height());
  img.stride = static_cast<std::size_t>(bmp->stride());
  return encode_png(img);
}

}  // namespace karv::pages
