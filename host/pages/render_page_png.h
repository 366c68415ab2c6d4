// One page of an open document drawn with PDFium and encoded as PNG. Runs on
// the worker thread that holds PDFium; takes no lock, prints nothing.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "pages/pdfium.h"
#include "pages/png_encoder.h"

namespace karv::pages {

// The largest PNG render_page_png makes. Its bitmap holds at most
// pdfium::kMaxBitmapBytes, so its filtered rows, (w * 4 + 1) * h bytes, are at
// most that plus h, and h is largest for a bitmap one pixel wide;
// png_size_bound adds what deflate and the chunks add. A cache file larger
// than this was not written by a render.
inline constexpr std::uint64_t kMaxPagePngBytes = png_size_bound(1, pdfium::kMaxBitmapBytes / 4);

// PDFium's rotate argument for an extra clockwise rotation in degrees:
// 90 → 1, 180 → 2, 270 → 3 (after normalising to 0..359), anything else 0.
int rotation_code(std::int32_t rotation);

// A side in pixels: the float product truncated toward zero, saturated to
// i32, NaN → 0.
std::int32_t pixel_side(float product);

// The page drawn into a new RGBA bitmap on opaque white, annotations and
// form fields included: the raster that render_page_png encodes.
Result<pdfium::Bitmap> render_page_bitmap(const pdfium::Document& doc, std::uint32_t page, float scale,
                                          std::int32_t rotation);

// The complete PNG file of the page, or an error text.
Result<std::string> render_page_png(const pdfium::Document& doc, std::uint32_t page, float scale,
                                    std::int32_t rotation);

}  // namespace karv::pages
