// The base64 decoder of save_binary_file_b64: the standard alphabet of
// RFC 4648, canonical "=" padding required, no white space, zero unused bits
// in the last symbol. Errors come back as the decoder's text, e.g.
// "Invalid symbol 10, offset 8.", reporting the first fault it meets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace karv::store::base64 {

// Room that the decoding of a text of `len` characters needs at most.
constexpr std::size_t max_decoded_size(std::size_t len) { return (len + 3) / 4 * 3; }

// Decodes `text` into `out`, which holds max_decoded_size(text.size())
// bytes, and gives the number of bytes decoded. On failure `out` holds
// garbage.
Result<std::size_t> decode(std::string_view text, std::uint8_t* out);

Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace karv::store::base64
