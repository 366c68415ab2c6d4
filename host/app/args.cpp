// Argument decoding with simdjson's on-demand parser (see args.h).
//
// Type rules, one per getter:
//   text      a JSON string
//   u32, i32  a number written without fraction or exponent, within range
//   f32       any number, converted to the nearest 32-bit float
//   boolean   true or false (not 0 or 1, not a string)
//   bytes     an array of integers 0..255 (the empty array is allowed)
//   u32_list  an array of u32 values (the empty array is allowed)
//   opt_u64   absent or null (none), or an integer 0..2^64-1
#include "app/args.h"

#include <simdjson.h>

#include <cstring>
#include <limits>

namespace karv {

namespace od = simdjson::ondemand;

// Each thread keeps one parser and lends it to one Args at a time: a fresh
// parser per call would allocate (and page-fault) buffers the size of the
// payload every time, which for a 4 MiB save piece costs more than the parse.
// A second Args alive on the same thread gets a parser of its own.
class ParserLease {
 public:
  // The first lease on a thread takes the thread's shared parser and sets `in_use_`. A lease made
  // while that flag is set gets a heap parser of its own, so a second live Args on the same thread
  // never parses into the buffers the first one is still reading.
  ParserLease() {
    if (!in_use_) {
      in_use_ = true;
      parser_ = &shared();
      owns_flag_ = true;
    } else {
      own_ = std::make_unique<od::parser>();
      parser_ = own_.get();
    }
  }
  // Only the lease that set the flag clears it. A lease with its own parser leaves the flag alone,
  // so the shared parser becomes free again only when its holder ends; `own_` is destroyed with
  // the lease.
  ~ParserLease() {
    if (owns_flag_) in_use_ = false;
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  od::parser& get() { return *parser_; }

 private:
  // A function-local thread_local is built on each thread's first use and kept until that thread
  // exits, so its buffers are reused by later calls instead of being allocated again.
  static od::parser& shared() {
    thread_local od::parser parser;
    return parser;
  }
  // Per thread, like the parser it guards: leases on different threads never see each other's
  // flag.
  static thread_local bool in_use_;
  od::parser* parser_ = nullptr;
  std::unique_ptr<od::parser> own_;
  bool owns_flag_ = false;
};
thread_local bool ParserLease::in_use_ = false;

// Member order matters: `parser` is declared first, so it is destroyed after `doc` and `object`,
// which read through the parser's buffers.
struct Args::Doc {
  ParserLease parser;
  od::document doc;
  od::object object;
  bool empty = true;  // no payload: every key is missing
};

namespace {

// For command `open` and key `path` this gives "invalid args `path` for command `open`: command
// open missing required key path".
std::string missing_text(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_text(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// Kind of number as written: an integer (with its value when it fits 64 bits)
// or anything else.
enum class NumKind { Signed, Unsigned, Big, Other, NotNumber };

// `s` is meaningful only for Signed and `u` only for Unsigned; the other kinds leave both at 0.
struct Num {
  NumKind kind = NumKind::NotNumber;
  std::int64_t s = 0;
  std::uint64_t u = 0;
};

// A non-number gives NotNumber and a number with a fraction or exponent gives Other. For example,
// 7 gives Signed, 1.0 or 1e2 gives Other, and "7" gives NotNumber.
Num read_integer(od::value& v) {
  Num n;
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS || t != od::json_type::number) return n;
  od::number_type nt;
  if (v.get_number_type().get(nt) != simdjson::SUCCESS) {
    n.kind = NumKind::Big;  // an integer beyond 64 bits
    return n;
  }
  if (nt == od::number_type::signed_integer) {
    if (v.get_int64().get(n.s) == simdjson::SUCCESS) n.kind = NumKind::Signed;
    else n.kind = NumKind::Other;
  } else if (nt == od::number_type::unsigned_integer) {
    if (v.get_uint64().get(n.u) == simdjson::SUCCESS) n.kind = NumKind::Unsigned;
    else n.kind = NumKind::Other;
  } else {
    n.kind = NumKind::Other;
  }
  return n;
}

// An unsigned integer within [0, max]; why: the decoder's reason otherwise.
bool fit_unsigned(const Num& n, std::uint64_t max, std::uint64_t& out, std::string& why,
                  std::string_view type_name) {
  // Checking `n.s >= 0` first makes the cast to unsigned exact, so -1 cannot wrap into a huge
  // value that might pass the `max` test.
  if (n.kind == NumKind::Signed && n.s >= 0 && static_cast<std::uint64_t>(n.s) <= max) {
    out = static_cast<std::uint64_t>(n.s);
    return true;
  }
  if (n.kind == NumKind::Unsigned && n.u <= max) {
    out = n.u;
    return true;
  }
  // The final branch covers a negative Signed value, or any integer above `max`. For u8, both -1
  // and 300 end there as "number out of range for u8".
  if (n.kind == NumKind::NotNumber) why = "invalid type: expected " + std::string(type_name);
  else if (n.kind == NumKind::Big) why = "invalid value: number out of range for " + std::string(type_name);
  else if (n.kind == NumKind::Other) why = "invalid value: expected " + std::string(type_name) + ", got a number with a fraction or exponent";
  else why = "invalid value: number out of range for " + std::string(type_name);
  return false;
}

// Names the JSON type that was actually found, for texts such as "invalid type: a string, expected
// a boolean".
const char* type_word(od::value& v) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return "malformed JSON";
  switch (t) {
    case od::json_type::array: return "an array";
    case od::json_type::object: return "an object";
    case od::json_type::number: return "a number";
    case od::json_type::string: return "a string";
    case od::json_type::boolean: return "a boolean";
    case od::json_type::null: return "null";
  }
  return "a value";
}

}  // namespace

std::string not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string raw_payload_text(std::string_view command) {
  return "invalid args for command `" + std::string(command) +
         "`: expected a JSON object of arguments, got raw bytes";
}

// Private: an Args is made only by `parse`, which always supplies a Doc.
Args::Args(std::string_view command, std::unique_ptr<Doc> doc) : command_(command), doc_(std::move(doc)) {}
// The move operations and destructor are defaulted here, where Doc is a complete type, because
// `unique_ptr<Doc>` needs that type to destroy it.
Args::Args(Args&&) noexcept = default;
Args& Args::operator=(Args&&) noexcept = default;
Args::~Args() = default;

Result<Args> Args::parse(std::string_view command, Payload& payload) {
  // The Doc is made first so the no-payload path can return one too. Its `empty` flag stays true,
  // so every getter treats every key as missing.
  auto doc = std::make_unique<Doc>();
  if (payload.kind == Payload::Kind::Bytes) return make_error(raw_payload_text(command));
  if (payload.kind == Payload::Kind::None) return Args(command, std::move(doc));

  std::string& text = payload.data;
  const std::size_t len = text.size();
  // simdjson needs SIMDJSON_PADDING bytes after the text. Reserving them inside the payload string
  // avoids copying a payload of several MiB. The on-demand parser reads the text lazily, so
  // `payload.data` must stay unchanged while the Args is used.
  if (text.capacity() < len + simdjson::SIMDJSON_PADDING) text.reserve(len + simdjson::SIMDJSON_PADDING);
  // The string's capacity is passed as the view's capacity, so the padding lies within memory the
  // string owns.
  simdjson::padded_string_view view(text.data(), len, text.capacity());
  auto bad = [&](std::string_view why) {
    return make_error("invalid args for command `" + std::string(command) + "`: " + std::string(why));
  };
  // `iterate` only sets up the walk. Malformed JSON deeper in the object surfaces later, as the
  // error a getter meets when it looks a key up.
  if (doc->parser.get().iterate(view).get(doc->doc) != simdjson::SUCCESS) return bad("the payload is not JSON");
  od::json_type t;
  if (doc->doc.type().get(t) != simdjson::SUCCESS) return bad("the payload is not JSON");
  // `type` looks only at the first character, so `is_null` confirms that the whole token really is
  // `null`.
  if (t == od::json_type::null) {  // like no payload
    bool is_null = false;
    if (doc->doc.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return bad("the payload is not JSON");
    return Args(command, std::move(doc));
  }
  if (t != od::json_type::object) return bad("expected a JSON object of arguments");
  if (doc->doc.get_object().get(doc->object) != simdjson::SUCCESS) return bad("expected a JSON object of arguments");
  // Cleared only once an object has been obtained, so each earlier failure leaves every key
  // reading as missing.
  doc->empty = false;
  return Args(command, std::move(doc));
}

// Looks a key up (exact, letter case included). Absent: false with no error.
#define KARV_FIND_OR(key, absent_stmt)                                                   \
  od::value v;                                                                           \
  if (doc_->empty) { absent_stmt; }                                                      \
  {                                                                                      \
    auto err = doc_->object.find_field_unordered(key).get(v);                            \
    if (err == simdjson::NO_SUCH_FIELD) { absent_stmt; }                                 \
    if (err) return make_error(invalid_text(command_, key, simdjson::error_message(err))); \
  }

// Keys are found in any order via `find_field_unordered`. Each getter rejects a missing key as
// required, except `opt_u64`.
Result<std::string_view> Args::text(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v) + ", expected a string"));
  return s;
}

