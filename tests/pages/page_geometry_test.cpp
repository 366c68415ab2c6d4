// Page geometry from real PDFium over generated PDFs: the walk's rules as
// PDFium reports the objects, the segment cap with its stderr line, page
// indices, and get_page_geometry through the command table with its hung
// paths, its 2-second wait and its services.
#include "pages/page_geometry.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "open_document.h"
#include "pages/document_service.h"
#include "pages/page_geometry_job.h"
#include "pdf_writer.h"
#include "service_host.h"
#include "test_support.h"

namespace karv::pages {
namespace {

using namespace test::ops;

// Decoded reply: segments is a flat list of x0,y0,x1,y1 quadruples, with one flag per segment.
struct Parsed {
  std::vector<float> segments;
  std::vector<int> flags;
};

// This throws on text that is not JSON, so a bad reply fails the test showing that text.
Parsed parse(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc)) throw std::runtime_error("not JSON: " + text);
  Parsed out;
  for (auto v : doc["segments"].get_array()) out.segments.push_back(static_cast<float>(double(v)));
  for (auto v : doc["flags"].get_array()) out.flags.push_back(static_cast<int>(std::int64_t(v)));
  return out;
}

// Prints each segment as (x0,y0,x1,y1)#flag, or "nothing" when there are none, the form
// Case::expected is written in.
std::string show(const Parsed& p) {
  std::string s;
  for (std::size_t i = 0; i < p.flags.size(); ++i) {
    s += "(";
    for (int k = 0; k < 4; ++k) s += test::num(p.segments[4 * i + k]) + (k == 3 ? "" : ",");
    s += ")#" + std::to_string(p.flags[i]) + " ";
  }
  return s.empty() ? "nothing" : s;
}

using test::OpenDocument;

// Two lines plus a close, so the close adds a third segment back to (0,0).
std::string triangle() { return move(0, 0) + line(100, 0) + line(100, 50) + "h\n"; }

TEST(PageGeometryPdf, CasesAsPdfiumReportsThem) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // as show() prints it
    float w = 600, h = 800;
  };
  test::PdfWriter w;
  const std::string image = w.add_image_rgb(2, 1, std::string("\xff\x00\x00\x00\x00\xff", 6));
  const std::string opaque_none = w.add_ext_gstate("/CA 0");
  // The form matrix [2 0 0 2 0 0] scales a 5-long line that sits 10 to the right inside the form,
  // so x runs 10 to 15 and becomes 20 to 30.
  const std::string scaled = w.add_form(cm({1, 0, 0, 1, 10, 0}) + move(0, 0) + line(5, 0) + "S\n", {2, 0, 0, 2, 0, 0});
  // Thirteen forms, each drawing a line at its level and holding the next.
  std::string inner;
  // Built innermost first: level 13 is made before level 12, so each outer form can draw the form
  // already made.
  for (int level = 13; level >= 1; --level) {
    const float y = float(level);
    inner = w.add_form(move(0, y) + line(50, y) + "S\n" + (inner.empty() ? "" : draw(inner)));
  }
  std::string nested_expected;
  // Only levels 1 to 12 are expected, so the 13th form's line is absent. The flag is 2*depth+1: 3
  // at depth 1, 25 at depth 12.
  for (int d = 1; d <= 12; ++d) nested_expected += "(0," + std::to_string(d) + ",50," + std::to_string(d) + ")#" +
                                                   std::to_string(2 * d + 1) + " ";
  std::string tiny = move(0, 0);
  // Forty consecutive steps of 0.05 along y = 0. The expected output for them is nothing.
  for (int i = 1; i <= 40; ++i) tiny += line(0.05f * float(i), 0);

  // Page i is built from cases[i], so the reply for page i is compared with that case.
  const std::vector<Case> cases = {
      {"text and an image", text(100, 700, 12, "Hello") + "q 100 0 0 100 50 50 cm /" + image + " Do Q\n", "nothing"},
      {"closed triangle stroked", triangle() + "S\n", "(0,0,100,0)#1 (100,0,100,50)#1 (100,50,0,0)#1 "},
      {"closed triangle only filled", triangle() + "f\n", "(0,0,100,0)#0 (100,0,100,50)#0 (100,50,0,0)#0 "},
      {"white stroke with black fill", stroke_rgb(1, 1, 1) + fill_rgb(0, 0, 0) + triangle() + "B\n", "nothing"},
      {"stroke (230, 255, 255) stays", stroke_rgb(0.902f, 1, 1) + triangle() + "S\n",
       "(0,0,100,0)#1 (100,0,100,50)#1 (100,50,0,0)#1 "},
      {"stroke (231, 231, 231) is near white", stroke_rgb(0.906f, 0.906f, 0.906f) + triangle() + "S\n", "nothing"},
      {"stroke alpha 0", "/" + opaque_none + " gs\n" + triangle() + "S\n", "nothing"},
      {"stroke width 0, also filled", line_width(0) + triangle() + "B\n", "nothing"},
      {"form [2 0 0 2 0 0] around a path at [1 0 0 1 10 0]", draw(scaled), "(20,0,30,0)#3 "},
      {"13 nested forms", draw(inner), nested_expected},
      {"0.05-long steps", tiny + "S\n", "nothing"},
      {"the page square on 600 x 800",
       move(-900, 10) + line(-810, 20) + "S\n" + move(-900, 10) + line(100, 20) + "S\n", "(-900,10,100,20)#1 "},
      {"a close on a move", move(10, 10) + "h\n" + move(100, 100) + line(200, 100) + "S\n", "(100,100,200,100)#1 "},
      {"a curve ending on its start", move(10, 10) + curve(500, -300, -400, 600, 10, 10) + "S\n", "nothing"},
      {"a curve with its control points on the chord", move(0, 0) + curve(10, 0, 20, 0, 30, 0) + "S\n",
       "(0,0,30,0)#1 "},
      {"a rectangle in a rotated, shifted space", cm({0, 1, -1, 0, 300, 100}) + rect(0, 0, 20, 10) + "S\n",
       "(300,100,300,120)#1 (300,120,290,120)#1 (290,120,290,100)#1 (290,100,300,100)#1 "},
  };

  for (const auto& c : cases) w.add_page(c.w, c.h, c.content);
  OpenDocument open(w.build());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The reply comes straight from the open document, with no queue or service involved.
    auto r = geometry_job_reply(*open.doc, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(r.ok()) << cases[i].name << ": " << r.error();
    Parsed p = parse(*r);
    // Every flag must have exactly four coordinates, or show() would index past segments.
    ASSERT_EQ(p.segments.size(), 4 * p.flags.size()) << cases[i].name;
    EXPECT_EQ(show(p), cases[i].expected) << cases[i].name << "\n" << *r;
  }
}

