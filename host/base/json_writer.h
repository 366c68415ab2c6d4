// Compact JSON output for host replies: strings, integers and 32-bit floats in
// the shortest text that reads back as the same float (a whole number keeps
// ".0"; a value that is not finite is written as null).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace karv::json {

void append_string(std::string& out, std::string_view text);
void append_f32(std::string& out, float v);
void append_u64(std::string& out, std::uint64_t v);

inline std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

}  // namespace karv::json
