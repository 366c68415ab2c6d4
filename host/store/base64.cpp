// The base64 decoder (see base64.h). The body of the text (every group but
// the last) goes through a table-driven loop that checks validity once per
// block; only a block found bad is walked again to name the first fault. The
// last group, where padding and unused bits live, is decoded on its own.
#include "store/base64.h"

#include <array>
#include <cstring>
#include <string>

namespace karv::store::base64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kValue = make_values();

// One table per place in a group of four: each holds the symbol's six bits
// already moved to where they land in the three output bytes, read as a
// little-endian word. A symbol outside the alphabet sets bits 24..31, so one
// OR over many groups says whether any of them was bad.
constexpr std::uint32_t kBadWord = 0xFF000000u;

constexpr std::array<std::uint32_t, 256> make_place(int place) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint32_t v = kValue[c];
    if (v == kBad) {
      t[c] = kBadWord;
      continue;
    }
    switch (place) {
      case 0: t[c] = v << 2; break;                                // byte 0, high six bits
      case 1: t[c] = (v >> 4) | ((v & 0x0F) << 12); break;         // byte 0 low two, byte 1 high four
      case 2: t[c] = ((v >> 2) << 8) | ((v & 0x03) << 22); break;  // byte 1 low four, byte 2 high two
      default: t[c] = v << 16; break;                              // byte 2, low six bits
    }
  }
  return t;
}
constexpr auto kPlace0 = make_place(0);
constexpr auto kPlace1 = make_place(1);
constexpr auto kPlace2 = make_place(2);
constexpr auto kPlace3 = make_place(3);

inline std::uint32_t group_word(const unsigned char* s) {
  return kPlace0[s[0]] | kPlace1[s[1]] | kPlace2[s[2]] | kPlace3[s[3]];
}

Error invalid_symbol(unsigned char c, std::size_t offset) {
  return make_error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".");
}

// Decodes `groups` whole groups of four symbols. Each group stores four bytes
// of which the fourth is overwritten by the next group; the caller leaves room
// for it (the last group of the text always follows the body). Gives the
// offset of the first bad symbol in the body, or npos.
std::size_t decode_body(const unsigned char* s, std::size_t groups, std::uint8_t* out) {
  constexpr std::size_t kBlock = 16;  // groups per validity check
  const unsigned char* const start = s;
  std::size_t done = 0;
  while (done < groups) {
    const std::size_t n = groups - done < kBlock ? groups - done : kBlock;
    std::uint32_t seen = 0;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      const std::uint32_t a = group_word(s + 4 * i);
      const std::uint32_t b = group_word(s + 4 * i + 4);
      seen |= a | b;
      std::memcpy(out + 3 * i, &a, 4);
      std::memcpy(out + 3 * i + 3, &b, 4);
    }
    if (i < n) {
      const std::uint32_t a = group_word(s + 4 * i);
      seen |= a;
      std::memcpy(out + 3 * i, &a, 4);
    }
    if (seen & kBadWord) {
      for (std::size_t k = 0; k < 4 * n; ++k)
        if (kValue[s[k]] == kBad) return static_cast<std::size_t>(s + k - start);
    }
    s += 4 * n;
    out += 3 * n;
    done += n;
  }
  return std::string_view::npos;
}

}  // namespace

Result<std::size_t> decode(std::string_view text, std::uint8_t* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  if (len == 0) return std::size_t{0};

  // A stray character at the very end of a text one longer than whole groups
  // (a trailing line end, typically) is named before anything else.
  if (len % 4 == 1 && s[len - 1] != kPad && kValue[s[len - 1]] == kBad) return invalid_symbol(s[len - 1], len - 1);

  const std::size_t last = (len - 1) / 4 * 4;  // start of the last group
  if (const std::size_t bad = decode_body(s, last / 4, out); bad != std::string_view::npos)
    return invalid_symbol(s[bad], bad);

  std::uint32_t morsel[4] = {};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = last; i < len; ++i) {
    const unsigned char c = s[i];
    if (c == kPad) {
      if (i - last < 2) return invalid_symbol(c, i);
      if (pads++ == 0) first_pad = i;
      continue;
    }
    if (pads > 0) return invalid_symbol(kPad, first_pad);
    if (kValue[c] == kBad) return invalid_symbol(c, i);
    morsel[symbols++] = kValue[c];
  }
  if (symbols < 2) return make_error("Invalid input length: " + std::to_string(last + symbols));
  if ((symbols + pads) % 4 != 0) return make_error("Invalid padding");

  const std::uint32_t bits = (morsel[0] << 18) | (morsel[1] << 12) | (morsel[2] << 6) | morsel[3];
  const std::size_t bytes = symbols - 1;
  const std::uint32_t unused = bits & (0xFFFFFFu >> (8 * bytes));
  if (unused != 0) {
    const std::size_t at = last + symbols - 1;
    return make_error("Invalid last symbol " + std::to_string(s[at]) + ", offset " + std::to_string(at) + ".");
  }
  std::uint8_t* tail = out + last / 4 * 3;
  tail[0] = static_cast<std::uint8_t>(bits >> 16);
  if (bytes > 1) tail[1] = static_cast<std::uint8_t>(bits >> 8);
  if (bytes > 2) tail[2] = static_cast<std::uint8_t>(bits);
  return last / 4 * 3 + bytes;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::vector<std::uint8_t> out(max_decoded_size(text.size()));
  auto n = decode(text, out.data());
  if (!n) return std::move(n).take_error();
  out.resize(*n);
  return out;
}

}  // namespace karv::store::base64