TEST(PageGeometryPdf, EmptyPageAnswersTwoEmptyArrays) {
  test::PdfWriter w;
  w.add_page(612, 792, text(72, 700, 12, "Only words"));
  OpenDocument open(w.build());
  auto r = geometry_job_reply(*open.doc, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  // A page with text only still answers both keys, as empty arrays.
  EXPECT_EQ(*r, "{\"segments\":[],\"flags\":[]}");
}

// A page holding `n` separate 1-long lines in one stroked path.
std::string lines(int n) {
  std::string s;
  // Each line is 1 long. y cycles modulo 700 so thousands of lines stay inside the 800-high page.
  for (int i = 0; i < n; ++i) s += move(10, float(i % 700)) + line(11, float(i % 700));
  return s + "S\n";
}

// At most 12000 segments are kept. The stderr line also appears for a page with exactly 12000
// (page 1), but not for 11999.
TEST(PageGeometryPdf, CapAtTwelveThousandWithTheTruncationLine) {
  test::PdfWriter w;
  w.add_page(600, 800, lines(11999));
  w.add_page(600, 800, lines(12000));
  w.add_page(600, 800, lines(12001));
  OpenDocument open(w.build());
  struct {
    std::uint32_t page;
    std::size_t kept;
    const char* err;
  } const cases[] = {
      {0, 11999, ""},
      {1, 12000, "[KARV GEO] Page 1 geometry truncated at 12000 segments\n"},
      {2, 12000, "[KARV GEO] Page 2 geometry truncated at 12000 segments\n"},
  };
  for (const auto& c : cases) {
    // Capturing around a single call keeps each page's stderr separate for comparison.
    testing::internal::CaptureStderr();
    auto r = geometry_job_reply(*open.doc, c.page);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    Parsed p = parse(*r);
    EXPECT_EQ(p.flags.size(), c.kept) << c.page;
    EXPECT_EQ(p.segments.size(), 4 * c.kept) << c.page;
    EXPECT_EQ(err, c.err) << c.page;
  }
}

TEST(PageGeometryPdf, PageIndicesAreSixteenBit) {
  test::PdfWriter w;
  w.add_page(600, 800, move(0, 0) + line(100, 0) + "S\n");
  w.add_page(600, 800, move(0, 0) + line(0, 100) + "S\n");
  OpenDocument open(w.build());
  auto past = geometry_job_reply(*open.doc, 2);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().find("PageIndexOutOfRange"), std::string::npos) << past.error();
  // Indices wrap modulo 65536: 65536 answers like page 0 and 65537 like page 1, while 2 is out of
  // range.
  auto wrapped = geometry_job_reply(*open.doc, 65536);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error();
  EXPECT_EQ(*wrapped, *geometry_job_reply(*open.doc, 0));
  auto wrapped1 = geometry_job_reply(*open.doc, 65537);
  ASSERT_TRUE(wrapped1.ok()) << wrapped1.error();
  // Page 1's vertical line, as reached through the wrapped index.
  EXPECT_EQ(*wrapped1, "{\"segments\":[0.0,0.0,0.0,100.0],\"flags\":[1]}");
}

