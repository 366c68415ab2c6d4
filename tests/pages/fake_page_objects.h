// An in-memory page object tree behind PageObjectReader, with builders for
// paths and forms, so the geometry walk can be checked without PDFium. Any
// read can be made to fail by leaving its optional empty.
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "pages/geometry_walk.h"

namespace karv::pages::test {

// One path segment as the fake hands it out; leaving `point` empty makes `segment_point` report an
// unreadable point for it.
struct FakeSegment {
  SegmentType type = SegmentType::Line;
  std::optional<Point> point;
  bool close = false;
};

// The defaults are an identity matrix, width 1 and opaque black stroke and fill, but no draw mode,
// so an object left at its defaults has an unreadable draw mode; `children` is only read through
// `form_child`, and `segments` only through `path_segment`.
struct FakeObject {
  ObjectKind kind = ObjectKind::Other;
  std::optional<Matrix> matrix = Matrix{};
  std::optional<DrawMode> mode;
  std::optional<float> width = 1.0f;
  std::optional<Rgba> stroke = Rgba{0, 0, 0, 255};
  std::optional<Rgba> fill = Rgba{0, 0, 0, 255};
  std::vector<FakeSegment> segments;
  std::vector<FakeObject> children;
};

inline FakeSegment move(float x, float y) { return {SegmentType::Move, Point{x, y}, false}; }
inline FakeSegment line(float x, float y, bool close = false) { return {SegmentType::Line, Point{x, y}, close}; }
inline FakeSegment bez(float x, float y, bool close = false) { return {SegmentType::Bezier, Point{x, y}, close}; }

// A path with draw mode {0, true}: as the tests use it, the first field 0 means no fill and the
// second turns the stroke on, so the result counts as stroked only.
inline FakeObject stroked(std::vector<FakeSegment> segs) {
  FakeObject o;
  o.kind = ObjectKind::Path;
  o.mode = DrawMode{0, true};
  o.segments = std::move(segs);
  return o;
}

// Same path, but with fill mode 1 and the stroke turned off, so only its fill can make it count.
inline FakeObject filled(std::vector<FakeSegment> segs) {
  FakeObject o = stroked(std::move(segs));
  o.mode = DrawMode{1, false};
  return o;
}

// `m` may be `std::nullopt`, which makes the form's own matrix read fail.
inline FakeObject form(std::optional<Matrix> m, std::vector<FakeObject> children) {
  FakeObject o;
  o.kind = ObjectKind::Form;
  o.matrix = m;
  o.children = std::move(children);
  return o;
}

// Kind `Other` with no segments, standing in for text or images.
inline FakeObject other() { return FakeObject{}; }

class FakePage : public PageObjectReader {
 public:
  // Handles given out later are raw pointers into `objects_`, so the list must not change once a
  // walk has started.
  FakePage(std::initializer_list<FakeObject> objects) : objects_(objects) {}
  explicit FakePage(std::vector<FakeObject> objects) : objects_(std::move(objects)) {}

  // How often the walk asked for a list entry: checks that it stops early.
  int page_object_reads = 0;
  // Each counts calls, including calls past the end that return null.
  int child_reads = 0;
  int segment_reads = 0;

  Object page_object(int index) override {
    ++page_object_reads;
    return at(objects_, index);
  }
  // The unsigned index is widened to `long long` so the same bounds check as for page objects
  // applies; any index at or past the child count gives null.
  Object form_child(Object form, unsigned long index) override {
    ++child_reads;
    return at(obj(form).children, static_cast<long long>(index));
  }
  ObjectKind kind(Object o) override { return obj(o).kind; }
  std::optional<Matrix> matrix(Object o) override { return obj(o).matrix; }
  std::optional<DrawMode> draw_mode(Object o) override { return obj(o).mode; }
  std::optional<float> stroke_width(Object o) override { return obj(o).width; }
  std::optional<Rgba> stroke_color(Object o) override { return obj(o).stroke; }
  std::optional<Rgba> fill_color(Object o) override { return obj(o).fill; }
  // Returns a pointer into the path's own segment vector, or null for a negative index or one at
  // or past the end.
  Segment path_segment(Object path, int index) override {
    ++segment_reads;
    auto& segs = obj(path).segments;
    if (index < 0 || static_cast<std::size_t>(index) >= segs.size()) return nullptr;
    return &segs[static_cast<std::size_t>(index)];
  }
  std::optional<Point> segment_point(Segment s) override { return seg(s).point; }
  SegmentType segment_type(Segment s) override { return seg(s).type; }
  bool segment_close(Segment s) override { return seg(s).close; }

 private:
  // Shared bounds check for page objects and form children: null outside [0, size), otherwise the
  // address of the element, which stays valid only while `list` is not resized.
  static Object at(std::vector<FakeObject>& list, long long index) {
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
    return &list[static_cast<std::size_t>(index)];
  }
  // Casts a handle back without a null check, so only handles returned by this page may be passed
  // in.
  static FakeObject& obj(Object o) { return *static_cast<FakeObject*>(o); }
  static FakeSegment& seg(Segment s) { return *static_cast<FakeSegment*>(s); }

  std::vector<FakeObject> objects_;
};

}  // namespace karv::pages::test
