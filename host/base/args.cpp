// Argument decoding (see args.h). simdjson's on-demand parser indexes the
// payload; one walk then checks every value of the document, strings and
// numbers included, and keeps the argument object's values by their
// unescaped keys. The getters only read what the walk kept.
//
// Type rules, one per getter:
//   text      a JSON string
//   u32, i32  a number written without fraction or exponent, within range
//   f32       any number, converted to the nearest 32-bit float
//   boolean   true or false (not 0 or 1, not a string)
//   bytes     an array of integers 0..255 (the empty array is allowed)
//   u32_list  an array of u32 values (the empty array is allowed)
//   opt_u64   absent or null (none), or an integer 0..2^64-1
#include "base/args.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace karv {

namespace od = simdjson::ondemand;

// Each thread keeps one parser and lends it to one Args at a time: a fresh
// parser per call would allocate (and page-fault) buffers the size of the
// payload every time, which for a 4 MiB save piece costs more than the parse.
// A second Args alive on the same thread gets a parser of its own.
class ParserLease {
 public:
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
  ~ParserLease() {
    if (owns_flag_) in_use_ = false;
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  od::parser& get() { return *parser_; }

 private:
  static od::parser& shared() {
    thread_local od::parser parser;
    return parser;
  }
  static thread_local bool in_use_;
  od::parser* parser_ = nullptr;
  std::unique_ptr<od::parser> own_;
  bool owns_flag_ = false;
};
thread_local bool ParserLease::in_use_ = false;

namespace {

// Deeper nesting than this is refused; it also bounds the walk's recursion.
constexpr int kMaxDepth = 1024;

// A number as written: an integer (with its value when it fits 64 bits), an
// integer beyond 64 bits, one with a fraction or exponent; or not a number.
enum class NumKind { Unsigned, Negative, Big, Other, NotNumber };

struct Num {
  NumKind kind = NumKind::NotNumber;
  od::json_type type = od::json_type::null;  // what it is, when not a number
  std::uint64_t u = 0;                       // Unsigned
  std::int64_t s = 0;                        // Negative
};

}  // namespace

// An array of the argument object: its leading elements that are integers
// 0..2^32-1 (no getter takes larger ones in a list), one byte each while all
// fit 0..255 (byte lists run to megabytes), four once one does not; the
// first element that is not such an integer, with its index, ends the list.
struct List {
  std::vector<std::uint8_t> small;
  std::vector<std::uint32_t> wide;
  bool is_wide = false;
  std::size_t odd_index = std::string_view::npos;
  Num odd;
};

// One value of the argument object, as the walk found it. Kept small: a
// payload may hold many keys that no getter reads.
struct Slot {
  std::string_view key;  // unescaped
  std::size_t key_at = 0;
  od::json_type type = od::json_type::null;
  bool flag = false;       // a boolean
  bool real_fits = true;   // a number: false when beyond the range of a double
  std::string_view text;   // a string, unescaped
  Num num;                 // a number
  double real = 0;         // a number as the nearest double
  std::unique_ptr<List> list;  // an array
};

struct Args::Doc {
  ParserLease parser;
  od::document doc;
  std::vector<Slot> slots;  // no payload or null: none, every key is missing
};

namespace {

std::string missing_text(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_text(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

std::string payload_text(std::string_view command, std::string_view why) {
  return "invalid args for command `" + std::string(command) + "`: " + std::string(why);
}

const char* type_word(od::json_type t) {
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

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `s` is exactly one number in JSON's grammar; `plain`: written
// without fraction or exponent. simdjson's own parsing takes some numbers
// that the grammar refuses (01) and refuses some that it allows (an integer
// beyond 64 bits), so the form is checked here and the value read after.
bool json_number(std::string_view s, bool& plain) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') ++i;
  else if (i == n || !digits()) return false;
  plain = true;
  if (i < n && s[i] == '.') {
    plain = false;
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    plain = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// The first fault in text that simdjson refused as UTF-8. Validity is a
// property of each character alone, so they are checked one by one.
std::size_t utf8_fault(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const unsigned char lead = static_cast<unsigned char>(s[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    const std::size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + width > s.size() || !simdjson::validate_utf8(s.data() + at, width)) return at;
    at += width;
  }
  return s.size();
}

// The first `count` characters from `p` (fewer where `end` comes first), as
// written. Only whole characters: the text is quoted into an error text,
// which must stay valid UTF-8 (the payload is, once simdjson has indexed it).
std::string whole_chars(const char* p, const char* end, std::size_t count) {
  const char* q = p;
  for (; count > 0 && q < end; --count)
    for (++q; q < end && (static_cast<unsigned char>(*q) & 0xC0) == 0x80;) ++q;
  return std::string(p, static_cast<std::size_t>(q - p));
}

// Walks the whole document once. Each check that fails leaves its reason in
// `fault`, naming what is wrong and its offset from the payload's start.
class Walker {
 public:
  Walker(std::string_view payload, od::document& doc) : base_(payload), doc_(doc) {}

  std::string fault;

  // The argument object's fields into `out`.
  bool object_root(od::object obj, std::vector<Slot>& out) {
    for (auto field_result : obj) {
      od::field field;
      if (std::move(field_result).get(field) != simdjson::SUCCESS) return structure_fault();
      Slot slot;
      const char* key_at = field.key().raw() - 1;
      slot.key_at = offset(key_at);
      in_key_ = true;
      if (field.unescaped_key().get(slot.key) != simdjson::SUCCESS) return string_fault(key_at);
      in_key_ = false;
      top_key_ = slot.key;
      if (!keep(field.value(), slot)) return false;
      top_key_.reset();
      out.push_back(std::move(slot));
    }
    return true;
  }

  // Anything after the one value, at `p`.
  bool trailing(const char* p) {
    top_key_.reset();
    const char c = *p;
    if (is_digit(c) || is_one_of(c, "{[\"-tfn"))
      return fail("a second JSON value at offset " + std::to_string(offset(p)));
    return unexpected(p);
  }

  bool unexpected(const char* p) {
    if (offset(p) >= base_.size()) return ends_early();
    return fail("unexpected `" + token_at(p) + "` at offset " + std::to_string(offset(p)));
  }

  bool ends_early() {
    top_key_.reset();
    return fail("the payload ends before the argument object is closed, at offset " + std::to_string(base_.size()));
  }

  std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - base_.data()); }

 private:
  bool fail(std::string why) {
    if (top_key_) why += ", in the value of `" + std::string(*top_key_) + "`";
    else if (in_key_) why += ", in a key";
    fault = std::move(why);
    return false;
  }

  // An iteration step that simdjson refused: the token where it stopped.
  bool structure_fault() {
    const char* at = nullptr;
    if (doc_.current_location().get(at) != simdjson::SUCCESS) return ends_early();
    return unexpected(at);
  }

  // The token at `p` as written, shortened to a few characters.
  std::string token_at(const char* p) const {
    const char* end = base_.data() + base_.size();
    const char* q = p;
    if (is_one_of(*q, "{}[],:")) ++q;
    else if (*q == '"') {
      for (++q; q < end && *q != '"'; ++q)
        if (*q == '\\') ++q;
      if (q < end) ++q;
    } else {
      while (q < end && !is_ws(*q) && !is_one_of(*q, "{}[],:\"")) ++q;
    }
    std::size_t len = static_cast<std::size_t>(q - p);
    if (len == 0 && p < end) len = 1;  // a control character
    std::string shown;
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (shown.size() >= 24 && (c & 0xC0) != 0x80) return shown + "…";  // whole characters only
      if (c >= 0x20) {
        shown += static_cast<char>(c);
      } else {
        static const char* hex = "0123456789abcdef";
        shown += std::string("\\u00") + hex[c >> 4] + hex[c & 15];
      }
    }
    return shown;
  }

  // A string at `at` (its opening quote) that simdjson could not unescape:
  // the first escape that JSON does not allow.
  bool string_fault(const char* at) {
    const char* end = base_.data() + base_.size();
    auto hex4 = [&](const char* p, unsigned& cp) {
      if (end - p < 4 || !is_hex(p[0]) || !is_hex(p[1]) || !is_hex(p[2]) || !is_hex(p[3])) return false;
      std::from_chars(p, p + 4, cp, 16);
      return true;
    };
    auto where = [&](const char* p) { return " at offset " + std::to_string(offset(p)); };
    for (const char* p = at + 1; p < end && *p != '"'; ++p) {
      if (*p != '\\') continue;
      if (p + 1 >= end) break;
      const char c = p[1];
      if (c == 'u') {
        unsigned cp = 0;
        if (!hex4(p + 2, cp))
          return fail("a malformed escape `" + whole_chars(p, end, 6) + "`" + where(p));
        unsigned low = 0;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end - p >= 12 && p[6] == '\\' && p[7] == 'u' && hex4(p + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
            p += 11;
            continue;
          }
          return fail("a lone surrogate `" + std::string(p, 6) + "`" + where(p));
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone surrogate `" + std::string(p, 6) + "`" + where(p));
        p += 5;
        continue;
      }
      if (is_one_of(c, "\"\\/bfnrt")) {
        ++p;
        continue;
      }
      return fail("an unknown escape `" + whole_chars(p, end, 2) + "`" + where(p));
    }
    return fail("a malformed string at offset " + std::to_string(offset(at)));
  }

  // A number token (trailing blanks cut off) into `n`.
  bool number(od::value& v, Num& n, std::string_view& token) {
    token = trim_right(v.raw_json_token());
    bool plain = false;
    if (!json_number(token, plain))
      return fail("a malformed number `" + token_at(token.data()) + "` at offset " + std::to_string(offset(token.data())));
    const char* first = token.data();
    const char* last = first + token.size();
    if (!plain) {
      n.kind = NumKind::Other;
    } else if (*first == '-') {
      auto r = std::from_chars(first, last, n.s);
      n.kind = r.ec == std::errc() ? (n.s < 0 ? NumKind::Negative : NumKind::Unsigned) : NumKind::Big;
      if (n.kind == NumKind::Unsigned) n.u = 0;  // -0
    } else {
      auto r = std::from_chars(first, last, n.u);
      n.kind = r.ec == std::errc() ? NumKind::Unsigned : NumKind::Big;
    }
    return true;
  }

  bool literal(od::value& v, std::string_view word) {
    std::string_view token = trim_right(v.raw_json_token());
    if (token != word) return unexpected(token.data());
    return true;
  }

  // Checks one value and everything inside it; `depth` counts the
  // containers it lies in.
  bool check(od::value v, int depth) {
    const char* at = v.raw_json_token().data();
    od::json_type t;
    if (v.type().get(t) != simdjson::SUCCESS) return unexpected(at);
    switch (t) {
      case od::json_type::object: {
        if (depth >= kMaxDepth) return too_deep(at);
        od::object obj;
        if (v.get_object().get(obj) != simdjson::SUCCESS) return unexpected(at);
        for (auto field_result : obj) {
          od::field field;
          if (std::move(field_result).get(field) != simdjson::SUCCESS) return structure_fault();
          const char* key_at = field.key().raw() - 1;
          std::string_view key;
          if (field.unescaped_key().get(key) != simdjson::SUCCESS) return string_fault(key_at);
          if (!check(field.value(), depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::array: {
        if (depth >= kMaxDepth) return too_deep(at);
        od::array arr;
        if (v.get_array().get(arr) != simdjson::SUCCESS) return unexpected(at);
        for (auto item : arr) {
          od::value e;
          if (item.get(e) != simdjson::SUCCESS) return structure_fault();
          if (!check(e, depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::string: {
        std::string_view s;
        if (v.get_string().get(s) != simdjson::SUCCESS) return string_fault(at);
        return true;
      }
      case od::json_type::number: {
        Num n;
        std::string_view token;
        return number(v, n, token);
      }
      case od::json_type::boolean: return literal(v, *at == 't' ? "true" : "false");
      case od::json_type::null: return literal(v, "null");
    }
    return unexpected(at);
  }

  // Checks a value of the argument object and keeps what a getter may want.
  bool keep(od::value v, Slot& slot) {
    const char* at = v.raw_json_token().data();
    if (v.type().get(slot.type) != simdjson::SUCCESS) return unexpected(at);
    switch (slot.type) {
      case od::json_type::string:
        if (v.get_string().get(slot.text) != simdjson::SUCCESS) return string_fault(at);
        return true;
      case od::json_type::number: {
        std::string_view token;
        if (!number(v, slot.num, token)) return false;
        if (v.get_double().get(slot.real) != simdjson::SUCCESS) {
          // simdjson gives up on exponents of 20 digits and more; the grammar
          // is checked, so what from_chars refuses is out of range.
          auto r = std::from_chars(token.data(), token.data() + token.size(), slot.real);
          slot.real_fits = r.ec == std::errc();
        }
        return true;
      }
      case od::json_type::boolean:
        slot.flag = *at == 't';
        return literal(v, slot.flag ? "true" : "false");
      case od::json_type::array: {
        od::array arr;
        if (v.get_array().get(arr) != simdjson::SUCCESS) return unexpected(at);
        slot.list = std::make_unique<List>();
        List& list = *slot.list;
        std::size_t index = 0;
        for (auto item : arr) {
          od::value e;
          if (item.get(e) != simdjson::SUCCESS) return structure_fault();
          if (list.odd_index == std::string_view::npos) {
            const char* e_at = e.raw_json_token().data();
            Num n;
            if (e.type().get(n.type) != simdjson::SUCCESS) return unexpected(e_at);
            if (n.type == od::json_type::number) {
              std::string_view token;
              if (!number(e, n, token)) return false;
            } else if (!check(e, 2)) {
              return false;
            }
            if (n.kind == NumKind::Unsigned && n.u <= 255 && !list.is_wide) {
              list.small.push_back(static_cast<std::uint8_t>(n.u));
            } else if (n.kind == NumKind::Unsigned && n.u <= std::numeric_limits<std::uint32_t>::max()) {
              if (!list.is_wide) list.wide.assign(list.small.begin(), list.small.end());
              list.is_wide = true;
              list.wide.push_back(static_cast<std::uint32_t>(n.u));
            } else {
              list.odd = n;
              list.odd_index = index;
            }
          } else if (!check(e, 2)) {
            return false;
          }
          ++index;
        }
        return true;
      }
      default:
        return check(v, 1);
    }
  }

  bool too_deep(const char* at) {
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " + std::to_string(offset(at)));
  }

  std::string_view base_;
  od::document& doc_;
  std::optional<std::string_view> top_key_;  // the argument object's key whose value is being walked
  bool in_key_ = false;
};

// Where the argument object that starts the payload closes, by brackets
// outside strings; npos when it never does. Only for naming a fault.
std::size_t root_close(std::string_view s) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// For a payload that simdjson's first pass refused: the first control
// character inside a string, or where a string that never closes opens.
std::string string_scan_fault(std::string_view s, bool want_unclosed) {
  bool in_string = false;
  std::size_t opened = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true, opened = i;
    } else if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in_string = false;
    } else if (!want_unclosed && static_cast<unsigned char>(c) < 0x20) {
      return "a control character inside a string at offset " + std::to_string(i);
    }
  }
  if (in_string) return "a string that is never closed, from offset " + std::to_string(opened);
  return want_unclosed ? "a string that is never closed" : "a control character inside a string";
}

// The reasons of simdjson's first pass over the whole payload.
std::string index_fault(simdjson::error_code err, std::string_view s) {
  switch (err) {
    case simdjson::EMPTY: return "the payload is empty";
    case simdjson::UTF8_ERROR: return "invalid UTF-8 at offset " + std::to_string(utf8_fault(s));
    case simdjson::UNCLOSED_STRING: return string_scan_fault(s, true);
    case simdjson::UNESCAPED_CHARS: return string_scan_fault(s, false);
    default: return std::string("the payload is not valid JSON: ") + simdjson::error_message(err);
  }
}

// An unsigned integer within [0, max]; why: the decoder's reason otherwise.
bool fit_unsigned(const Num& n, std::uint64_t max, std::uint64_t& out, std::string& why,
                  std::string_view type_name) {
  if (n.kind == NumKind::Unsigned && n.u <= max) {
    out = n.u;
    return true;
  }
  if (n.kind == NumKind::NotNumber)
    why = std::string("invalid type: ") + type_word(n.type) + ", expected " + std::string(type_name);
  else if (n.kind == NumKind::Other)
    why = "invalid value: expected " + std::string(type_name) + ", got a number with a fraction or exponent";
  else why = "invalid value: number out of range for " + std::string(type_name);
  return false;
}

// A key given twice: the text for the one whose second copy comes first.
std::optional<std::string> key_given_twice(std::string_view command, const std::vector<Slot>& slots) {
  std::vector<const Slot*> by_key;
  by_key.reserve(slots.size());
  for (const Slot& s : slots) by_key.push_back(&s);
  std::stable_sort(by_key.begin(), by_key.end(), [](const Slot* a, const Slot* b) { return a->key < b->key; });
  const Slot* first = nullptr;
  const Slot* second = nullptr;
  for (std::size_t i = 1; i < by_key.size(); ++i) {
    // Equal keys stay in payload order: only a run's second copy matters.
    if (by_key[i]->key != by_key[i - 1]->key || (i >= 2 && by_key[i - 2]->key == by_key[i]->key)) continue;
    if (!second || by_key[i]->key_at < second->key_at) first = by_key[i - 1], second = by_key[i];
  }
  if (!second) return std::nullopt;
  return invalid_text(command, second->key,
                      "key given twice, at offsets " + std::to_string(first->key_at) + " and " +
                          std::to_string(second->key_at));
}

}  // namespace

std::string not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string raw_payload_text(std::string_view command) {
  return payload_text(command, "expected a JSON object of arguments, got raw bytes");
}

Args::Args(std::string_view command, std::unique_ptr<Doc> doc) : command_(command), doc_(std::move(doc)) {}
Args::Args(Args&&) noexcept = default;
Args& Args::operator=(Args&&) noexcept = default;
Args::~Args() = default;

Result<Args> Args::parse(std::string_view command, Payload& payload) {
  if (payload.kind == Payload::Kind::Bytes) return make_error(raw_payload_text(command));
  auto doc = std::make_unique<Doc>();
  if (payload.kind == Payload::Kind::None) return Args(command, std::move(doc));

  // simdjson reads a little past the end. The padding is blanks: a closing
  // brace there would make it scan the whole payload for balance.
  std::string& text = payload.data;
  const std::size_t len = text.size();
  text.reserve(len + simdjson::SIMDJSON_PADDING);  // exactly: append alone would double a large payload
  text.append(simdjson::SIMDJSON_PADDING, ' ');
  struct Unpad {
    std::string& text;
    std::size_t len;
    ~Unpad() { text.resize(len); }
  } unpad{text, len};
  const std::string_view json(text.data(), len);
  simdjson::padded_string_view view(text.data(), len, text.size());
  auto bad = [&](std::string_view why) { return make_error(payload_text(command, why)); };

  od::parser& parser = doc->parser.get();
  if (auto err = parser.iterate(view).get(doc->doc)) return bad(index_fault(err, json));
  Walker walk(json, doc->doc);
  const char* start = json.data();
  while (start < json.data() + len && is_ws(*start)) ++start;
  od::json_type t;
  if (doc->doc.type().get(t) != simdjson::SUCCESS) {
    walk.unexpected(start);
    return bad(walk.fault);
  }
  if (t == od::json_type::null) {  // like no payload
    std::string_view token;
    if (doc->doc.raw_json_token().get(token) != simdjson::SUCCESS || trim_right(token) != "null") {
      walk.unexpected(start);
      return bad(walk.fault);
    }
    const char* after = token.data() + token.size();
    while (after < json.data() + len && is_ws(*after)) ++after;
    if (after < json.data() + len) {
      walk.trailing(after);
      return bad(walk.fault);
    }
    return Args(command, std::move(doc));
  }
  if (t != od::json_type::object) return bad(std::string("expected a JSON object of arguments, got ") + type_word(t));

  od::object object;
  if (auto err = doc->doc.get_object().get(object)) {
    // simdjson refuses at once an object whose payload does not end in its
    // closing brace: either it never closes or something follows it.
    std::size_t close = err == simdjson::INCOMPLETE_ARRAY_OR_OBJECT ? root_close(json) : std::string_view::npos;
    std::size_t next = close == std::string_view::npos ? len : close + 1;
    while (next < len && is_ws(json[next])) ++next;
    if (next < len) walk.trailing(json.data() + next);
    else walk.ends_early();
    return bad(walk.fault);
  }
  if (!walk.object_root(object, doc->slots)) return bad(walk.fault);
  const char* rest = nullptr;
  if (doc->doc.current_location().get(rest) == simdjson::SUCCESS) {
    walk.trailing(rest);
    return bad(walk.fault);
  }

  if (auto twice = key_given_twice(command, doc->slots)) return make_error(std::move(*twice));
  return Args(command, std::move(doc));
}

// Looks a key up (exact, letter case included, after unescaping). Absent:
// runs absent_stmt.
#define KARV_FIND_OR(key, absent_stmt)      \
  const Slot* v = nullptr;                  \
  for (const Slot& s : doc_->slots)         \
    if (s.key == key) {                     \
      v = &s;                               \
      break;                                \
    }                                       \
  if (!v) { absent_stmt; }

Result<std::string_view> Args::text(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  if (v->type != od::json_type::string)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v->type) + ", expected a string"));
  return v->text;
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  std::uint64_t out;
  std::string why;
  if (!fit_unsigned(v->num, std::numeric_limits<std::uint32_t>::max(), out, why, "u32"))
    return make_error(invalid_text(command_, key, why));
  return static_cast<std::uint32_t>(out);
}

Result<std::int32_t> Args::i32(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  const Num& n = v->num;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (n.kind == NumKind::Negative && n.s >= lo) return static_cast<std::int32_t>(n.s);
  if (n.kind == NumKind::Unsigned && n.u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(n.u);
  if (n.kind == NumKind::NotNumber)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v->type) + ", expected i32"));
  if (n.kind == NumKind::Other)
    return make_error(invalid_text(command_, key, "invalid value: expected i32, got a number with a fraction or exponent"));
  return make_error(invalid_text(command_, key, "invalid value: number out of range for i32"));
}

Result<float> Args::f32(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  if (v->type != od::json_type::number)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v->type) + ", expected f32"));
  if (!v->real_fits) return make_error(invalid_text(command_, key, "invalid value: number out of range for f32"));
  return static_cast<float>(v->real);
}

