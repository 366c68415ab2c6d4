// One page of an open document drawn with PDFium and encoded as PNG. Runs on
// the worker thread that holds PDFium; takes no lock, prints nothing.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "pages/pdfium.h"

namespace karv::pages {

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
