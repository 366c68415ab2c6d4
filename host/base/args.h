// Decoding of a command's argument object: one JSON object with camelCase
// keys, each value decoded by its declared type. The first missing or
// unfitting argument rejects the call with a text that names the command,
// the key and the reason; keys a command does not declare are ignored.
//
// The payload must be exactly one well-formed JSON value, checked whole,
// also inside keys that no command reads. Keys are compared after their
// escapes are decoded, and an object that gives a key twice is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.h"
#include "base/result.h"

namespace karv {

class Args {
 public:
  // Parses the payload. A payload of raw bytes, a payload that is not a JSON
  // object, or text that is not one well-formed JSON value fails with
  // "invalid args for command `{command}`: {reason}", the reason naming the
  // fault and its byte offset from the payload's start ("unexpected `}` at
  // offset 13, in the value of `y`"); a key given twice fails with the key's
  // form of the text. No payload at all, or null, decodes like an empty
  // object. simdjson's padding is appended to the payload's text while it is
  // parsed and taken off again.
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
