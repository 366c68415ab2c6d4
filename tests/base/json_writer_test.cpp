// The reply writer: 32-bit floats in their shortest round-trip text, strings.
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace karv {
namespace {

// Helper that returns the text append_f32 writes for one value into a fresh string.
std::string f(float v) {
  std::string s;
  json::append_f32(s, v);
  return s;
}

TEST(JsonWriter, FloatsAreShortestAndWholeNumbersKeepPointZero) {
  // Whole numbers keep ".0", and -0.0 keeps its sign. NaN and both infinities are written as null.
  EXPECT_EQ(f(595.0f), "595.0");
  EXPECT_EQ(f(612.0f), "612.0");
  EXPECT_EQ(f(0.1f), "0.1");
  EXPECT_EQ(f(0.0f), "0.0");
  EXPECT_EQ(f(-0.0f), "-0.0");
  EXPECT_EQ(f(841.89f), "841.89");
  EXPECT_EQ(f(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(f(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(f(-std::numeric_limits<float>::infinity()), "null");
  // The smallest subnormal and the largest finite float are checked by reading them back rather
  // than by their text.
  EXPECT_EQ(std::strtof(f(1e-45f).c_str(), nullptr), 1e-45f);
  EXPECT_EQ(std::strtof(f(3.4028235e38f).c_str(), nullptr), 3.4028235e38f);
}

TEST(JsonWriter, RandomFloatsReadBackExactly) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  // 200000 random bit patterns cover normals, subnormals, both zeros, infinities and NaNs.
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t b = bits(rng);
    float v;
    std::memcpy(&v, &b, sizeof v);
    std::string s = f(v);
    if (!std::isfinite(v)) {
      EXPECT_EQ(s, "null");
      continue;
    }
    float back = std::strtof(s.c_str(), nullptr);
    // memcmp compares the bits, so 0.0 and -0.0 are told apart.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

TEST(JsonWriter, StringsAreEscaped) {
  std::string out;
  json::append_string(out, std::string("a\"b\\c\nd\x01\x1f\xc3\xbc", 11));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\u0001\\u001f\xc3\xbc\"");
}

}  // namespace
}  // namespace karv
