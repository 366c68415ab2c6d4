// The geometry walk over hand-built object trees: which paths count, form
// matrices and depth, the segment walk's odd inputs, the refusals of
// push_segment, the cap with its stderr line, curve flattening against a
// separately written subdivision, and the JSON text.
#include "pages/geometry_walk.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fake_page_objects.h"

namespace karv::pages {
namespace {

using namespace karv::pages::test;

// Used for widths, coordinates and a page side, to check how each non-finite input is treated.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One output segment unpacked: `PageGeometry` keeps four floats (x1, y1, x2, y2) for each flag.
struct Seg {
  float x1, y1, x2, y2;
  int flag;
};

// Pairs flag i with floats 4i to 4i+3; it relies on the size check made before each call.
std::vector<Seg> segs_of(const PageGeometry& g) {
  std::vector<Seg> out;
  for (std::size_t i = 0; i < g.flags.size(); ++i)
    out.push_back({g.segments[4 * i], g.segments[4 * i + 1], g.segments[4 * i + 2], g.segments[4 * i + 3], g.flags[i]});
  return out;
}

// Failure-message text for a list of segments, "nothing" when it is empty.
std::string show(const std::vector<Seg>& v) {
  std::string s;
  for (auto& x : v) {
    for (float f : {x.x1, x.y1, x.x2, x.y2}) s.append(std::to_string(f)).append(",");
    s.append("#").append(std::to_string(x.flag)).append(" ");
  }
  return s.empty() ? "nothing" : s;
}

// Compares floats with `!=`, so a NaN never matches; that is why NaN coordinates are checked
// through the JSON text rather than through this table.
bool same(const std::vector<Seg>& a, const std::vector<Seg>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].x1 != b[i].x1 || a[i].y1 != b[i].y1 || a[i].x2 != b[i].x2 || a[i].y2 != b[i].y2 || a[i].flag != b[i].flag)
      return false;
  return true;
}

// The last line is closed, so the walk adds a third segment from (100, 50) back to the move point
// (0, 0).
std::vector<FakeSegment> triangle() { return {move(0, 0), line(100, 0), line(100, 50, true)}; }

// Returns an edited copy; the capture-less lambdas in the table convert to this function pointer.
FakeObject with(FakeObject o, void (*edit)(FakeObject&)) {
  edit(o);
  return o;
}

// Forms nested `levels` deep, each holding a short stroked line beside the
// next form, so every depth leaves its own mark.
FakeObject nested_forms(int levels, int level = 1) {
  // The line sits at y = level, so each depth's output can be told apart in the expectations.
  std::vector<FakeObject> inside{stroked({move(0, float(level)), line(50, float(level))})};
  if (level < levels) inside.push_back(nested_forms(levels, level + 1));
  return form(Matrix{}, inside);
}

// A page of 600 × 800 unless a case sets `w` and `h`.
struct WalkCase {
  const char* name;
  std::vector<FakeObject> objects;
  std::vector<Seg> expected;
  float w = 600, h = 800;
};

