// Argument decoding: the type rules and the shell's texts, as one table.
#include "base/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include <simdjson.h>

#include "base/close_handshake.h"
#include "base/json_writer.h"
#include "test_support.h"

namespace karv {
namespace {

// Decodes `key` of `json` with one getter and renders the outcome as text:
// "ok:<value>" or "err:<message>".
using Getter = std::function<std::string(const Args&)>;

// Flattens a Result into one string, "ok:" plus the formatted value or "err:" plus the error text,
// so every getter's outcome can be compared as plain text.
template <class T>
std::string show(const Result<T>& r, std::function<std::string(const T&)> fmt) {
  return r ? "ok:" + fmt(*r) : "err:" + r.error();
}

// Each getter captures its key by value, because the returned lambda outlives the argument it was
// built from.
Getter u32(std::string key) {
  return [key](const Args& a) { return show<std::uint32_t>(a.u32(key), [](auto v) { return std::to_string(v); }); };
}
Getter i32(std::string key) {
  return [key](const Args& a) { return show<std::int32_t>(a.i32(key), [](auto v) { return std::to_string(v); }); };
}
// Floats are rendered through json::append_f32, so the expected texts follow that writer, e.g. 2
// renders as "2.0" and -3e2 as "-300.0".
Getter f32(std::string key) {
  return [key](const Args& a) {
    return show<float>(a.f32(key), [](float v) { std::string s; json::append_f32(s, v); return s; });
  };
}
Getter boolean(std::string key) {
  return [key](const Args& a) { return show<bool>(a.boolean(key), [](bool v) { return v ? "true" : "false"; }); };
}
// A list of numbers as "1,2,3,".
constexpr auto listed = [](const auto& v) {
  std::string s;
  // Every element is followed by a comma, so an empty list renders as "" and its expected text is
  // just "ok:".
  for (auto b : v) s += std::to_string(b) + ",";
  return s;
};
Getter bytes(std::string key) {
  return [key](const Args& a) { return show<std::vector<std::uint8_t>>(a.bytes(key), listed); };
}
Getter u32_list(std::string key) {
  return [key](const Args& a) { return show<std::vector<std::uint32_t>>(a.u32_list(key), listed); };
}
// Absent and null both render as "none", which keeps them distinct from an explicit 0.
Getter opt_u64(std::string key) {
  return [key](const Args& a) {
    return show<std::optional<std::uint64_t>>(a.opt_u64(key),
                                              [](const auto& v) { return v ? std::to_string(*v) : "none"; });
  };
}
Getter text(std::string key) {
  // The string_view points into the parsed arguments, so it is copied into a std::string before
  // those arguments go away.
  return [key](const Args& a) {
    return show<std::string_view>(a.text(key), [](auto v) { return std::string(v); });
  };
}

struct Case {
  const char* json;
  Getter get;
  const char* expect;  // "ok:…" exactly, or "err" as a prefix
};

// Each table row pairs a payload with one getter and its expected outcome.
TEST(Args, DecodesEachTypeByItsRules) {
  const Case cases[] = {
      {R"({"pageIndex":4294967295})", u32("pageIndex"), "ok:4294967295"},
      {R"({"pageIndex":0})", u32("pageIndex"), "ok:0"},
      {R"({"pageIndex":1.5})", u32("pageIndex"), "err"},
      {R"({"pageIndex":-1})", u32("pageIndex"), "err"},
      {R"({"pageIndex":"3"})", u32("pageIndex"), "err"},
      {R"({"pageIndex":4294967296})", u32("pageIndex"), "err"},
      {R"({"pageIndex":3.0})", u32("pageIndex"), "err"},
      {R"({"pageIndex":1e2})", u32("pageIndex"), "err"},
      {R"({"pageIndex":null})", u32("pageIndex"), "err"},
      {R"({"pageIndex":99999999999999999999999})", u32("pageIndex"), "err"},
      {R"({"scale":2})", f32("scale"), "ok:2.0"},
      {R"({"scale":1.5})", f32("scale"), "ok:1.5"},
      {R"({"scale":0.1})", f32("scale"), "ok:0.1"},
      {R"({"scale":-3e2})", f32("scale"), "ok:-300.0"},
      {R"({"scale":"2"})", f32("scale"), "err"},
      {R"({"rotation":90.5})", i32("rotation"), "err"},
      {R"({"rotation":-90})", i32("rotation"), "ok:-90"},
      {R"({"rotation":-2147483648})", i32("rotation"), "ok:-2147483648"},
      {R"({"rotation":2147483648})", i32("rotation"), "err"},
      {R"({"append":1})", boolean("append"), "err"},
      {R"({"append":"true"})", boolean("append"), "err"},
      {R"({"append":false})", boolean("append"), "ok:false"},
      {R"({"data":[]})", bytes("data"), "ok:"},
      {R"({"data":[255,0]})", bytes("data"), "ok:255,0,"},
      {R"({"data":[256]})", bytes("data"), "err"},
      {R"({"data":[-1]})", bytes("data"), "err"},
      {R"({"data":[1.5]})", bytes("data"), "err"},
      {R"({"data":"AAEC"})", bytes("data"), "err"},
      {R"({"pageIndices":[0,1,1]})", u32_list("pageIndices"), "ok:0,1,1,"},
      {R"({"pageIndices":[]})", u32_list("pageIndices"), "ok:"},
      {R"({"pageIndices":[0,-1]})", u32_list("pageIndices"), "err"},
      {R"({})", opt_u64("maxBytes"), "ok:none"},
      {R"({"maxBytes":null})", opt_u64("maxBytes"), "ok:none"},
      {R"({"maxBytes":0})", opt_u64("maxBytes"), "ok:0"},
      {R"({"maxBytes":18446744073709551615})", opt_u64("maxBytes"), "ok:18446744073709551615"},
      {R"({"maxBytes":18446744073709551616})", opt_u64("maxBytes"), "err"},
      {R"({"maxBytes":-1})", opt_u64("maxBytes"), "err"},
      {R"({"maxBytes":2.5})", opt_u64("maxBytes"), "err"},
      {R"({"maxBytes":"5"})", opt_u64("maxBytes"), "err"},
      {R"({"path":"C:\\a b\\ü.pdf"})", text("path"), "ok:C:\\a b\\ü.pdf"},
      {R"({"path":5})", text("path"), "err"},
      // Keys are exact; unknown keys are ignored.
      {R"({"PageIndex":3})", u32("pageIndex"), "err"},
      {R"({"pageIndices":[1],"extra":{"x":[1,2]},"pageIndex":7})", u32("pageIndex"), "ok:7"},
      {R"({"big":99999999999999999999999,"pageIndex":7})", u32("pageIndex"), "ok:7"},
  };
  // Every payload here is a valid object, so parsing must succeed; any failure a row expects comes
  // from the getter alone.
  for (const Case& c : cases) {
    Payload p = Payload::json(c.json);
    auto args = Args::parse("cmd", p);
    ASSERT_TRUE(args) << c.json << ": " << args.error();
    std::string got = c.get(*args);
    // rfind with position 0 is a prefix test. Rows marked "err" pin only that the call failed, not
    // the wording.
    if (std::string(c.expect) == "err") EXPECT_EQ(got.rfind("err:", 0), 0u) << c.json << " gave " << got;
    else EXPECT_EQ(got, c.expect) << c.json;
  }
}

// Whole reason texts: a payload that is not exactly one valid JSON object
// fails at parse with the payload's form of the text, naming the fault and
// its offset; a value that parsed but does not fit its getter fails there
// with the key's form.
struct Reason {
  std::string json;
  Getter get;           // empty: the parse itself must fail
  std::string expect;   // the whole text ("ok:…" for a decoded value)
};

// Returns the parse error when parsing fails, "parsed" when the row has no getter, and otherwise
// the getter's rendered outcome.
std::string reason_of(const Reason& c) {
  Payload p = Payload::json(c.json);
  auto args = Args::parse("cmd", p);
  if (!args) return args.error();
  if (!c.get) return "parsed";
  return c.get(*args);
}

TEST(Args, ReasonsNameTheTrueFaultAndItsPlace) {
  // Prefix for faults found while parsing the whole payload, which name no key.
  const std::string doc = "invalid args for command `cmd`: ";
  // Prefix for faults tied to a single key, such as a duplicate key or a value its getter refuses.
  auto key = [](const std::string& k) { return "invalid args `" + k + "` for command `cmd`: "; };
  // Nesting far deeper than any argument needs, closed properly.
  const std::string deep = R"({"a":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  // Offsets are zero-based byte positions. In {"path":"/x",} the closing brace sits at index 13.
  // In the deep case the object is level one, the brackets at offsets 5 through 1027 make levels 2
  // to 1024, and the bracket at 1028 is the first one past the limit.
  const Reason cases[] = {
      // Malformed JSON inside keys that no getter reads.
      {R"({"path":"/x",})", {}, doc + "unexpected `}` at offset 13"},
      {R"({"path":"/x","y":[1,})", {}, doc + "unexpected `}` at offset 20, in the value of `y`"},
      {R"({"path":"/x","y":[1,2})", {}, doc + "unexpected `}` at offset 21, in the value of `y`"},
      {R"({"path":"/x","y":{"z":tru}})", {}, doc + "unexpected `tru` at offset 22, in the value of `y`"},
      {R"({"path":"/x","n":01})", {}, doc + "a malformed number `01` at offset 17, in the value of `n`"},
      {R"({"path":"/x","n":-})", {}, doc + "a malformed number `-` at offset 17, in the value of `n`"},
      {R"({"path":"/x","n":1.})", {}, doc + "a malformed number `1.` at offset 17, in the value of `n`"},
      {R"({"a" 1})", {}, doc + "unexpected `1` at offset 5"},
      {R"({"a":1 "b":2})", {}, doc + "unexpected `\"b\"` at offset 7"},
      {R"({"a":1,,"b":2})", {}, doc + "unexpected `,` at offset 7"},
      {deep, {}, doc + "nesting deeper than 1024 levels at offset 1028, in the value of `a`"},
      // Anything after the one value.
      {R"({"path":"/x"} {"path":"/y"})", {}, doc + "a second JSON value at offset 14"},
      {R"({"path":"/x"}5)", {}, doc + "a second JSON value at offset 13"},
      {R"({"path":"/x"}])", {}, doc + "unexpected `]` at offset 13"},
      {R"({"path":"/x"}})", {}, doc + "unexpected `}` at offset 13"},
      {"null null", {}, doc + "a second JSON value at offset 5"},
      // A payload cut short, or not text at all.
      {R"({"a":[1,2)", {}, doc + "the payload ends before the argument object is closed, at offset 9"},
      {R"({"a":"x)", {}, doc + "a string that is never closed, from offset 5"},
      {"{\"a\":\"x\ty\"}", {}, doc + "a control character inside a string at offset 7"},
      {"{\"a\":\"\xc3\x28\"}", {}, doc + "invalid UTF-8 at offset 6"},
      {"{\"a\":\"x\x80\"}", {}, doc + "invalid UTF-8 at offset 7"},
      {"{\"a\":\"\xc0\xaf\"}", {}, doc + "invalid UTF-8 at offset 6"},      // overlong
      {"{\"a\":\"\xed\xa0\x80\"}", {}, doc + "invalid UTF-8 at offset 6"},  // a surrogate
      {"{\"a\":\"\xe2\x82\"}", {}, doc + "invalid UTF-8 at offset 6"},      // cut short
      {"{\"a\":\"" + std::string(100000, '\x80') + "\"}", {}, doc + "invalid UTF-8 at offset 6"},
      {"", {}, doc + "the payload is empty"},
      {" \n", {}, doc + "the payload is empty"},
      {"[1,2]", {}, doc + "expected a JSON object of arguments, got an array"},
      {"\"x\"", {}, doc + "expected a JSON object of arguments, got a string"},
      // Escapes, in values and in keys.
      {R"({"path":"\ud800"})", {}, doc + "a lone surrogate `\\ud800` at offset 9, in the value of `path`"},
      {R"({"path":"x\udc00"})", {}, doc + "a lone surrogate `\\udc00` at offset 10, in the value of `path`"},
      {R"({"path":"\ud800\u0041"})", {}, doc + "a lone surrogate `\\ud800` at offset 9, in the value of `path`"},
      {R"({"path":"a\qb"})", {}, doc + "an unknown escape `\\q` at offset 10, in the value of `path`"},
      {R"({"path":"\u12x"})", {}, doc + "a malformed escape `\\u12x\"` at offset 9, in the value of `path`"},
      // Quoted text is cut at whole characters: six characters, not six bytes.
      {R"({"key":"\u12€"})", {}, doc + "a malformed escape `\\u12€\"` at offset 8, in the value of `key`"},
      {R"({"key":"\u€€€€€"})", {}, doc + "a malformed escape `\\u€€€€` at offset 8, in the value of `key`"},
      {R"({"key":"\u1😀"})", {}, doc + "a malformed escape `\\u1😀\"}` at offset 8, in the value of `key`"},
      {R"({"key":"\😀"})", {}, doc + "an unknown escape `\\😀` at offset 8, in the value of `key`"},
      {R"({"p\ud800":1})", {}, doc + "a lone surrogate `\\ud800` at offset 3, in a key"},
      // Keys are matched after unescaping; a key given twice is refused.
      {R"({"p\u0061th":"/x"})", text("path"), "ok:/x"},
      {R"({"\u0070ath":"\ud83d\ude00"})", text("path"), "ok:\xf0\x9f\x98\x80"},
      {R"({"path":"/x","path":"/y"})", {}, key("path") + "key given twice, at offsets 1 and 13"},
      {R"({"path":"/x","p\u0061th":"/y"})", {}, key("path") + "key given twice, at offsets 1 and 13"},
      {R"({"a":1,"b":2,"b":3,"a":4})", {}, key("b") + "key given twice, at offsets 7 and 13"},
      {R"({"x":{"a":1},"y":{"a":2}})", {}, "parsed"},
      // Numbers: the reason says what is wrong with the number as written.
      {R"({"pageIndex":99999999999999999999999})", u32("pageIndex"), "err:" + key("pageIndex") + "invalid value: number out of range for u32"},
      {R"({"rotation":-99999999999999999999})", i32("rotation"), "err:" + key("rotation") + "invalid value: number out of range for i32"},
      {R"({"maxBytes":18446744073709551616})", opt_u64("maxBytes"), "err:" + key("maxBytes") + "invalid value: number out of range for u64"},
      {R"({"maxBytes":-0})", opt_u64("maxBytes"), "ok:0"},
      {R"({"pageIndex":1e2})", u32("pageIndex"), "err:" + key("pageIndex") + "invalid value: expected u32, got a number with a fraction or exponent"},
      {R"({"scale":1e400})", f32("scale"), "err:" + key("scale") + "invalid value: number out of range for f32"},
      {R"({"data":[1,99999999999999999999999]})", bytes("data"), "err:" + key("data") + "invalid value: number out of range for u8, at index 1"},
      {R"({"data":[0,"1"]})", bytes("data"), "err:" + key("data") + "invalid type: a string, expected u8, at index 1"},
      {R"({"pageIndices":[7,1.5]})", u32_list("pageIndices"), "err:" + key("pageIndices") + "invalid value: expected u32, got a number with a fraction or exponent, at index 1"},
      {R"({"data":[1,2,300]})", bytes("data"), "err:" + key("data") + "invalid value: number out of range for u8, at index 2"},
      {R"({"pageIndices":[1,300,4294967295]})", u32_list("pageIndices"), "ok:1,300,4294967295,"},
      {R"({"pageIndices":[1,300,4294967296]})", u32_list("pageIndices"), "err:" + key("pageIndices") + "invalid value: number out of range for u32, at index 2"},
  };
  // Only the first 80 bytes of a payload are printed on failure, so the deep and 100000-byte cases
  // do not flood the output.
  for (const Reason& c : cases) EXPECT_EQ(reason_of(c), c.expect) << c.json.substr(0, 80);
}

// Payloads a few bytes away from good ones, against simdjson's validating
// document parser as the strict reader: accepted exactly when it accepts
// them as an object without a key given twice (or null). Numbers beyond a
// double, which that reader refuses and JSON allows, are left out.
TEST(Args, AcceptsExactlyWhatAStrictReaderAccepts) {
  const std::string seeds[] = {
      R"({"path":"/x","datab64":"AAEC","append":true})",
      R"({"a":[1,2,{"b":null,"c":[true,false]}],"d":-1.5e3,"e":"x\u00e9\n"})",
      R"({"pageIndices":[0,1,2],"scale":1.5,"rotation":90})",
      R"({"s":"\ud83d\ude00","k":{"k":{"k":"v"}},"n":0})",
      "{}",
      "null",
  };
  // Besides JSON punctuation, the alphabet holds a control character, a two-byte UTF-8 letter and
  // the invalid byte 0xff, so mutations also produce control-character and UTF-8 faults.
  const std::string alphabet = "{}[],:\"\\ u0123456789abcdefntrl-+.eE\x1f\xc3\xa9\xff";
  // A fixed seed makes every run produce the same 4000 payloads, so a reported mismatch can be
  // reproduced.
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  simdjson::dom::parser strict;
  int accepted = 0, refused = 0, mismatches = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string json = seeds[pick(std::size(seeds))];
    // One to three edits per round: delete a byte, insert one alphabet byte, or copy a slice of
    // one to six bytes from elsewhere in the payload.
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      const std::size_t at = pick(json.size() + 1);
      const std::size_t op = pick(3);
      // The position may equal the size, so it is clamped to the last byte before erasing.
      if (op == 0 && !json.empty()) json.erase(std::min(at, json.size() - 1), 1);
      else if (op == 1) json.insert(at, 1, alphabet[pick(alphabet.size())]);
      else json.insert(at, json.substr(pick(json.size() + 1), 1 + pick(6)));
    }
    simdjson::dom::element root;
    const auto err = strict.parse(json).get(root);
    // Rounds refused with a number error are dropped before either tally, so they count as neither
    // accepted nor refused.
    if (err == simdjson::NUMBER_ERROR) continue;
    bool want = false;
    // A top-level null is expected to be accepted like an object.
    if (!err && root.is_null()) {
      want = true;
    } else if (!err && root.is_object()) {
      simdjson::dom::object object;
      ASSERT_EQ(root.get_object().get(object), simdjson::SUCCESS);
      std::set<std::string_view> keys;
      want = true;
      // Expected acceptance stays true only while every key is new to the set. The set holds views
      // into the parser's document, which stay valid until the next parse.
      for (auto field : object) want = want && keys.insert(field.key).second;
    }
    Payload p = Payload::json(json);
    auto args = Args::parse("cmd", p);
    // Every mismatch is counted, but only the first five are reported, with the parser's reason
    // when it refused.
    if (static_cast<bool>(args) != want && ++mismatches <= 5)
      ADD_FAILURE() << (want ? "refused " : "accepted ") << json << (args ? "" : "\n" + args.error());
    (args ? accepted : refused)++;
  }
  // The parser and the strict reader must agree on every counted round.
  EXPECT_EQ(mismatches, 0);
  // The mutations reach both sides.
  EXPECT_GT(accepted, 100);
  // Both tallies must be large, so the agreement above covers many accepted and many refused
  // payloads rather than holding trivially.
  EXPECT_GT(refused, 1000);
}

