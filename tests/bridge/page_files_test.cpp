// The embedded page-file table, its brotli round trip and content types.
#include "bridge/page_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "bridge/content_types.h"
#include "test_support.h"

namespace karv {
namespace {

std::string brotli(const std::string& raw) {
  // The buffer is the encoder's worst-case size plus 16 bytes. BrotliEncoderCompress writes the
  // real size into size, which the resize then keeps.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// url path -> source file, from the build's list of the product's page files
// ("<url path>=<file>" per line): the libraries come from node_modules, not src/.
std::map<std::string, std::string> product_page_sources() {
  std::map<std::string, std::string> sources;
  // Lines without '=' are skipped, and a repeated url path keeps its last file. If the list cannot
  // be opened, the map stays empty and the at() call below throws.
  std::ifstream in(KARV_PAGE_MANIFEST);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) sources[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return sources;
}

TEST(ProductPageFiles, HoldTheStartPageAndEveryFileDecompressesToItsSource) {
  const PageFileTable table = product_page_files();
  // The table must pass the same check as at start-up, with index.html as the start page.
  ASSERT_TRUE(validate_page_files(table, "index.html").ok());
  const PageFile* index = find_page_file(table, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html");
  // The stored bytes must be smaller than the stated size, so the file is really kept compressed.
  EXPECT_LT(index->compressed.size(), index->size) << "stored compressed";
  const auto sources = product_page_sources();
  EXPECT_EQ(sources.at("/index.html"), KARV_SOURCE_DIR "/src/index.html");
  // Every embedded file must decompress to exactly its source file, and its stored type must match
  // content_type_for.
  for (const PageFile& f : table) {
    auto bytes = decompress(f);
    ASSERT_TRUE(bytes.ok()) << f.path;
    const auto source = sources.find(std::string(f.path));
    ASSERT_NE(source, sources.end()) << f.path;
    EXPECT_EQ(*bytes, test::read_file(source->second)) << f.path;
    EXPECT_EQ(f.content_type, content_type_for(f.path)) << f.path;
  }
  // The build's file list itself must not be embedded.
  EXPECT_EQ(find_page_file(table, "/page_files.cmake"), nullptr) << "the build list is no page file";
}

TEST(PageFiles, BrotliRoundTripAndDamagedStreams) {
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "const x" + std::to_string(i) + " = 'Größe';\n";
  std::string empty;
  // Incompressible noise, repetitive text with UTF-8, and an empty string must all come back
  // unchanged.
  for (const std::string* raw : {&noise, &text, &empty}) {
    const std::string& data = *raw;
    const std::string packed = brotli(data);
    // The fields are path, content type, compressed bytes and the uncompressed size.
    PageFile f{"/x", "text/plain", packed, data.size()};
    auto back = decompress(f);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
  }

  const std::string packed = brotli(text);
  // A stated size one short or one long, a stream cut in half, or one damaged byte must all be
  // refused with the same message. The stated size has to match exactly.
  PageFile shorter{"/x", "text/plain", packed, text.size() - 1};
  PageFile longer{"/x", "text/plain", packed, text.size() + 1};
  std::string cut = packed.substr(0, packed.size() / 2);
  PageFile truncated{"/x", "text/plain", cut, text.size()};
  std::string flipped = packed;
  flipped[flipped.size() / 3] ^= 0x55;
  PageFile corrupt{"/x", "text/plain", flipped, text.size()};
  for (const PageFile* f : {&shorter, &longer, &truncated, &corrupt}) {
    auto r = decompress(*f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "embedded file /x is damaged");
  }
}

TEST(PageFiles, LookUpIsExactAndTheTableIsChecked) {
  // The table is sorted by path, each path starting with '/'.
  const PageFile files[] = {{"/a.js", "", "", 0}, {"/index.html", "", "", 0}, {"/lib/b.js", "", "", 0}};
  EXPECT_NE(find_page_file(files, "/lib/b.js"), nullptr);
  // Lookup is exact: letter case, the leading slash and a trailing slash all matter, and an empty
  // path finds nothing.
  for (const char* miss : {"/Index.html", "index.html", "/lib/", "/lib/b.js/", "/zzz", ""})
    EXPECT_EQ(find_page_file(files, miss), nullptr) << miss;

  EXPECT_TRUE(validate_page_files(files, "index.html").ok());
  // The start page must be in the table.
  EXPECT_FALSE(validate_page_files(files, "start.html").ok());
  const PageFile unsorted[] = {{"/index.html", "", "", 0}, {"/a.js", "", "", 0}};
  const PageFile twice[] = {{"/index.html", "", "", 0}, {"/index.html", "", "", 0}};
  const PageFile relative[] = {{"index.html", "", "", 0}};
  // Out-of-order paths, a repeated path and a path without a leading '/' each fail validation.
  EXPECT_FALSE(validate_page_files(unsorted, "index.html").ok());
  EXPECT_FALSE(validate_page_files(twice, "index.html").ok());
  EXPECT_FALSE(validate_page_files(relative, "index.html").ok());
}

TEST(ContentTypes, ByExtensionInAnyCase) {
  // Types come from the last dot of the last path segment, in any case. No extension, a name that
  // only starts with a dot, an unknown extension or a dot in a folder name all give
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},       {"/logger.js", "text/javascript"},
      {"/lib/pdf.worker.min.mjs", "text/javascript"}, {"/style.CSS", "text/css"},
      {"/fonts/Inter.woff2", "font/woff2"}, {"/screenshot2.jpg", "image/jpeg"},
      {"/a.JPEG", "image/jpeg"},           {"/lib/x.wasm", "application/wasm"},
      {"/img.svg", "image/svg+xml"},       {"/data.json", "application/json"},
      {"/cmaps/UniJIS-UCS2-H.bcmap", "application/octet-stream"},
      {"/Makefile", "application/octet-stream"}, {"/.hidden", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
  // JSON counts as text, while fonts and wasm are binary.
  EXPECT_TRUE(is_text_type("text/javascript"));
  EXPECT_TRUE(is_text_type("application/json"));
  EXPECT_FALSE(is_text_type("font/woff2"));
  EXPECT_FALSE(is_text_type("application/wasm"));
}

}  // namespace
}  // namespace karv
