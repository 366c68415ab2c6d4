// Semantic versions: which texts are versions, and the order that decides
// whether an offered release is newer.
#include "updater/version.h"

#include <gtest/gtest.h>

namespace karv::updater {
namespace {

// Tests which texts parse as semantic versions and how parsed versions order. cmp unwraps both
// parse results without checking them, so it must only get valid texts. One test compares pairs in
// both directions; the other checks that malformed texts fail with a matching error.
int cmp(const char* a, const char* b) { return compare(*parse_version(a), *parse_version(b)); }

TEST(Version, OrdersByPrecedence) {
  struct Case {
    const char *lower, *higher;
  } cases[] = {
      {"1.0.4", "1.0.5"},        {"1.0.4", "1.1.0"},         {"1.9.9", "2.0.0"},
      {"1.0.9", "1.0.10"},       {"1.0.5-rc.1", "1.0.5"},    {"1.0.5-alpha", "1.0.5-alpha.1"},
      {"1.0.5-alpha.1", "1.0.5-alpha.beta"}, {"1.0.5-beta.2", "1.0.5-beta.11"}, {"1.0.5-rc.1", "1.0.5-rc.2"},
      {"1.0.4", "1.0.5-rc.1"},
  };
  // Checking each pair both ways catches a comparison that gives the same sign whatever the
  // argument order.
  for (auto c : cases) {
    EXPECT_LT(cmp(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(cmp(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
  }
  EXPECT_EQ(cmp("1.0.4", "1.0.4+build.7"), 0);  // build metadata does not count
  EXPECT_EQ(cmp("1.0.4", "1.0.4"), 0);
}

TEST(Version, RefusesWhatIsNotAVersion) {
  // Covers leading zeros, a "v" prefix, empty or zero-padded pre-release identifiers, stray
  // whitespace, an empty build part and an oversized major number.
  for (const char* bad : {"", "1", "1.0", "1.0.4.1", "v1.0.4", "01.0.4", "1.0.4-", "1.0.4-rc..1", "1.0.4-01",
                          "1.0.x", " 1.0.4", "1.0.4\n", "1.0.4+", "-1.0.4", "99999999999999999999.0.0"}) {
    auto v = parse_version(bad);
    ASSERT_FALSE(v.ok()) << "accepted \"" << bad << "\"";
    // A rejection must also name the problem, not just fail.
    EXPECT_NE(v.error().find("invalid version"), std::string::npos);
  }
  // Pre-release and build metadata may appear together.
  EXPECT_TRUE(parse_version("1.0.4-rc.1+exp.sha.5114f85").ok());
}

}  // namespace
}  // namespace karv::updater