// Error texts quote pieces of the payload; they reach the page as JSON
// strings, so they must be whole UTF-8 however the payload is broken. The
// mutations put characters of two, three and four bytes next to escapes,
// numbers, literals and punctuation, where the texts quote.
TEST(Args, ErrorTextsAreValidUtf8) {
  const std::string seeds[] = {
      R"({"path":"/x\u00e9y","datab64":"AAEC","append":true})",
      R"({"a":[1,-2.5e3,{"b":null,"c":[true,false]}],"k\u0041y":"\n\t\\"})",
      R"({"s":"\ud83d\ude00","n":12345678901234567890123,"t":"aaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
  };
  // Pieces include multi-byte characters, bare and partial escapes, a lone surrogate escape and a
  // long run of letters. This puts non-ASCII text right where error texts quote the payload and
  // where quoting may cut it.
  const std::string pieces[] = {"é", "€", "😀", "\\", "\\u", "\\u1", "\\ud800", "\"", "1", "-", "e", "t", "n",
                                ",", ":", "{", "}", "[", "]", " ", "aaaaaaaaaaaaaaaaaaaaaa"};
  // Fixed seed, as in the test above, so failures reproduce.
  std::mt19937 rng(11);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string json = seeds[pick(std::size(seeds))];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      // Edits land between whole characters, so the payload stays UTF-8.
      std::size_t at = pick(json.size() + 1);
      while (at < json.size() && (static_cast<unsigned char>(json[at]) & 0xC0) == 0x80) ++at;
      // One edit in four erases a whole character. The end is advanced past UTF-8 continuation
      // bytes, which keep the pattern 10xxxxxx, so no character is split.
      if (pick(4) == 0 && at < json.size()) {
        std::size_t end = at + 1;
        while (end < json.size() && (static_cast<unsigned char>(json[end]) & 0xC0) == 0x80) ++end;
        json.erase(at, end - at);
      } else {
        json.insert(at, pieces[pick(std::size(pieces))]);
      }
    }
    Payload p = Payload::json(json);
    auto args = Args::parse("cmd", p);
    // Accepted payloads have no error text, so only refusals are checked.
    if (args) continue;
    ++refused;
    const std::string& why = args.error();
    // Every refusal's text must itself be valid UTF-8.
    EXPECT_TRUE(simdjson::validate_utf8(why.data(), why.size())) << json << "\n" << why;
  }
  // More than half of the 20000 rounds must be refused, so the UTF-8 check above runs on many
  // texts.
  EXPECT_GT(refused, 10000);
}