TEST(GeometryWalk, CasesOfPathsFormsAndSegments) {
  // As the table's expectations read, the flag is 1 for a stroke plus twice the form depth: 1 for
  // a stroked page-level path and 0 for a fill-only one, 3 inside one form, 5 inside two.
  std::vector<Seg> tri1 = {{0, 0, 100, 0, 1}, {100, 0, 100, 50, 1}, {100, 50, 0, 0, 1}};
  std::vector<Seg> tri0 = {{0, 0, 100, 0, 0}, {100, 0, 100, 50, 0}, {100, 50, 0, 0, 0}};
  std::vector<Seg> nested12;
  // Depth d gives the line at y = d with flag 2d + 1, for depths 1 through 12.
  for (int d = 1; d <= 12; ++d) nested12.push_back({0, float(d), 50, float(d), 2 * d + 1});
  std::vector<FakeSegment> tiny_steps{move(0, 0)};
  // Forty steps of 0.05 each: each step is judged on its own length, so a path 2 long in total
  // still leaves nothing.
  for (int i = 1; i <= 40; ++i) tiny_steps.push_back(line(0.05f * float(i), 0));

  // Matrices compose inner first: for "form scale around a translated path", (5, 0) becomes (15,
  // 0) by the path's translation and then (30, 0) by the form's scale of 2. For the rotation case,
  // with x' = a·x + c·y + e and y' = b·x + d·y + f, {0, 1, −1, 0, 7, 0} maps (1, 2) to (−2 + 7, 1)
  // = (5, 1) and (3, 5) to (2, 3). On a 600 × 800 page, x = 805 is kept and 806 is dropped.
  std::vector<WalkCase> cases = {
      {"text and images only", {other(), other()}, {}},
      {"closed triangle stroked", {stroked(triangle())}, tri1},
      {"closed triangle only filled", {filled(triangle())}, tri0},
      {"winding fill counts too",
       {with(filled(triangle()), [](FakeObject& o) { o.mode = DrawMode{2, false}; })}, tri0},
      {"white stroke over black fill: the stroke decides",
       {with(stroked(triangle()), [](FakeObject& o) { o.stroke = Rgba{255, 255, 255, 255}; o.mode = DrawMode{1, true}; })},
       {}},
      {"230 is not near white",
       {with(stroked(triangle()), [](FakeObject& o) { o.stroke = Rgba{230, 255, 255, 255}; })}, tri1},
      {"231 in every channel is near white",
       {with(stroked(triangle()), [](FakeObject& o) { o.stroke = Rgba{231, 231, 231, 255}; })}, {}},
      {"white fill hides a fill-only path",
       {with(filled(triangle()), [](FakeObject& o) { o.fill = Rgba{240, 240, 240, 255}; })}, {}},
      {"stroke alpha 0", {with(stroked(triangle()), [](FakeObject& o) { o.stroke = Rgba{0, 0, 0, 0}; })}, {}},
      {"width 0 also when filled",
       {with(stroked(triangle()), [](FakeObject& o) { o.width = 0.0f; o.mode = DrawMode{1, true}; })}, {}},
      {"negative width", {with(stroked(triangle()), [](FakeObject& o) { o.width = -1.0f; })}, {}},
      {"NaN width passes", {with(stroked(triangle()), [](FakeObject& o) { o.width = kNaN; })}, tri1},
      {"unreadable width", {with(stroked(triangle()), [](FakeObject& o) { o.width.reset(); })}, {}},
      {"unreadable colour keeps the path",
       {with(stroked(triangle()), [](FakeObject& o) { o.stroke.reset(); })}, tri1},
      {"out-of-range alpha keeps the path",
       {with(stroked(triangle()), [](FakeObject& o) { o.stroke = Rgba{255, 255, 255, 256}; })}, tri1},
      {"unreadable draw mode", {with(stroked(triangle()), [](FakeObject& o) { o.mode.reset(); })}, {}},
      {"neither stroked nor filled",
       {with(stroked(triangle()), [](FakeObject& o) { o.mode = DrawMode{0, false}; })}, {}},
      {"form scale around a translated path",
       {form(Matrix{2, 0, 0, 2, 0, 0},
             {with(stroked({move(0, 0), line(5, 0)}), [](FakeObject& o) { o.matrix = Matrix{1, 0, 0, 1, 10, 0}; })})},
       {{20, 0, 30, 0, 3}}},
      {"form translation around a scaled path",
       {form(Matrix{1, 0, 0, 1, 100, 0},
             {with(stroked({move(0, 0), line(5, 0)}), [](FakeObject& o) { o.matrix = Matrix{2, 0, 0, 2, 0, 0}; })})},
       {{100, 0, 110, 0, 3}}},
      {"inner form's matrix before the outer one's",
       {form(Matrix{2, 0, 0, 2, 0, 0}, {form(Matrix{1, 0, 0, 1, 10, 0}, {stroked({move(0, 0), line(5, 0)})})})},
       {{20, 0, 30, 0, 5}}},
      {"rotation and shear are applied as PDF matrices",
       {with(stroked({move(1, 2), line(3, 5)}), [](FakeObject& o) { o.matrix = Matrix{0, 1, -1, 0, 7, 0}; })},
       {{5, 1, 2, 3, 1}}},
      {"unreadable matrices count as the identity",
       {form(std::nullopt, {with(stroked({move(0, 0), line(5, 0)}), [](FakeObject& o) { o.matrix.reset(); })})},
       {{0, 0, 5, 0, 3}}},
      {"13 nested forms: depth 12 kept, the thirteenth ignored", {nested_forms(13)}, nested12},
      {"0.05-long steps are all refused", {stroked(tiny_steps)}, {}},
      {"far outside the page square", {stroked({move(-900, 10), line(-810, 20)})}, {}},
      {"reaching into the page square is kept whole",
       {stroked({move(-900, 10), line(100, 20)})}, {{-900, 10, 100, 20, 1}}},
      {"beyond the square on the right and above",
       {stroked({move(806, 0), line(900, 0), move(0, 806), line(0, 900), move(805, 0), line(900, 0)})},
       {{805, 0, 900, 0, 1}}},
      {"a first line starts at the page origin, unmapped",
       {with(stroked({line(10, 0)}), [](FakeObject& o) { o.matrix = Matrix{1, 0, 0, 1, 50, 50}; })},
       {{0, 0, 60, 50, 1}}},
      {"an unreadable point is the page origin, unmapped",
       {with(stroked({move(10, 0), FakeSegment{SegmentType::Line, std::nullopt, false}}),
             [](FakeObject& o) { o.matrix = Matrix{1, 0, 0, 1, 50, 50}; })},
       {{60, 50, 0, 0, 1}}},
      {"a close on a move adds nothing", {stroked({move(10, 10), FakeSegment{SegmentType::Move, Point{20, 20}, true}})}, {}},
      {"two curve points then a line: the line starts before the curve",
       {stroked({move(0, 0), line(10, 0), bez(50, 50), bez(60, 60), line(10, 30)})},
       {{0, 0, 10, 0, 1}, {10, 0, 10, 30, 1}}},
      {"an other-type segment drops pending curve points",
       {stroked({move(0, 0), bez(5, 5), FakeSegment{SegmentType::Other, Point{1, 1}, false}, bez(10, 0), bez(20, 0),
                 bez(30, 0)})},
       {{0, 0, 30, 0, 1}}},
      {"a curve ending on its start adds nothing", {stroked({move(10, 10), bez(500, -300), bez(-400, 600), bez(10, 10)})}, {}},
      {"control points on the chord: one segment",
       {stroked({move(0, 0), bez(10, 0), bez(20, 0), bez(30, 0)})}, {{0, 0, 30, 0, 1}}},
      {"a close inside a curve run keeps its points pending",
       {stroked({move(0, 0), line(100, 0), bez(10, 10, true), bez(20, 20), bez(30, 30)})},
       {{0, 0, 100, 0, 1}, {100, 0, 0, 0, 1}, {0, 0, 30, 30, 1}}},
      {"objects and form content in index order, depth first",
       {stroked({move(0, 0), line(1, 0)}), form(Matrix{}, {stroked({move(0, 1), line(1, 1)}), stroked({move(0, 2), line(1, 2)})}),
        stroked({move(0, 3), line(1, 3)})},
       {{0, 0, 1, 0, 1}, {0, 1, 1, 1, 3}, {0, 2, 1, 2, 3}, {0, 3, 1, 3, 1}}},
      {"a NaN page size leaves the other side to decide",
       {stroked({move(0, 0), line(700, 0), move(900, 0), line(950, 0)})}, {{0, 0, 700, 0, 1}}, kNaN, 800},
  };

  // A fresh page for each case, walked as page index 0 with the case's page size.
  for (auto& c : cases) {
    FakePage page(c.objects);
    PageGeometry g = collect_page_geometry(page, 0, c.w, c.h);
    // Checked before `segs_of` indexes four floats for each flag.
    ASSERT_EQ(g.segments.size(), 4 * g.flags.size()) << c.name;
    EXPECT_TRUE(same(segs_of(g), c.expected)) << c.name << "\n got:      " << show(segs_of(g))
                                              << "\n expected: " << show(c.expected);
  }
}