// ---- The command ----

struct Host : test::ServiceHost {
  // Two pages of the same content.
  std::string write_pdf(const std::string& name, const std::string& content) {
    test::PdfWriter w;
    w.add_page(600, 800, content);
    w.add_page(600, 800, content);
    return write(name, w.build());
  }
  Reply geometry(const std::string& path, std::uint64_t page) {
    // The path is JSON-quoted; the page goes in unquoted as a number.
    return call("get_page_geometry", "{\"path\":" + json::quote(path) + ",\"pageIndex\":" + std::to_string(page) + "}");
  }
};

// Gives one string for either outcome, so an error shows up in the comparison.
std::string text_of(const Result<std::string>& r) { return r.ok() ? *r : r.error(); }

// The geometry of the 100-long horizontal line that both pages of write_pdf hold.
const std::string kLine = "{\"segments\":[0.0,0.0,100.0,0.0],\"flags\":[1]}";

TEST(GetPageGeometry, RepliesAJsonStringHoldingTheGeometry) {
  Host h;
  const auto path = h.write_pdf("a.pdf", move(0, 0) + line(100, 0) + "S\n");
  ASSERT_TRUE(h.geometry_when_ready(path, 0).ok());
  Reply r = h.geometry(path, 1);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  // The geometry text is sent as a JSON string, quoted, not embedded as an object.
  EXPECT_EQ(r.body, json::quote(kLine));
  Reply past = h.geometry(path, 2);
  ASSERT_EQ(past.kind, Reply::Kind::Error);
  EXPECT_NE(past.body.find("PageIndexOutOfRange"), std::string::npos) << past.body;
}

TEST(GetPageGeometry, HungPathsAndPoisonedLocks) {
  Host h;
  const auto path = h.write_pdf("a.pdf", move(0, 0) + line(100, 0) + "S\n");
  {
    auto hung = h.state->hung_paths.lock();
    (*hung)->insert(path);
  }
  // A path listed in hung_paths is refused with pdfium_hung, and no service is created for it.
  Reply r = h.geometry(path, 0);
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "pdfium_hung");
  EXPECT_FALSE(h.has_service(path));

  // Throwing while the guard is held poisons hung_paths. Later commands then report the poisoned
  // lock, even for another file.
  try {
    auto g = h.state->hung_paths.lock();
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  Reply poisoned = h.geometry(h.write_pdf("b.pdf", ""), 0);
  EXPECT_EQ(poisoned.body, "poisoned lock: another task failed inside");
}

TEST(GetPageGeometry, TimesOutWhileAnotherDocumentHoldsPdfiumThenServesAfresh) {
  Host h;
  const auto a = h.write_pdf("a.pdf", move(0, 0) + line(100, 0) + "S\n");
  const auto b = h.write_pdf("b.pdf", move(0, 0) + line(100, 0) + "S\n");
  // a's first worker now keeps the PDFium right until a's service closes.
  ASSERT_EQ(text_of(h.geometry_when_ready(a, 0)), kLine);
  // While a's worker holds PDFium, b's request ends with the time-out text, yet b is neither
  // marked hung nor left without a service.
  Reply late = h.geometry(b, 0);
  EXPECT_EQ(late.kind, Reply::Kind::Error);
  EXPECT_EQ(late.body, "geometry timeout");
  EXPECT_FALSE(h.hung(b));
  EXPECT_TRUE(h.has_service(b));

  // With a's service closed, b's workers get PDFium and the waiting job is
  // answered into its abandoned channel; a new request is served afresh.
  ASSERT_EQ(h.call("clear_render_cache", "{\"path\":" + json::quote(a) + "}").kind, Reply::Kind::Json);
  auto again = h.geometry_when_ready(b, 0);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, kLine);
}

TEST(GetPageGeometry, ClosingTheServiceReleasesAWaitingRequest) {
  Host h;
  const auto a = h.write_pdf("a.pdf", move(0, 0) + line(100, 0) + "S\n");
  const auto b = h.write_pdf("b.pdf", move(0, 0) + line(100, 0) + "S\n");
  ASSERT_EQ(text_of(h.geometry_when_ready(a, 0)), kLine);
  // b's job waits in b's queue behind workers that wait for PDFium; closing
  // b's service drops it, and the request ends with the time-out text.
  auto waiting = std::async(std::launch::async, [&] { return get_page_geometry(*h.state, b, 0); });
  while (!h.has_service(b)) std::this_thread::yield();
  ASSERT_TRUE(close_document_service(*h.state, b).ok());
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  // The dropped job ends as a disconnect, which the command reports with the same text as a
  // time-out.
  EXPECT_EQ(r.error(), "geometry timeout");
  EXPECT_FALSE(h.hung(b));
}

}  // namespace
}  // namespace karv::pages
