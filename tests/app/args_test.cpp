// Argument decoding: the type rules and the shell's texts, as one table.
#include "app/args.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/close_handshake.h"
#include "app/json_writer.h"
#include "test_support.h"

namespace karv {
namespace {

// Decodes `key` of `json` with one getter and renders the outcome as text:
// "ok:<value>" or "err:<message>".
using Getter = std::function<std::string(const Args&)>;

template <class T>
std::string show(const Result<T>& r, std::function<std::string(const T&)> fmt) {
  return r ? "ok:" + fmt(*r) : "err:" + r.error();
}

Getter u32(std::string key) {
  return [key](const Args& a) { return show<std::uint32_t>(a.u32(key), [](auto v) { return std::to_string(v); }); };
}
Getter i32(std::string key) {
  return [key](const Args& a) { return show<std::int32_t>(a.i32(key), [](auto v) { return std::to_string(v); }); };
}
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
  for (auto b : v) s += std::to_string(b) + ",";
  return s;
};
Getter bytes(std::string key) {
  return [key](const Args& a) { return show<std::vector<std::uint8_t>>(a.bytes(key), listed); };
}
Getter u32_list(std::string key) {
  return [key](const Args& a) { return show<std::vector<std::uint32_t>>(a.u32_list(key), listed); };
}
Getter opt_u64(std::string key) {
  return [key](const Args& a) {
    return show<std::optional<std::uint64_t>>(a.opt_u64(key),
                                              [](const auto& v) { return v ? std::to_string(*v) : "none"; });
  };
}
Getter text(std::string key) {
  return [key](const Args& a) {
    return show<std::string_view>(a.text(key), [](auto v) { return std::string(v); });
  };
}

struct Case {
  const char* json;
  Getter get;
  const char* expect;  // "ok:…" exactly, or "err" as a prefix
};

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
  for (const Case& c : cases) {
    Payload p = Payload::json(c.json);
    auto args = Args::parse("cmd", p);
    ASSERT_TRUE(args) << c.json << ": " << args.error();
    std::string got = c.get(*args);
    if (std::string(c.expect) == "err") EXPECT_EQ(got.rfind("err:", 0), 0u) << c.json << " gave " << got;
    else EXPECT_EQ(got, c.expect) << c.json;
  }
}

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
  Payload none = Payload::none();
  auto a = Args::parse("c", none);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->text("path"));                   // missing
  EXPECT_TRUE(a->opt_u64("maxBytes"));             // absent optional is fine
  Payload raw = Payload::bytes("\x01\x02");
  auto r = Args::parse("read_file", raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), raw_payload_text("read_file"));
  for (const char* bad : {"[1,2]", "3", "\"x\"", "{\"a\":", "not json"}) {
    Payload p = Payload::json(bad);
    EXPECT_FALSE(Args::parse("c", p)) << bad;
  }
}

TEST(CommandTable, NamesAreExactAndPayloadsOfArgumentlessCommandsAreIgnored) {
  test::TestHost h;
  for (const char* name : {"render_pag", "Render_page", "RENDER_PAGE", "render_pagex", ""}) {
    Reply r = h.host.call(name, Payload::json("{}"));
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    EXPECT_EQ(r.body, not_found_text(name));
  }
  EXPECT_EQ(CommandHost::command_names().size(), 22u);
  // A command without arguments answers the same with an empty object, with
  // no payload and with raw bytes.
  Reply a = h.host.call("list_autosave_keys", Payload::json("{}"));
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
  Reply missing = h.call("render_page", R"({"path":"x.pdf","scale":1,"rotation":0})");
  EXPECT_EQ(missing.kind, Reply::Kind::Error);
  EXPECT_NE(missing.body.find("missing required key pageIndex"), std::string::npos);
}

TEST(CommandTable, ConfirmCloseRunsAtOnceOnTheCallingThread) {
  test::TestHost h;
  reset_close_confirmed();
  bool answered = false;
  EXPECT_TRUE(h.host.invoke_handler("confirm_close", Payload::none(), [&](Reply r) {
    answered = true;
    EXPECT_EQ(r.body, "null");
  }));
  EXPECT_TRUE(answered);  // before invoke_handler returned
  EXPECT_TRUE(close_confirmed());
  ASSERT_EQ(h.app.closes.size(), 1u);
  EXPECT_EQ(h.app.closes[0], "main");
  reset_close_confirmed();
}

}  // namespace
}  // namespace karv