TEST(GeometryWalk, NonFiniteCoordinatesPassThroughAndWriteAsNull) {
  // A NaN squared length passes the length test, and the page-square test
  // judges by the finite ends. The matrix carries x's NaN into y (0 × NaN).
  FakePage page{stroked({move(0, 0), line(kNaN, 5)})};
  // With an identity matrix the x NaN also reaches y (0 × NaN), so both coordinates of the end
  // point are NaN.
  PageGeometry g = collect_page_geometry(page, 0, 600, 800);
  ASSERT_EQ(g.flags.size(), 1u);
  EXPECT_EQ(to_json(g), "{\"segments\":[0.0,0.0,null,null],\"flags\":[1]}");
}

// A path of `n` separate unit-spaced lines, each 1 long.
FakeObject many_lines(int n) {
  // `i % 700` keeps every line's y within the page square, and each line is 1 long, so none is
  // refused and each line costs two segment reads.
  std::vector<FakeSegment> segs;
  for (int i = 0; i < n; ++i) {
    segs.push_back(move(0, float(i % 700)));
    segs.push_back(line(1, float(i % 700)));
  }
  return stroked(std::move(segs));
}

TEST(GeometryWalk, CapKeepsTheTwelveThousandthSegmentAndSaysSo) {
  struct CapCase {
    int lines;
    std::size_t kept;
    bool line_printed;
  };
  // Reaching exactly 12000 already prints the line, even though nothing is dropped; one segment
  // more still keeps 12000.
  for (CapCase c : {CapCase{11999, 11999, false}, CapCase{12000, 12000, true}, CapCase{12001, 12000, true}}) {
    FakePage page{many_lines(c.lines)};
    testing::internal::CaptureStderr();
    // Page index 7 must appear in the printed line.
    PageGeometry g = collect_page_geometry(page, 7, 600, 800);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.flags.size(), c.kept) << c.lines;
    EXPECT_EQ(err, c.line_printed ? "[KARV GEO] Page 7 geometry truncated at 12000 segments\n" : "") << c.lines;
  }
}

