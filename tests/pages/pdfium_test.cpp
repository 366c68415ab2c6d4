// The PDFium binding layer: binding failures, the error kinds of documents
// PDFium cannot open, page counts and indices, the form handle, and the
// process-wide right that only one thread may hold.
#include "pages/pdfium.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fifo.h"
#include "lease.h"
#include "pdf_writer.h"
#include "test_support.h"

namespace karv::pages::pdfium {
namespace {

std::unique_ptr<Library> bind_ok() {
  auto lib = Library::bind(library_path(test::build_dir()));
  EXPECT_TRUE(lib.ok()) << (lib.ok() ? "" : lib.error());
  return lib.ok() ? std::move(*lib) : nullptr;
}

TEST(PdfiumBind, FailuresNameTheirKind) {
  test::TempDir dir;
  auto missing = Library::bind(dir / "libpdfium.so");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("LibraryLoadError"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find('\n'), std::string::npos) << "multi-line form";

  // A real shared library that is not PDFium lacks the entry points.
  auto other = Library::bind("libz.so.1");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("MissingFunction"), std::string::npos) << other.error();
  EXPECT_NE(other.error().find("FPDF_InitLibrary"), std::string::npos) << other.error();
}

TEST(PdfiumDocument, LoadFailuresByKind) {
  test::TempDir dir;
  const std::string good = test::PdfWriter().build();
  struct Case {
    const char* name;
    std::string bytes;  // empty name: the file is not created
    const char* kind;
  };
  test::PdfWriter one;
  one.add_page(200, 200);
  const std::string whole = one.build();
  const Case cases[] = {
      {"not-a-pdf.pdf", "hello, this is text", "FormatError"},
      {"empty.pdf", "", "FormatError"},
      {"truncated.pdf", whole.substr(0, 40), "FormatError"},
  };
  auto lib = bind_ok();
  ASSERT_TRUE(lib);
  lib->initialise();
  for (const auto& c : cases) {
    test::write_file(dir / c.name, c.bytes);
    auto doc = lib->load_document((dir / c.name).string());
    ASSERT_FALSE(doc.ok()) << c.name;
    EXPECT_NE(doc.error().find(c.kind), std::string::npos) << c.name << ": " << doc.error();
    EXPECT_EQ(doc.error().find("load failed"), std::string::npos);
  }
  auto absent = lib->load_document((dir / "absent.pdf").string());
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().find("IoError"), std::string::npos) << absent.error();
  EXPECT_NE(absent.error().find("(os error 2)"), std::string::npos) << absent.error();
  EXPECT_EQ(absent.error().find("FormatError"), std::string::npos);
  auto folder = lib->load_document(dir.path().string());
  EXPECT_FALSE(folder.ok());

  // A success after failures still loads: the last error code is only read
  // when a call returned nothing.
  test::write_file(dir / "good.pdf", whole);
  EXPECT_TRUE(lib->load_document((dir / "good.pdf").string()).ok());
}

TEST(PdfiumDocument, AnythingButARegularFileIsAnIoErrorAtOnce) {
  test::TempDir dir;
  test::Fifo fifo(dir / "pipe.pdf");  // nobody writes to it
  struct Case {
    const char* name;
    std::string path;
    const char* detail;
  };
  const Case cases[] = {
      {"a FIFO", fifo.path(), "Illegal seek (os error 29)"},
      {"a folder", dir.path().string(), "Is a directory (os error 21)"},
      {"a character device", "/dev/null", "No such device (os error 19)"},
  };
  for (const auto& c : cases) {
    auto error = fifo.within(std::chrono::seconds(20), [&] {
      auto lib = bind_ok();
      if (!lib) return std::string("no PDFium");
      lib->initialise();
      auto doc = lib->load_document(c.path);
      return doc.ok() ? std::string("loaded") : doc.error();
    });
    if (!error) {
      ADD_FAILURE() << c.name << ": still blocked after 20 s";
      continue;
    }
    EXPECT_NE(error->find("kind: IoError"), std::string::npos) << c.name << ": " << *error;
    EXPECT_NE(error->find(c.detail), std::string::npos) << c.name << ": " << *error;
  }
}

// A file server's lease on the document: the open waits until the holder
// has given the lease back, as an ordinary open does, instead of failing at
// once with "Resource temporarily unavailable".
TEST(PdfiumDocument, ALeasedFileOpensOnceTheLeaseIsGivenBack) {
  test::TempDir dir;
  test::PdfWriter w;
  w.add_page(300, 200);
  const auto path = dir / "leased.pdf";
  test::write_file(path, w.build());
  test::WriteLease lease(path, std::chrono::milliseconds(300));
  if (!lease.held()) GTEST_SKIP() << "no leases here: " << lease.why_not();
  auto pages = std::async(std::launch::async, [&]() -> std::string {
    auto lib = bind_ok();
    if (!lib) return "no PDFium";
    lib->initialise();
    auto doc = lib->load_document(path.string());
    return doc.ok() ? std::to_string(doc->page_count()) + " page" : doc.error();
  });
  // The holder gives the lease back 0.3 s after it is asked, at most 20 s
  // after it took it.
  ASSERT_EQ(pages.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pages.get(), "1 page");
  EXPECT_TRUE(lease.asked());
}

TEST(PdfiumDocument, PagesSizesAndTheFormHandle) {
  test::TempDir dir;
  test::PdfWriter w;
  w.add_page(612, 792);
  w.add_page(595.28f, 841.89f);
  test::write_file(dir / "plain.pdf", w.build());
  w.add_button_field(0, "ok", {10, 10, 60, 30}, test::ops::filled_rect(0, 0, 50, 20, 1, 0, 0));
  test::write_file(dir / "form.pdf", w.build());
  test::write_file(dir / "none.pdf", test::PdfWriter().build());

  auto lib = bind_ok();
  ASSERT_TRUE(lib);
  lib->initialise();
  auto plain = lib->load_document((dir / "plain.pdf").string());
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->page_count(), 2);
  EXPECT_EQ(plain->form(), nullptr);
  auto p1 = plain->load_page(1);
  ASSERT_TRUE(p1.ok());
  EXPECT_FLOAT_EQ(p1->width(), 595.28f);
  EXPECT_FLOAT_EQ(p1->height(), 841.89f);
  auto past = plain->load_page(2);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().find("PageIndexOutOfRange"), std::string::npos) << past.error();

  auto form = lib->load_document((dir / "form.pdf").string());
  ASSERT_TRUE(form.ok());
  EXPECT_NE(form->form(), nullptr);

  auto none = lib->load_document((dir / "none.pdf").string());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->page_count(), 0);
  EXPECT_FALSE(none->load_page(0).ok());
}

TEST(PdfiumSession, OnlyOneThreadHoldsPdfiumAtATime) {
  auto a = bind_ok();
  ASSERT_TRUE(a);
  a->initialise();
  a->initialise();  // a second call on the same bindings does nothing
  EXPECT_TRUE(a->initialised());

  std::atomic<bool> a_released{false};
  std::atomic<bool> b_saw_release{false};
  std::thread b([&] {
    auto lib = bind_ok();
    lib->initialise();  // waits until `a` shuts down
    b_saw_release = a_released.load();
    // Dropping bindings that still hold the right gives it back.
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a_released = true;
  a->shut_down();
  EXPECT_FALSE(a->initialised());
  b.join();
  EXPECT_TRUE(b_saw_release);
  // Free again: this thread can take it once more.
  a->initialise();
  a->shut_down();
}

}  // namespace
}  // namespace karv::pages::pdfium
