// Page information and the PDFium probe: the reply's JSON form, the 595 x 842
// stand-in, failures that are not hangs, and the watchdog that marks a path
// hung and closes its service when the thread does not answer.
#include "pages/page_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "pages/document_service.h"
#include "pages/page_geometry.h"
#include "pages/page_info_watchdog.h"
#include "pdf_writer.h"
#include "service_host.h"
#include "test_support.h"

namespace karv::pages {
namespace {

struct Host : test::ServiceHost {
  using ServiceHost::ServiceHost;
  // One line on each page, one page for each size.
  std::string write_pdf(const std::string& name, std::vector<std::pair<float, float>> sizes) {
    test::PdfWriter w;
    for (auto [pw, ph] : sizes) w.add_page(pw, ph, test::ops::move(0, 0) + test::ops::line(100, 0) + "S\n");
    return write(name, w.build());
  }
  Reply info(const std::string& path) { return call("get_page_info", "{\"path\":" + json::quote(path) + "}"); }
};

TEST(GetPageInfo, RepliesAndFailuresThatAreNotHangs) {
  Host h;
  struct Case {
    const char* name;
    std::string path;
    Reply::Kind kind;
    std::string body;  // the whole reply, or a part of the error text
  };
  const Case cases[] = {
      {"two letter pages", h.write_pdf("letter.pdf", {{612, 792}, {300, 300}}), Reply::Kind::Json,
       "{\"page_count\":2,\"pages\":[{\"width\":612.0,\"height\":792.0}]}"},
      {"fractional sizes", h.write_pdf("a4.pdf", {{595.276f, 841.89f}}), Reply::Kind::Json,
       "{\"page_count\":1,\"pages\":[{\"width\":595.276,\"height\":841.89}]}"},
      {"no pages: the stand-in size", h.write_pdf("none.pdf", {}), Reply::Kind::Json,
       "{\"page_count\":0,\"pages\":[{\"width\":595.0,\"height\":842.0}]}"},
      {"not a PDF", h.write("text.pdf", "just some words"), Reply::Kind::Error, "FormatError"},
      {"no such file", (h.dir / "absent.pdf").string(), Reply::Kind::Error, "(os error 2)"},
  };
  for (const auto& c : cases) {
    Reply r = h.info(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.body;
    if (c.kind == Reply::Kind::Json)
      EXPECT_EQ(r.body, c.body) << c.name;
    else
      EXPECT_NE(r.body.find(c.body), std::string::npos) << c.name << ": " << r.body;
    EXPECT_FALSE(h.hung(c.path)) << c.name;
  }
}

TEST(GetPageInfo, HungPathIsRefusedWithoutAThread) {
  Host h;
  const auto path = h.write_pdf("a.pdf", {{612, 792}});
  {
    auto hung = h.state->hung_paths.lock();
    (*hung)->insert(path);
  }
  std::atomic<bool> ran{false};
  auto r = watch_page_info(*h.state, path, [&](PageInfoJob) { ran = true; }, kPageInfoLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pdfium_hung");
  EXPECT_FALSE(ran);
  EXPECT_EQ(h.info(path).body, "pdfium_hung");

  try {
    auto g = h.state->hung_paths.lock();
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(h.info(path).body, "poisoned lock: another task failed inside");
}

TEST(GetPageInfo, ThreadEndingWithoutAnswerHangsThePathAndClosesItsService) {
  Host h;
  const auto path = h.write_pdf("a.pdf", {{612, 792}});
  // The path's own service is running (its worker holds PDFium).
  ASSERT_TRUE(h.geometry_when_ready(path, 0).ok());
  ASSERT_TRUE(h.has_service(path));
  // A thread body that ends without sending: no need to wait out the limit,
  // which is far beyond any test's patience here.
  auto r = watch_page_info(*h.state, path, [](PageInfoJob) {}, std::chrono::hours(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pdfium_hung");
  EXPECT_TRUE(h.hung(path));
  EXPECT_FALSE(h.has_service(path));
  // From now on the path is refused everywhere, and no service starts.
  EXPECT_EQ(get_page_geometry(*h.state, path, 0).error(), "pdfium_hung");
  EXPECT_EQ(h.info(path).body, "pdfium_hung");
  EXPECT_FALSE(h.has_service(path));
}

TEST(GetPageInfo, AnotherDocumentHoldingPdfiumHangsThePathAfterTheWait) {
  Host h;
  const auto a = h.write_pdf("a.pdf", {{612, 792}});
  const auto b = h.write_pdf("b.pdf", {{300, 400}});
  const auto c = h.write_pdf("c.pdf", {{200, 100}});
  ASSERT_TRUE(h.geometry_when_ready(a, 0).ok());  // a's worker keeps PDFium
  // b has a service too, whose workers wait for PDFium.
  EXPECT_EQ(get_page_geometry(*h.state, b, 0).error(), "geometry timeout");
  ASSERT_TRUE(h.has_service(b));

  Reply r = h.info(b);  // the full 8 seconds
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "pdfium_hung");
  EXPECT_TRUE(h.hung(b));
  EXPECT_FALSE(h.has_service(b));
  EXPECT_TRUE(h.has_service(a));
  EXPECT_FALSE(h.hung(a));

  // Once a's service is closed, b's blocked thread gets PDFium, ends and
  // gives it back, so another document is answered again.
  ASSERT_TRUE(close_document_service(*h.state, a).ok());
  EXPECT_EQ(h.info(c).body, "{\"page_count\":1,\"pages\":[{\"width\":200.0,\"height\":100.0}]}");
}

TEST(ProbePdfium, TrueWithTheLibraryFalseWithout) {
  {
    Host h;
    EXPECT_EQ(h.call("probe_pdfium").body, "true");
  }
  test::TempDir empty;
  Host h(empty.path());
  Reply probe = h.call("probe_pdfium");
  EXPECT_EQ(probe.kind, Reply::Kind::Json);
  EXPECT_EQ(probe.body, "false");
  const auto path = h.write_pdf("a.pdf", {{612, 792}});
  Reply r = h.info(path);
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_NE(r.body.find("LibraryLoad"), std::string::npos) << r.body;
  EXPECT_FALSE(h.hung(path));
}

}  // namespace
}  // namespace karv::pages