// A payload that parses can still fail per key: a missing key names the command and the key, and a
// fractional number names the key in backticks and the cause.
TEST(Args, ErrorTextsNameCommandKeyAndReason) {
  Payload p = Payload::json(R"({"pageIndex":1.5})");
  auto args = Args::parse("render_page", p);
  ASSERT_TRUE(args);
  auto missing = args->text("path");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("render_page"), std::string::npos);
  EXPECT_NE(missing.error().find("missing required key path"), std::string::npos);
  auto bad = args->u32("pageIndex");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("`pageIndex`"), std::string::npos);
  EXPECT_NE(bad.error().find("render_page"), std::string::npos);
  EXPECT_NE(bad.error().find("fraction"), std::string::npos);
}

TEST(Args, PayloadShapes) {
  // No payload at all parses as an empty argument set, so required keys fail and optional ones
  // read as absent.
  Payload none = Payload::none();
  auto a = Args::parse("c", none);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->text("path"));                   // missing
  EXPECT_TRUE(a->opt_u64("maxBytes"));             // absent optional is fine
  // Raw bytes are refused at parse time for a command that reads arguments, with the command's
  // raw-payload text.
  Payload raw = Payload::bytes("\x01\x02");
  auto r = Args::parse("read_file", raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), raw_payload_text("read_file"));
  // Arrays, scalars, truncated objects and non-JSON text are all refused.
  for (const char* bad : {"[1,2]", "3", "\"x\"", "{\"a\":", "not json"}) {
    Payload p = Payload::json(bad);
    EXPECT_FALSE(Args::parse("c", p)) << bad;
  }
}