Result<bool> Args::boolean(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  if (v->type != od::json_type::boolean)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v->type) + ", expected a boolean"));
  return v->flag;
}

namespace {

// `list` as integers 0..max; why: the reason for the first
// element that is not one.
template <class T>
bool unsigned_list(const List& list, std::uint64_t max, std::string_view type_name, std::vector<T>& out,
                   std::string& why) {
  if (!list.is_wide) {
    out.assign(list.small.begin(), list.small.end());
  } else {
    out.reserve(list.wide.size());
    for (std::size_t i = 0; i < list.wide.size(); ++i) {
      if (list.wide[i] > max) {
        why = "invalid value: number out of range for " + std::string(type_name) + ", at index " + std::to_string(i);
        return false;
      }
      out.push_back(static_cast<T>(list.wide[i]));
    }
  }
  if (list.odd_index == std::string_view::npos) return true;
  std::uint64_t ignored;
  fit_unsigned(list.odd, max, ignored, why, type_name);
  why += ", at index " + std::to_string(list.odd_index);
  return false;
}

}  // namespace

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  if (v->type != od::json_type::array)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v->type) + ", expected a sequence of bytes"));
  std::vector<std::uint8_t> out;
  std::string why;
  if (!unsigned_list(*v->list, 255, "u8", out, why)) return make_error(invalid_text(command_, key, why));
  return out;
}

Result<std::vector<std::uint32_t>> Args::u32_list(std::string_view key) const {
  KARV_FIND_OR(key, return make_error(missing_text(command_, key)));
  if (v->type != od::json_type::array)
    return make_error(invalid_text(command_, key, std::string("invalid type: ") + type_word(v->type) + ", expected a sequence of u32"));
  std::vector<std::uint32_t> out;
  std::string why;
  if (!unsigned_list(*v->list, std::numeric_limits<std::uint32_t>::max(), "u32", out, why))
    return make_error(invalid_text(command_, key, why));
  return out;
}

Result<std::optional<std::uint64_t>> Args::opt_u64(std::string_view key) const {
  KARV_FIND_OR(key, return std::optional<std::uint64_t>{});
  if (v->type == od::json_type::null) return std::optional<std::uint64_t>{};
  std::uint64_t out;
  std::string why;
  if (!fit_unsigned(v->num, std::numeric_limits<std::uint64_t>::max(), out, why, "u64"))
    return make_error(invalid_text(command_, key, why));
  return std::optional<std::uint64_t>(out);
}

#undef KARV_FIND_OR

}  // namespace karv