// For example, 4294967295 fits, 4294967296 is out of range, -1 is out of range, and 1.5 is
// rejected as having a fraction.
Result<std::uint32_t> Args::u32(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  std::uint64_t out;
  std::string why;
  if (!fit_unsigned(read_integer(v), std::numeric_limits<std::uint32_t>::max(), out, why, "u32"))
    return make_error(invalid_text(command_, key, why));
  return static_cast<std::uint32_t>(out);
}

// The final text also covers the Unsigned kind, integers above the int64 range. For example,
// -2147483649 and 2147483648 both end there.
Result<std::int32_t> Args::i32(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  Num n = read_integer(v);
  if (n.kind == NumKind::Signed && n.s >= std::numeric_limits<std::int32_t>::min() &&
      n.s <= std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(n.s);
  if (n.kind == NumKind::NotNumber) return make_error(invalid_text(command_, key, "invalid type: expected i32"));
  if (n.kind == NumKind::Other)
    return make_error(invalid_text(command_, key, "invalid value: expected i32, got a number with a fraction or exponent"));
  // Signed out of range, or an integer beyond 64 bits.
  return make_error(invalid_text(command_, key, "invalid value: number out of range for i32"));
}

// Integers are accepted as well. For example, 3 is read through `get_double` as 3.0 and then
// narrowed to float.
Result<float> Args::f32(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS || t != od::json_type::number)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v) + ", expected f32"));
  double d;
  if (v.get_double().get(d) != simdjson::SUCCESS)
    return make_error(invalid_text(command_, key, "invalid value: not a representable number"));
  return static_cast<float>(d);
}