TEST(CommandTable, NamesAreExactAndPayloadsOfArgumentlessCommandsAreIgnored) {
  test::TestHost h;
  // Command names match exactly: no prefix, no extra suffix, no case folding, and the empty name
  // is not a command. Each miss answers with not_found_text for that name.
  for (const char* name : {"render_pag", "Render_page", "RENDER_PAGE", "render_pagex", ""}) {
    Reply r = h.host.call(name, Payload::json("{}"));
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    EXPECT_EQ(r.body, not_found_text(name));
  }
  // The table holds 22 commands. This count must change whenever a command is added or removed.
  EXPECT_EQ(CommandHost::command_names().size(), 22u);
  // A command without arguments answers the same with an empty object, with
  // no payload and with raw bytes.
  Reply a = h.host.call("list_autosave_keys", Payload::json("{}"));
  // The same argumentless command is called with no payload and with raw bytes. Both must answer
  // exactly as with "{}".
  Reply b = h.host.call("list_autosave_keys", Payload::none());
  Reply c = h.host.call("list_autosave_keys", Payload::bytes("xyz"));
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.kind, c.kind);
  EXPECT_EQ(a.body, c.body);
  // A command with arguments rejects raw bytes before its body runs.
  Reply raw = h.host.call("read_file", Payload::bytes("xyz"));
  EXPECT_EQ(raw.kind, Reply::Kind::Error);
  EXPECT_EQ(raw.body, raw_payload_text("read_file"));
  // Every key but pageIndex is given, so the call fails naming that key.
  Reply missing = h.call("render_page", R"({"path":"x.pdf","scale":1,"rotation":0})");
  EXPECT_EQ(missing.kind, Reply::Kind::Error);
  EXPECT_NE(missing.body.find("missing required key pageIndex"), std::string::npos);
}

