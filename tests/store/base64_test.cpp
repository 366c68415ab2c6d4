// The base64 decoder: exact error texts and the order of faults, round trips
// against an encoder written here, and a long randomized comparison with a
// reference decoder written another way (a bit accumulator and string scans).
#include "store/base64.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

using karv::store::base64::decode;

constexpr std::string_view kAbc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAbc[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAbc[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// Decodes to a text, or gives "ERR:" and the error text.
std::string run(std::string_view text) {
  auto r = decode(text);
  if (!r) return "ERR:" + r.error();
  return std::string(r->begin(), r->end());
}

std::string sym(unsigned char c, std::size_t at) {
  return "ERR:Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(at) + ".";
}

// The reference: the same rules, checked in the stated order with string
// searches, and the bytes gathered by a bit accumulator.
std::string reference(std::string_view s) {
  if (s.empty()) return "";
  const std::size_t n = s.size();
  if (n % 4 == 1 && s.back() != '=' && kAbc.find(s.back()) == std::string_view::npos) return sym(s.back(), n - 1);
  const std::size_t last = n - (n % 4 == 0 ? 4 : n % 4);
  if (auto b = s.substr(0, last).find_first_not_of(kAbc); b != std::string_view::npos) return sym(s[b], b);
  const std::string_view tail = s.substr(last);
  const std::size_t pad = tail.find('=');
  const std::string_view data = tail.substr(0, pad);
  if (auto b = data.find_first_not_of(kAbc); b != std::string_view::npos) return sym(tail[b], last + b);
  if (pad != std::string_view::npos) {
    if (pad < 2) return sym('=', last + pad);
    if (tail.find_first_not_of('=', pad) != std::string_view::npos) return sym('=', last + pad);
  }
  if (data.size() < 2) return "ERR:Invalid input length: " + std::to_string(last + data.size());
  if (tail.size() != 4) return "ERR:Invalid padding";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s.substr(0, last + data.size())) {
    acc = (acc << 6) | static_cast<unsigned>(kAbc.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (acc & ((1u << bits) - 1)) {
    const std::size_t at = last + data.size() - 1;
    return "ERR:Invalid last symbol " + std::to_string(static_cast<unsigned char>(s[at])) + ", offset " +
           std::to_string(at) + ".";
  }
  return out;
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
