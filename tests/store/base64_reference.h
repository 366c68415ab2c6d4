// An independent base64 encoder and a reference decoder, written unlike the
// product's decoder (a bit accumulator and string scans), for the randomized
// comparison in the tests and the fuzz target.
#pragma once

#include <string>
#include <string_view>

namespace karv::test::b64 {

constexpr std::string_view kAbc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string encode(std::string_view in) {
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

// The error text as the decoder gives it, behind "ERR:".
inline std::string sym(unsigned char c, std::size_t at) {
  return "ERR:Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(at) + ".";
}

// The reference: the same rules, checked in the stated order with string
// searches, and the bytes gathered by a bit accumulator.
inline std::string reference(std::string_view s) {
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

}  // namespace karv::test::b64
