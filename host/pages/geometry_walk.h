// The walk that turns a page's objects into snapping geometry: which paths
// count, how forms nest and carry their matrices, how curves are flattened,
// which segments are refused, and the cap on the reply's size. It reads the
// objects through PageObjectReader, so PDFium stays out of it and the rules
// can be checked against a hand-built object tree.
//
// Every number is a 32-bit float and every sum is written in the order the
// page's snapping relies on: changing an expression's order changes bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace karv::pages {

struct Point {
  float x = 0;
  float y = 0;
};

// A PDF matrix [a b c d e f]: (x, y) -> (a·x + c·y + e, b·x + d·y + f).
struct Matrix {
  float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// `first` carried first, then `then` (the 3×3 product first × then).
Matrix multiply(const Matrix& first, const Matrix& then);
Point apply(const Matrix& m, Point p);

struct Rgba {
  unsigned r = 0, g = 0, b = 0, a = 0;
};

struct DrawMode {
  int fill_mode = 0;  // 0 none, 1 alternate, 2 winding
  bool stroke = false;
};

enum class ObjectKind { Path, Form, Other };
enum class SegmentType { Line, Bezier, Move, Other };

// The segments of one page, four floats (x1, y1, x2, y2) and one flag byte
// each: bit 0 stroked, bits 1-4 the form depth.
struct PageGeometry {
  std::vector<float> segments;
  std::vector<std::uint8_t> flags;
};

inline constexpr std::size_t kMaxSegments = 12000;
// Every level of the walk stops once the list holds more numbers than this;
// four go in at once, so the 12 000th segment is the last one taken.
inline constexpr std::size_t kCapNumbers = kMaxSegments * 4 - 1;
inline constexpr std::uint32_t kMaxFormDepth = 12;

inline bool at_cap(const PageGeometry& g) { return g.segments.size() > kCapNumbers; }

// Read access to a page's object tree. Handles are opaque (PDFium's object
// and segment handles, or a test's nodes); every read may fail, and a null
// handle from an index ends that list.
class PageObjectReader {
 public:
  using Object = void*;
  using Segment = void*;

  virtual ~PageObjectReader() = default;
  virtual Object page_object(int index) = 0;
  virtual Object form_child(Object form, unsigned long index) = 0;
  virtual ObjectKind kind(Object obj) = 0;
  virtual std::optional<Matrix> matrix(Object obj) = 0;
  virtual std::optional<DrawMode> draw_mode(Object path) = 0;
  virtual std::optional<float> stroke_width(Object obj) = 0;
  virtual std::optional<Rgba> stroke_color(Object obj) = 0;
  virtual std::optional<Rgba> fill_color(Object obj) = 0;
  virtual Segment path_segment(Object path, int index) = 0;
  virtual std::optional<Point> segment_point(Segment seg) = 0;
  virtual SegmentType segment_type(Segment seg) = 0;
  virtual bool segment_close(Segment seg) = 0;
};

// Appends the end points of the flat pieces of the cubic curve p0 c1 c2 p3
// (the caller has put p0 first); at most 512 pieces.
void flatten_bezier(Point p0, Point c1, Point c2, Point p3, std::vector<Point>& out, std::uint32_t depth = 0);

// Appends one segment unless the cap is reached, it is shorter than 0.1, or
// it lies wholly outside the square ±(max(w, h) + 5) around the origin.
void push_segment(float x1, float y1, float x2, float y2, float w, float h, std::uint8_t flag, PageGeometry& g);

// Appends the segments of one page object (and, for a form, of everything
// inside it); `m` maps the object's space to page space.
void collect_object_geometry(PageObjectReader& reader, PageObjectReader::Object obj, const Matrix& m,
                             std::uint32_t depth, float w, float h, PageGeometry& g);

// The whole page: its objects in order from the identity, and the truncation
// line on standard error when the result reached the cap. `page_index` only
// names the page in that line.
PageGeometry collect_page_geometry(PageObjectReader& reader, std::uint32_t page_index, float w, float h);

// {"segments":[…],"flags":[…]}, compact.
std::string to_json(const PageGeometry& g);

}  // namespace karv::pages
