// Decoding of the dialog plug-in's arguments and the shape of its answer.
#include "bridge/dialog_options.h"

#include <gtest/gtest.h>

namespace karv {
namespace {

TEST(DialogOptions, DecodesWhatThePageSends) {
  auto open = parse_dialog_options(
      "open", Payload::json(R"({"multiple":false,"filters":[{"name":"PDF","extensions":["pdf",".PDF"]}]})"));
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_FALSE(open->multiple);
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].name, "PDF");
  EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"pdf", "PDF"}));

  // Keys the dialog does not know, such as "x", are ignored.
  auto save = parse_dialog_options("save", Payload::json(R"({"defaultPath":"Level 1_schedule.pdf","filters":[],"x":1})"));
  ASSERT_TRUE(save.ok());
  EXPECT_EQ(save->default_path, "Level 1_schedule.pdf");

  // No payload at all gives the defaults, with no filters.
  auto none = parse_dialog_options("open", Payload::none());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->filters.empty());
  // A null value is accepted just as if the key were missing.
  auto nulls = parse_dialog_options("open", Payload::json(R"({"multiple":null,"defaultPath":null})"));
  EXPECT_TRUE(nulls.ok());
}

TEST(DialogOptions, RejectsMalformedArguments) {
  // Refused: wrong value types, a filter without a name, a non-string extension, a top-level array
  // and broken JSON.
  for (const char* bad : {R"({"multiple":1})", R"({"filters":{}})", R"({"filters":[{"extensions":["pdf"]}]})",
                          R"({"filters":[{"name":"PDF","extensions":[1]}]})", R"({"defaultPath":3})", "[1]",
                          "{not json"}) {
    auto r = parse_dialog_options("open", Payload::json(bad));
    ASSERT_FALSE(r.ok()) << bad;
    // Each error names the command, here plugin:dialog|open, in one fixed prefix.
    EXPECT_TRUE(r.error().starts_with("invalid args for command `plugin:dialog|open`: ")) << r.error();
  }
  // Raw bytes instead of JSON are refused.
  EXPECT_FALSE(parse_dialog_options("save", Payload::bytes("abc")).ok());
}

TEST(DialogOptions, ExtensionGlobIgnoresLetterCase) {
  // Each letter becomes a [lower upper] pair and digits and dots are kept, so the glob ignores
  // letter case. A lone "*" stays as is, and "[" is written as "[[]".
  EXPECT_EQ(extension_glob("pdf"), "*.[pP][dD][fF]");
  EXPECT_EQ(extension_glob("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(extension_glob("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_glob("*"), "*");
  EXPECT_EQ(extension_glob("a[b"), "*.[aA][[][bB]");
}

TEST(DialogOptions, AnswerIsNullAPathOrAList) {
  // An empty selection is null whether or not several files were allowed.
  EXPECT_EQ(dialog_answer({}, false), "null");
  EXPECT_EQ(dialog_answer({}, true), "null");
  // One path becomes an escaped JSON string, and several become a JSON array.
  EXPECT_EQ(dialog_answer({"/home/u/Plans \"A\".pdf"}, false), R"("/home/u/Plans \"A\".pdf")");
  EXPECT_EQ(dialog_answer({"/a.pdf", "/b.pdf"}, true), R"(["/a.pdf","/b.pdf"])");
}

}  // namespace
}  // namespace karv