// Only the JSON literals are accepted: 0, 1 and "true" each fail as the wrong type.
Result<bool> Args::boolean(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  bool b;
  if (v.get_bool().get(b) != simdjson::SUCCESS)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v) + ", expected a boolean"));
  return b;
}

// The array is decoded element by element, and the first bad element fails the whole call. For
// example, [1, 256] fails as out of range for u8, and [1.0] fails as having a fraction.
Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  od::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v) + ", expected a sequence of bytes"));
  std::vector<std::uint8_t> out;
  for (auto item : arr) {
    od::value e;
    if (item.get(e) != simdjson::SUCCESS) return make_error(invalid_text(command_, key, "malformed array"));
    std::uint64_t b;
    std::string why;
    if (!fit_unsigned(read_integer(e), 255, b, why, "u8")) return make_error(invalid_text(command_, key, why));
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// Each element follows the same rule as `u32`. An empty array gives an empty vector.
Result<std::vector<std::uint32_t>> Args::u32_list(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  od::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v) + ", expected a sequence of u32"));
  std::vector<std::uint32_t> out;
  for (auto item : arr) {
    od::value e;
    if (item.get(e) != simdjson::SUCCESS) return make_error(invalid_text(command_, key, "malformed array"));
    std::uint64_t n;
    std::string why;
    if (!fit_unsigned(read_integer(e), std::numeric_limits<std::uint32_t>::max(), n, why, "u32"))
      return make_error(invalid_text(command_, key, why));
    out.push_back(static_cast<std::uint32_t>(n));
  }
  return out;
}

// An absent key is not an error here: it gives an empty optional, as null does. Since the bound is
// the full u64 range, only non-numbers, fractions, negatives and integers beyond 64 bits can fail.
Result<std::optional<std::uint64_t>> Args::opt_u64(std::string_view key) const {
  KARV_FIND_OR(key, return std::optional<std::uint64_t>{});
  bool is_null = false;
  if (v.is_null().get(is_null) == simdjson::SUCCESS && is_null) return std::optional<std::uint64_t>{};
  std::uint64_t out;
  std::string why;
  if (!fit_unsigned(read_integer(v), std::numeric_limits<std::uint64_t>::max(), out, why, "u64"))
    return make_error(invalid_text(command_, key, why));
  return std::optional<std::uint64_t>(out);
}

#undef KARV_FIND_OR

}  // namespace karv