TEST(GeometryWalk, CapStopsEveryLevelFromReadingFurther) {
  // Page level: the object after the full one is never asked for.
  {
    // 12000 lines fill the cap exactly, so a second object of 5 lines would overflow it if it were
    // read.
    FakePage page{many_lines(12000), many_lines(5)};
    testing::internal::CaptureStderr();
    collect_page_geometry(page, 0, 600, 800);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(page.page_object_reads, 1);
    EXPECT_EQ(page.segment_reads, 24000);  // the cap hits with the last segment
  }
  // Form level: the sibling after the child that filled the list is never read.
  {
    FakePage page{form(Matrix{}, {many_lines(12000), many_lines(5)})};
    testing::internal::CaptureStderr();
    collect_page_geometry(page, 0, 600, 800);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(page.child_reads, 1);
  }
  // Path level: a path longer than the cap stops reading at the cap.
  {
    // 24000 reads are exactly the 12000 lines' move and line pairs, so nothing past the cap is
    // read.
    FakePage page{many_lines(20000)};
    testing::internal::CaptureStderr();
    collect_page_geometry(page, 0, 600, 800);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(page.segment_reads, 24000);
  }
  // Curve level: a wiggly curve stops part way when it meets the cap.
  {
    // 11990 lines leave room for 10 segments; the last one ends at (1, 89), since 11989 % 700 =
    // 89.
    FakeObject p = many_lines(11990);
    // The curve's control points swing to y = 700 and y = −700, so it flattens into more pieces
    // than the 10 that fit, and the result lands exactly on the cap.
    for (auto s : {bez(0, 700), bez(500, -700), bez(500, 0)}) p.segments.push_back(s);
    FakePage page{p};
    testing::internal::CaptureStderr();
    PageGeometry g = collect_page_geometry(page, 0, 600, 800);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.flags.size(), 12000u);
    // Four floats for each of the 12000 kept segments.
    EXPECT_EQ(g.segments.size(), 48000u);
  }
}

// Subdivision written straight from its description, with an explicit stack
// instead of recursion, as a second opinion on flatten_bezier.
std::vector<Point> reference_flatten(Point p0, Point c1, Point c2, Point p3) {
  // `depth` counts the halvings that produced this piece.
  struct Piece {
    Point p[4];
    unsigned depth;
  };
  // The start point is put in first, as the test does with `got` before calling `flatten_bezier`.
  std::vector<Point> out{p0};
  std::vector<Piece> stack{{{p0, c1, c2, p3}, 0}};
  while (!stack.empty()) {
    Piece c = stack.back();
    stack.pop_back();
    const Point* p = c.p;
    float dx = p[3].x - p[0].x, dy = p[3].y - p[0].y;
    float len2 = dx * dx + dy * dy;
    // Splitting stops after depth 8, so a curve gives at most 2^9 = 512 pieces, which is 513
    // points with the start; a chord whose squared length is under 1e-6 is also taken as done.
    bool done = c.depth > 8 || len2 < 0.000001f;
    if (!done) {
      // `a` and `b` are the chord length times each control point's distance from the chord.
      // Dividing the test by `len2` gives (d1 + d2) ≤ 1.2, that is (d1 + d2) / 4 ≤ 0.3, with no
      // square root needed. The grouping of the products matters because the two flatteners are
      // compared bit for bit.
      float a = std::abs((p[1].x - p[0].x) * dy - (p[1].y - p[0].y) * dx);
      float b = std::abs((p[2].x - p[0].x) * dy - (p[2].y - p[0].y) * dx);
      done = (a + b) * (a + b) <= (len2 * 0.09f) * 16.0f;
    }
    if (done) {
      out.push_back(p[3]);
      continue;
    }
    // Each row holds midpoints of the row above; h[2][0] is the curve point at t = 0.5, shared by
    // both halves.
    Point h[3][3];  // de Casteljau rows
    for (int i = 0; i < 3; ++i) h[0][i] = {(p[i].x + p[i + 1].x) / 2, (p[i].y + p[i + 1].y) / 2};
    for (int i = 0; i < 2; ++i) h[1][i] = {(h[0][i].x + h[0][i + 1].x) / 2, (h[0][i].y + h[0][i + 1].y) / 2};
    h[2][0] = {(h[1][0].x + h[1][1].x) / 2, (h[1][0].y + h[1][1].y) / 2};
    // Right half pushed first so that the left half is worked on first.
    stack.push_back({{h[2][0], h[1][1], h[0][2], p[3]}, c.depth + 1});
    stack.push_back({{p[0], h[0][0], h[1][0], h[2][0]}, c.depth + 1});
  }
  return out;
}

