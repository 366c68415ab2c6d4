// The base64 decoder: exact error texts and the order of faults, round trips
// against an encoder written here, and a long randomized comparison with a
// reference decoder written another way (a bit accumulator and string scans).
#include "store/base64.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "base64_reference.h"

namespace {

using karv::store::base64::decode;
using karv::test::b64::encode;
using karv::test::b64::kAbc;
using karv::test::b64::reference;
using karv::test::b64::sym;

// Decodes to a text, or gives "ERR:" and the error text.
std::string run(std::string_view text) {
  auto r = decode(text);
  if (!r) return "ERR:" + r.error();
  return std::string(r->begin(), r->end());
}

struct Case {
  std::string text;
  std::string want;
};

TEST(Base64Decode, ValidAndInvalidTexts) {
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAAAAAA", std::string(6, '\0')},
      // A line feed before the padding.
      {"TWFuTQ\n==", sym(10, 6)},
      {"TWFu\nTQ==", sym(10, 4)},
      // Padding missing or short.
      {"TWFuTQ", "ERR:Invalid padding"},
      {"TWFuTWE", "ERR:Invalid padding"},
      {"TQ=", "ERR:Invalid padding"},
      // Non-zero unused bits of the last symbol.
      {"TR==", "ERR:Invalid last symbol 82, offset 1."},
      {"TWF=", "ERR:Invalid last symbol 70, offset 2."},
      {"AAAATWF=", "ERR:Invalid last symbol 70, offset 6."},
      // Length 4n+1 without "=".
      {"TWFuT", "ERR:Invalid input length: 5"},
      {"A", "ERR:Invalid input length: 1"},
      // Misplaced or surplus "=".
      {"=AAA", sym('=', 0)},
      {"TWE=TWFu", sym('=', 3)},
      {"T===", sym('=', 1)},
      {"TWFu=", sym('=', 4)},
      {"TWFu====", sym('=', 4)},
      {"TQ=A", sym('=', 2)},
      {"TQ=\n", sym('=', 2)},  // the "=" followed by anything is named, not what follows
      {"TQ===", sym('=', 2)},  // 4n+1: the first group is not the last
      // Outside the alphabet: URL-safe symbols, white space, bytes above 127.
      {"TW-u", sym('-', 2)},
      {"TW_u", sym('_', 2)},
      {"TW u", sym(' ', 2)},
      {"TW\xc3\xa9", sym(0xc3, 2)},
      // A stray last character of a 4n+1 text is named before earlier faults.
      {"\nAAA\n", sym(10, 4)},
      {"A=AA\n", sym(10, 4)},
      // ...but "=" there is not: the scan from the start comes first.
      {"A=AA=", sym('=', 1)},
      // The first fault from the start wins over later ones and over the last group.
      {"AA\nA\tAAATQ", sym(10, 2)},
      {"AAAATR", "ERR:Invalid padding"},  // padding is checked before the last symbol
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.text), c.want) << "text: " << c.text;
    EXPECT_EQ(reference(c.text), c.want) << "reference, text: " << c.text;
  }
}

TEST(Base64Decode, FaultDeepInsideALongTextIsNamedAtItsOffset) {
  // Faults in every place of the decoder's blocks, far from the start.
  const std::string good = encode(std::string(3000, 'k'));
  for (std::size_t at : {0u, 1u, 63u, 64u, 65u, 127u, 1000u, 3995u}) {
    std::string t = good;
    t[at] = '*';
    EXPECT_EQ(run(t), sym('*', at)) << at;
  }
}

TEST(Base64Decode, RoundTripsRandomData) {
  std::mt19937_64 rng(7);
  for (std::size_t len = 0; len < 600; ++len) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    ASSERT_EQ(run(encode(data)), data) << len;
  }
  std::string big(3u << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  big.resize(big.size() - 1);
  EXPECT_EQ(run(encode(big)), big);
}

// Random texts near the valid ones: mutated, cut, grown, with stray "=",
// white space and bytes of every value, compared with the reference.
TEST(Base64Decode, AgreesWithReferenceOnRandomTexts) {
  std::mt19937_64 rng(12345);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char kSpecials[] = "=\n\r\t -_.\0\xff";
  const std::string specials(kSpecials, sizeof kSpecials - 1);
  std::map<std::string, int> kinds;
  for (int round = 0; round < 300000; ++round) {
    std::string data(pick(80), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::string t = encode(data);
    const int edits = static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = t.empty() ? 0 : pick(t.size() + 1);
      switch (pick(7)) {
        case 0:
          if (!t.empty() && at < t.size()) t[at] = kAbc[pick(64)];
          break;
        case 6:  // the last symbol before the padding, where unused bits live
          if (auto last = t.find_last_not_of('='); last != std::string::npos) t[last] = kAbc[pick(64)];
          break;
        case 1:
          if (!t.empty() && at < t.size()) t[at] = specials[pick(specials.size())];
          break;
        case 2:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), specials[pick(specials.size())]);
          break;
        case 3:
          if (!t.empty() && at < t.size()) t.erase(at, 1);
          break;
        case 4:
          t.resize(pick(t.size() + 1));
          break;
        default:
          if (!t.empty() && at < t.size()) t[at] = static_cast<char>(rng());
          break;
      }
    }
    const std::string got = run(t);
    ASSERT_EQ(got, reference(t)) << "round " << round << ", text: " << t;
    ++kinds[got.rfind("ERR:", 0) == 0 ? got.substr(4, 12) : "valid"];
  }
  // Every outcome came up often, so the comparison covered each of them.
  for (const char* kind : {"valid", "Invalid symb", "Invalid inpu", "Invalid last", "Invalid padd"})
    EXPECT_GT(kinds[kind], 1000) << kind;
}

}  // namespace
