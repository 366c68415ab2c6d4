// The user's files by path: read whole, write whole, write or append a piece
// (base64 text or bytes), rename, delete. Stateless: every call opens its
// file, does its work and closes it before it answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace karv::store {

Result<std::string> read_file(std::string_view path);  // the file's bytes
Result<void> save_binary_file(std::string_view path, std::span<const std::uint8_t> data);
Result<void> save_binary_file_b64(std::string_view path, std::string_view datab64, bool append);
Result<void> write_file_chunk(std::string_view path, std::span<const std::uint8_t> data, bool append);
Result<void> rename_file(std::string_view from, std::string_view to);
Result<void> delete_file(std::string_view path);

}  // namespace karv::store
