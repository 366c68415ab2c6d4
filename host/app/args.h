// Decoding of a command's argument object: one JSON object with camelCase
// keys, each value decoded by its declared type. The first missing or
// unfitting argument rejects the call with a text that names the command,
// the key and the reason; keys a command does not declare are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call.h"
#include "app/result.h"

namespace karv {

class Args {
 public:
  // Parses the payload. A payload of raw bytes, a payload that is not a JSON
  // object, or text that is not JSON fails with the shell's text. No payload
  // at all decodes like an empty object.
  static Result<Args> parse(std::string_view command, Payload& payload);

  Args(Args&&) noexcept;
  Args& operator=(Args&&) noexcept;
  ~Args();

  // Each getter decodes one key; see the type rules in the comments of args.cpp.
  // Texts are views into the parsed document, valid while this Args lives.
  Result<std::string_view> text(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::int32_t> i32(std::string_view key) const;
  Result<float> f32(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
  Result<std::vector<std::uint32_t>> u32_list(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;

 private:
  struct Doc;
  explicit Args(std::string_view command, std::unique_ptr<Doc> doc);
  std::string command_;
  std::unique_ptr<Doc> doc_;
};

// The shell's own texts.
std::string not_found_text(std::string_view command);
std::string raw_payload_text(std::string_view command);

}  // namespace karv