TEST(FlattenBezier, MatchesAnIndependentSubdivisionOnRandomCurves) {
  // A fixed seed makes every run test the same curves.
  std::mt19937 rng(20261217);
  std::uniform_real_distribution<float> coord(-2000.0f, 2000.0f);
  std::uniform_real_distribution<float> scale(-6.0f, 6.0f);
  std::size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    // Sizes from far below the flatness limit to page size and beyond.
    float s = std::pow(10.0f, scale(rng)) / 2000.0f;
    Point q[4];
    for (auto& p : q) p = {coord(rng) * s, coord(rng) * s};
    // With the end on the start, the chord length is 0, so the curve is done at once and gives
    // just [p0, p3].
    if (i % 7 == 0) q[3] = q[0];  // closed loops
    std::vector<Point> got{q[0]};
    flatten_bezier(q[0], q[1], q[2], q[3], got, 0);
    std::vector<Point> want = reference_flatten(q[0], q[1], q[2], q[3]);
    ASSERT_EQ(got.size(), want.size()) << "curve " << i;
    for (std::size_t k = 0; k < got.size(); ++k) {
      // `memcmp` compares the bits, so −0.0 against 0.0, or any other difference in rounding,
      // fails the test.
      ASSERT_EQ(std::memcmp(&got[k].x, &want[k].x, sizeof(float)), 0) << "curve " << i << " point " << k;
      ASSERT_EQ(std::memcmp(&got[k].y, &want[k].y, sizeof(float)), 0) << "curve " << i << " point " << k;
    }
    EXPECT_LE(got.size(), 513u);
    EXPECT_EQ(got.back().x, q[3].x);
    EXPECT_EQ(got.back().y, q[3].y);
    most = std::max(most, got.size());
  }
  // 513 shows that at least one curve used all nine levels.
  EXPECT_EQ(most, 513u);  // the random set did reach the depth limit
}

TEST(FlattenBezier, QuarterCircleStaysWithinTolerance) {
  // Control points of a radius-100 quarter circle: the pieces' ends lie on
  // the circle to within the flatness allowance.
  const float k = 0.5522847f * 100;
  std::vector<Point> pts{{100, 0}};
  flatten_bezier({100, 0}, {100, k}, {k, 100}, {0, 100}, pts, 0);
  // More than 4 points means the curve was split into at least 4 pieces.
  EXPECT_GT(pts.size(), 4u);
  for (auto& p : pts) EXPECT_NEAR(std::hypot(p.x, p.y), 100.0f, 0.1f);
}

TEST(GeometryJson, CompactSegmentsThenFlags) {
  PageGeometry g;
  // Negative zero keeps its sign, 1e-7 and the largest float take exponent form, −infinity writes
  // as null, and 841.89 must print as its shortest round-trip text.
  g.segments = {0.0f, -0.0f, 612.0f, 0.1f, 1e-7f, 3.4028235e38f, -std::numeric_limits<float>::infinity(), 841.89f};
  g.flags = {0, 25};
  std::string text = to_json(g);
  EXPECT_EQ(text, "{\"segments\":[0.0,-0.0,612.0,0.1,1e-07,3.4028235e+38,null,841.89],\"flags\":[0,25]}");
  // An empty geometry still writes both keys, with empty arrays.
  EXPECT_EQ(to_json(PageGeometry{}), "{\"segments\":[],\"flags\":[]}");

  // A standard reader takes it, and every number reads back as its float.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS);
  simdjson::dom::array segments;
  ASSERT_EQ(doc["segments"].get_array().get(segments), simdjson::SUCCESS);
  std::size_t i = 0;
  for (auto v : segments) {
    double d;
    // A null entry fails `get_double` and is skipped, but `i` still advances so the indices stay
    // lined up with `g.segments`.
    if (v.get_double().get(d) == simdjson::SUCCESS) {
      EXPECT_EQ(static_cast<float>(d), g.segments[i]) << i;
    }
    ++i;
  }
  // Confirms the array holds no extra and no missing entries.
  EXPECT_EQ(i, g.segments.size());
}

}  // namespace
}  // namespace karv::pages
