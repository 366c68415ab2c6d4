// libFuzzer target: the base64 decoder against the reference decoder on any
// input, and every text it accepts must be the canonical encoding of what it
// decoded to. Built only with clang (see CMakeLists.txt).
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "base64_reference.h"
#include "store/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = karv::store::base64::decode(text);
  const std::string want = karv::test::b64::reference(text);
  const std::string seen = got ? std::string(got->begin(), got->end()) : "ERR:" + got.error();
  if (seen != want) {
    std::fprintf(stderr, "decoder: %s\nreference: %s\n", seen.c_str(), want.c_str());
    std::abort();
  }
  if (got && karv::test::b64::encode(seen) != text) {
    std::fprintf(stderr, "accepted a text that is not the canonical encoding\n");
    std::abort();
  }
  return 0;
}