// A payload that a strict reader refuses stops the call before the command
// writes anything, wherever in the payload the fault lies.
TEST(CommandTable, APayloadThatIsNotOneStrictObjectStopsTheCallBeforeTheBody) {
  test::TestHost h;
  // The target lives in the test host's directory, so its existence alone shows whether the
  // command body ran.
  const std::string target = (h.dir / "out.bin").string();
  const std::string head = R"({"path":")" + target + R"(","datab64":"AAEC","append":false)";
  for (const std::string& json : {head + R"(,})", head + R"(,"y":[1,})", head + R"(} {"x":1})",
                                  head + R"(,"path":"/elsewhere"})", head + R"(,"y":"\ud800"})"}) {
    // The faults sit after all the keys the command needs: a trailing comma, a malformed value, a
    // second value, a repeated path and a lone surrogate. Each must still stop the call.
    Reply r = h.call("save_binary_file_b64", json);
    EXPECT_EQ(r.kind, Reply::Kind::Error) << json;
    EXPECT_EQ(r.body.rfind("invalid args ", 0), 0u) << r.body;
    // No file may appear, which shows the whole payload is checked before the command writes.
    EXPECT_FALSE(std::filesystem::exists(target)) << json;
  }
  // The same call, well formed, writes.
  Reply ok = h.call("save_binary_file_b64", head + "}");
  EXPECT_EQ(ok.kind, Reply::Kind::Json) << ok.body;
  // "AAEC" decodes from base64 to the three bytes 0, 1, 2, written with append false.
  EXPECT_EQ(test::read_file(target), std::string("\x00\x01\x02", 3));
}

TEST(CommandTable, ConfirmCloseRunsAtOnceOnTheCallingThread) {
  test::TestHost h;
  // The close-confirmed flag is global, so it is cleared first to keep earlier tests from
  // affecting this one.
  reset_close_confirmed();
  bool answered = false;
  EXPECT_TRUE(h.host.invoke_handler("confirm_close", Payload::none(), [&](Reply r) {
    answered = true;
    EXPECT_EQ(r.body, "null");
  }));
  // The reply callback already ran, which shows the handler completed synchronously inside
  // invoke_handler.
  EXPECT_TRUE(answered);  // before invoke_handler returned
  EXPECT_TRUE(close_confirmed());
  // Exactly one close was requested, for the window named "main".
  ASSERT_EQ(h.app.closes.size(), 1u);
  EXPECT_EQ(h.app.closes[0], "main");
  // Cleared again so later tests start with the flag unset.
  reset_close_confirmed();
}

}  // namespace
}  // namespace karv
