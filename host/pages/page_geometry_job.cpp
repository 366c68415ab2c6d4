// The worker's answer to a Geometry job (see page_geometry_job.h): the page's
// objects read through PDFium and handed to the geometry walk.
#include "pages/page_geometry_job.h"

#include "pages/geometry_walk.h"

namespace karv::pages {

namespace {

// PageObjectReader over one loaded page. Runs on the worker thread that has
// PDFium initialised; each read is one PDFium call, and a failed read is
// reported as such for the walk to decide.
class PdfiumPageObjects final : public PageObjectReader {
 public:
  PdfiumPageObjects(const pdfium::Api& api, pdfium::FPDF_PAGE page) : api_(api), page_(page) {}

  Object page_object(int index) override { return api_.FPDFPage_GetObject(page_, index); }
  Object form_child(Object form, unsigned long index) override { return api_.FPDFFormObj_GetObject(form, index); }

  ObjectKind kind(Object obj) override {
    switch (api_.FPDFPageObj_GetType(obj)) {
      case pdfium::kObjPath: return ObjectKind::Path;
      case pdfium::kObjForm: return ObjectKind::Form;
      default: return ObjectKind::Other;
    }
  }

  std::optional<Matrix> matrix(Object obj) override {
    pdfium::FsMatrix m{};
    if (!api_.FPDFPageObj_GetMatrix(obj, &m)) return std::nullopt;
    return Matrix{m.a, m.b, m.c, m.d, m.e, m.f};
  }

  std::optional<DrawMode> draw_mode(Object path) override {
    int fill = 0;
    pdfium::FPDF_BOOL stroke = 0;
    if (!api_.FPDFPath_GetDrawMode(path, &fill, &stroke)) return std::nullopt;
    return DrawMode{fill, stroke != 0};
  }

  std::optional<float> stroke_width(Object obj) override {
    float w = 0;
    if (!api_.FPDFPageObj_GetStrokeWidth(obj, &w)) return std::nullopt;
    return w;
  }

  std::optional<Rgba> stroke_color(Object obj) override { return colour(api_.FPDFPageObj_GetStrokeColor, obj); }
  std::optional<Rgba> fill_color(Object obj) override { return colour(api_.FPDFPageObj_GetFillColor, obj); }

  Segment path_segment(Object path, int index) override { return api_.FPDFPath_GetPathSegment(path, index); }

  std::optional<Point> segment_point(Segment seg) override {
    float x = 0, y = 0;
    if (!api_.FPDFPathSegment_GetPoint(seg, &x, &y)) return std::nullopt;
    return Point{x, y};
  }

  SegmentType segment_type(Segment seg) override {
    switch (api_.FPDFPathSegment_GetType(seg)) {
      case pdfium::kSegLine: return SegmentType::Line;
      case pdfium::kSegBezier: return SegmentType::Bezier;
      case pdfium::kSegMove: return SegmentType::Move;
      default: return SegmentType::Other;
    }
  }

  bool segment_close(Segment seg) override { return api_.FPDFPathSegment_GetClose(seg) != 0; }

 private:
  using ColourFn = pdfium::FPDF_BOOL (*)(pdfium::FPDF_PAGEOBJECT, unsigned*, unsigned*, unsigned*, unsigned*);
  static std::optional<Rgba> colour(ColourFn fn, Object obj) {
    Rgba c;
    if (!fn(obj, &c.r, &c.g, &c.b, &c.a)) return std::nullopt;
    return c;
  }

  const pdfium::Api& api_;
  pdfium::FPDF_PAGE page_;
};

}  // namespace

Result<std::string> geometry_job_reply(const pdfium::Document& doc, std::uint32_t page) {
  // PDFium takes 16-bit page indices: 65 536 reads page 0.
  auto loaded = doc.load_page(static_cast<std::uint16_t>(page));
  if (!loaded) return std::move(loaded).take_error();
  PdfiumPageObjects reader(doc.api(), loaded->raw());
  // The truncation line names the page as the job carries it.
  PageGeometry g = collect_page_geometry(reader, page, loaded->width(), loaded->height());
  return to_json(g);  // the page is closed on the way out
}

}  // namespace karv::pages
