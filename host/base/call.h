// One command call as the bridge hands it over and the one reply it gets:
// the types that the command table and every shell share.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace karv {

// The call's payload: nothing, the JSON text of the argument object, or raw bytes.
struct Payload {
  enum class Kind { None, Json, Bytes };
  Kind kind = Kind::None;
  std::string data;

  static Payload none() { return {}; }
  static Payload json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Payload bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
};

// A reply: compact JSON text, raw bytes, or a plain error text.
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string body;

  static Reply json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Reply bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
  static Reply error(std::string text) { return {Kind::Error, std::move(text)}; }
  static Reply null() { return {Kind::Json, "null"}; }
};

// Sends the call's one reply; may be called from any thread.
using ReplyFn = std::function<void(Reply)>;

}  // namespace karv
