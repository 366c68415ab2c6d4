// One document open in a bound, initialised PDFium, as a render worker has
// it, for tests that call the page jobs directly on a PDF they wrote.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "pages/pdfium.h"
#include "test_support.h"

namespace karv::test {

struct OpenDocument {
  TempDir dir;
  std::unique_ptr<pages::pdfium::Library> lib;
  std::optional<pages::pdfium::Document> doc;

  explicit OpenDocument(const std::string& pdf) {
    write_file(dir / "doc.pdf", pdf);
    auto l = pages::pdfium::Library::bind(pages::pdfium::library_path(build_dir()));
    if (!l) throw std::runtime_error(l.error());
    lib = std::move(*l);
    lib->initialise();
    auto d = lib->load_document((dir / "doc.pdf").string());
    if (!d) throw std::runtime_error(d.error());
    doc.emplace(std::move(*d));
  }
  // The document must close before the library that opened it.
  ~OpenDocument() { doc.reset(); }
};

}  // namespace karv::test
