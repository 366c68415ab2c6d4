// The page-object walk behind get_page_geometry (see geometry_walk.h).
#include "pages/geometry_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/json_writer.h"

namespace karv::pages {

Matrix multiply(const Matrix& p, const Matrix& q) {
  // Row vector (x, y, 1) times [[a b 0] [c d 0] [e f 1]]: p applies first.
  return Matrix{
      p.a * q.a + p.b * q.c,       p.a * q.b + p.b * q.d,       p.c * q.a + p.d * q.c,
      p.c * q.b + p.d * q.d,       p.e * q.a + p.f * q.c + q.e, p.e * q.b + p.f * q.d + q.f,
  };
}

Point apply(const Matrix& m, Point p) { return Point{m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f}; }

namespace {

// Decides whether a path's colour hides it. An unreadable or out-of-range
// colour keeps the path: better a stray snap point than lost line work.
bool colour_hides(const std::optional<Rgba>& c) {
  if (!c || c->r > 255 || c->g > 255 || c->b > 255 || c->a > 255) return false;
  if (c->a == 0) return true;
  return c->r >= 231 && c->g >= 231 && c->b >= 231;  // white-ish paper marks
}

// The segments of one path, mapped with `m` (the path's matrix times the
// accumulated one).
void walk_segments(PageObjectReader& reader, PageObjectReader::Object path, const Matrix& m, float w, float h,
                   std::uint8_t flag, PageGeometry& g, std::vector<Point>& curve) {
  Point cur, start;
  Point pending[3];
  int n = 0;
  for (int i = 0;; ++i) {
    if (at_cap(g)) return;
    PageObjectReader::Segment seg = reader.path_segment(path, i);
    if (!seg) return;
    // An unreadable point is the page origin itself, not the mapped origin.
    std::optional<Point> raw = reader.segment_point(seg);
    Point p = raw ? apply(m, *raw) : Point{};
    bool close = reader.segment_close(seg);
    switch (reader.segment_type(seg)) {
      case SegmentType::Line:
        push_segment(cur.x, cur.y, p.x, p.y, w, h, flag, g);
        cur = p;
        n = 0;
        break;
      case SegmentType::Bezier:
        pending[n++] = p;
        if (n == 3) {
          curve.clear();
          curve.push_back(cur);
          flatten_bezier(cur, pending[0], pending[1], pending[2], curve, 0);
          for (std::size_t k = 1; k < curve.size() && !at_cap(g); ++k)
            push_segment(curve[k - 1].x, curve[k - 1].y, curve[k].x, curve[k].y, w, h, flag, g);
          cur = pending[2];
          n = 0;
        }
        break;
      case SegmentType::Move:
        cur = p;
        start = p;
        n = 0;
        break;
      case SegmentType::Other:
        n = 0;
        break;
    }
    if (close) {
      // A close after an incomplete curve run leaves its points pending.
      push_segment(cur.x, cur.y, start.x, start.y, w, h, flag, g);
      cur = start;
    }
  }
}

void collect(PageObjectReader& reader, PageObjectReader::Object obj, const Matrix& m, std::uint32_t depth, float w,
             float h, PageGeometry& g, std::vector<Point>& curve) {
  if (at_cap(g)) return;
  switch (reader.kind(obj)) {
    case ObjectKind::Form: {
      if (depth >= kMaxFormDepth) return;  // its content would lie at depth 13
      Matrix inner = multiply(reader.matrix(obj).value_or(Matrix{}), m);
      for (unsigned long i = 0;; ++i) {
        if (at_cap(g)) return;
        PageObjectReader::Object child = reader.form_child(obj, i);
        if (!child) return;
        collect(reader, child, inner, depth + 1, w, h, g, curve);
      }
    }
    case ObjectKind::Path: {
      Matrix om = multiply(reader.matrix(obj).value_or(Matrix{}), m);
      std::optional<DrawMode> mode = reader.draw_mode(obj);
      if (!mode) return;
      std::uint8_t stroke_bit;
      std::optional<Rgba> colour;
      if (mode->stroke) {
        std::optional<float> width = reader.stroke_width(obj);
        if (!width || *width <= 0.0f) return;  // NaN passes: it compares false
        colour = reader.stroke_color(obj);
        stroke_bit = 1;
      } else if (mode->fill_mode == 1 || mode->fill_mode == 2) {
        colour = reader.fill_color(obj);
        stroke_bit = 0;
      } else {
        return;
      }
      if (colour_hides(colour)) return;
      auto flag = static_cast<std::uint8_t>(std::min<std::uint32_t>(depth, 15) * 2 + stroke_bit);
      walk_segments(reader, obj, om, w, h, flag, g, curve);
      return;
    }
    case ObjectKind::Other:
      return;
  }
}

}  // namespace

void flatten_bezier(Point p0, Point c1, Point c2, Point p3, std::vector<Point>& out, std::uint32_t depth) {
  if (depth > 8) {
    out.push_back(p3);
    return;
  }
  float dx = p3.x - p0.x;
  float dy = p3.y - p0.y;
  float l2 = dx * dx + dy * dy;
  if (l2 < 1e-6f) {
    out.push_back(p3);
    return;
  }
  float cross1 = (c1.x - p0.x) * dy - (c1.y - p0.y) * dx;
  float cross2 = (c2.x - p0.x) * dy - (c2.y - p0.y) * dx;
  float dist = std::fabs(cross1) + std::fabs(cross2);
  // Both control points within 1.2 of the chord in total (distance = |cross| / |d|).
  if (dist * dist <= (l2 * 0.09f) * 16.0f) {
    out.push_back(p3);
    return;
  }
  auto mid = [](Point u, Point v) { return Point{(u.x + v.x) / 2.0f, (u.y + v.y) / 2.0f}; };
  Point l1 = mid(p0, c1);
  Point mm = mid(c1, c2);
  Point r2 = mid(c2, p3);
  Point l2p = mid(l1, mm);
  Point r1 = mid(mm, r2);
  Point q = mid(l2p, r1);
  flatten_bezier(p0, l1, l2p, q, out, depth + 1);
  flatten_bezier(q, r1, r2, p3, out, depth + 1);
}

void push_segment(float x1, float y1, float x2, float y2, float w, float h, std::uint8_t flag, PageGeometry& g) {
  if (at_cap(g)) return;
  float dx = x2 - x1;
  float dy = y2 - y1;
  if (dx * dx + dy * dy < 0.01f) return;  // NaN passes: it compares false
  // fmax/fmin give the other operand for a NaN, so one bad end does not
  // decide alone. Segments reaching into the square are kept whole.
  float t = std::fmax(w, h) + 5.0f;
  if (std::fmax(x1, x2) < -t || std::fmin(x1, x2) > t || std::fmax(y1, y2) < -t || std::fmin(y1, y2) > t) return;
  g.segments.insert(g.segments.end(), {x1, y1, x2, y2});
  g.flags.push_back(flag);
}

void collect_object_geometry(PageObjectReader& reader, PageObjectReader::Object obj, const Matrix& m,
                             std::uint32_t depth, float w, float h, PageGeometry& g) {
  std::vector<Point> curve;
  curve.reserve(8);
  collect(reader, obj, m, depth, w, h, g, curve);
}

PageGeometry collect_page_geometry(PageObjectReader& reader, std::uint32_t page_index, float w, float h) {
  PageGeometry g;
  // One point buffer for every curve of the page: its growth is paid once.
  std::vector<Point> curve;
  curve.reserve(8);
  for (int i = 0;; ++i) {
    if (at_cap(g)) break;
    PageObjectReader::Object obj = reader.page_object(i);
    if (!obj) break;
    collect(reader, obj, Matrix{}, 0, w, h, g, curve);
  }
  if (at_cap(g)) std::fprintf(stderr, "[KARV GEO] Page %u geometry truncated at %zu segments\n", page_index, kMaxSegments);
  return g;
}

std::string to_json(const PageGeometry& g) {
  std::string out;
  // Most numbers take under 10 characters with their comma.
  out.reserve(32 + g.segments.size() * 10 + g.flags.size() * 3);
  out += "{\"segments\":[";
  for (std::size_t i = 0; i < g.segments.size(); ++i) {
    if (i) out += ',';
    json::append_f32(out, g.segments[i]);
  }
  out += "],\"flags\":[";
  for (std::size_t i = 0; i < g.flags.size(); ++i) {
    if (i) out += ',';
    json::append_u64(out, g.flags[i]);
  }
  out += "]}";
  return out;
}

}  // namespace karv::pages
