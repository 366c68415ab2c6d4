// The release manifest: the package for our target is picked; malformed
// manifests and plain-http packages are refused with a readable text.
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace karv::updater {
namespace {

// The manifest lists two packages, and only the one whose target equals the second argument is
// taken. So the x86_64 entry's url, size 7 and signature B come back, not the aarch64 ones, and
// the escaped quotes in the notes are unescaped.
TEST(Manifest, PicksThePackageForTheTarget) {
  auto r = parse_manifest(R"({"version":"1.1.0","notes":"Faster \"snap\"",
    "packages":[{"target":"linux-aarch64","url":"https://x/a.tar.gz","size":5,"signature":"A"},
                {"target":"linux-x86_64","url":"https://x/b.tar.gz","size":7,"signature":"B"}]})",
                          "linux-x86_64");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version.text, "1.1.0");
  EXPECT_EQ(r->notes, "Faster \"snap\"");
  EXPECT_EQ(r->url, "https://x/b.tar.gz");
  EXPECT_EQ(r->size, 7u);
  EXPECT_EQ(r->signature, "B");

  // An empty package list still parses. The result is ok with an empty url, and notes missing from
  // the manifest come back empty rather than as an error.
  auto none = parse_manifest(R"({"version":"1.1.0","packages":[]})", "linux-x86_64");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->url.empty());
  EXPECT_TRUE(none->notes.empty());
}

TEST(Manifest, RefusesMalformedManifests) {
  struct Case {
    const char *json, *why;
  } cases[] = {
      {"not json", "not valid JSON"},
      {"[]", "\"version\""},
      {R"({"version":1})", "\"version\""},
      {R"({"version":"1.1"})", "invalid version"},
      {R"({"version":"1.1.0"})", "\"packages\""},
      {R"({"version":"1.1.0","packages":[{"target":"linux-x86_64","url":"https://x/b","signature":"B"}]})",
       "\"size\""},
      {R"({"version":"1.1.0","packages":[{"target":"linux-x86_64","url":"https://x/b","size":0,"signature":"B"}]})",
       "\"size\""},
      {R"({"version":"1.1.0","packages":[{"target":"linux-x86_64","url":"http://x/b","size":3,"signature":"B"}]})",
       "https only"},
      {R"({"version":"1.1.0","packages":[{"target":"linux-x86_64","url":"/b","size":3,"signature":"B"}]})",
       "invalid address"},
  };
  // Every case must fail, and its error text must contain the case's fragment. A size of 0 is
  // refused like a missing size, and a relative url such as "/b" is refused as an invalid address,
  // separately from the plain-http refusal.
  for (auto c : cases) {
    auto r = parse_manifest(c.json, "linux-x86_64");
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.json << " -> " << r.error();
  }
}

}  // namespace
}  // namespace karv::updater
