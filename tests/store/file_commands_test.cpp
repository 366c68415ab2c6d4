// The user file commands: writing whole, in base64 pieces and in byte pieces,
// renaming, deleting and reading by path, with the exact error texts.
#include "store/file_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace karv::store;
using karv::Result;
using karv::test::TempDir;
using karv::test::write_file;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string contents(const fs::path& p) { return karv::test::read_file(p); }

std::string error_of(const Result<void>& r) { return r ? "OK" : r.error(); }

constexpr std::string_view kNoEntry = "No such file or directory (os error 2)";

struct Files : ::testing::Test {
  TempDir dir;
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

// Both piece commands, with and without append, on a missing and an existing
// file. "new" is sent as bytes or as its base64 text "bmV3".
TEST_F(Files, PieceCommandsCreateCutOrExtend) {
  struct Case {
    bool b64, append, exists;
    std::string want;  // the file afterwards, or "ERR:" and the error text
  };
  const Case cases[] = {
      {true, false, false, "new"},   {true, false, true, "new"},
      {true, true, false, "ERR:open"}, {true, true, true, "oldnew"},
      {false, false, false, "new"},  {false, false, true, "new"},
      {false, true, false, "new"},   {false, true, true, "oldnew"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "f";
    name += std::to_string(n++);
    const std::string p = path(name);
    if (c.exists) write_file(p, "old");
    auto r = c.b64 ? save_binary_file_b64(p, "bmV3", c.append) : write_file_chunk(p, bytes_of("new"), c.append);
    SCOPED_TRACE(testing::Message() << "b64 " << c.b64 << " append " << c.append << " exists " << c.exists);
    if (c.want == "ERR:open") {
      EXPECT_EQ(error_of(r), "open '" + p + "': " + std::string(kNoEntry));
      EXPECT_FALSE(fs::exists(p));  // not created
    } else {
      EXPECT_EQ(error_of(r), "OK");
      EXPECT_EQ(contents(p), c.want);
    }
  }
}

TEST_F(Files, EmptyPieces) {
  const std::string p = path("f");
  ASSERT_TRUE(write_file_chunk(p, {}, false));  // creates an empty file
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p), 0u);
  write_file(p, "content");
  ASSERT_TRUE(write_file_chunk(p, {}, false));  // cuts an existing one
  EXPECT_EQ(fs::file_size(p), 0u);

  write_file(p, "content");
  ASSERT_TRUE(save_binary_file_b64(p, "", true));  // changes nothing
  EXPECT_EQ(contents(p), "content");
  ASSERT_TRUE(save_binary_file_b64(p, "", false));
  EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(Files, BadBase64LeavesTheFileAlone) {
  const std::string p = path("f");
  write_file(p, "keep");
  EXPECT_EQ(error_of(save_binary_file_b64(p, "TWFuTQ\n==", false)), "base64 decode: Invalid symbol 10, offset 6.");
  EXPECT_EQ(error_of(save_binary_file_b64(p, "TWFuTQ", false)), "base64 decode: Invalid padding");
  EXPECT_EQ(error_of(save_binary_file_b64(p, "TR==", true)), "base64 decode: Invalid last symbol 82, offset 1.");
  EXPECT_EQ(error_of(save_binary_file_b64(p, "TWFuT", false)), "base64 decode: Invalid input length: 5");
  EXPECT_EQ(contents(p), "keep");
  // Decoding comes first even where opening would fail.
  EXPECT_EQ(error_of(save_binary_file_b64(path("missing/f"), "@@@@", true)),
            "base64 decode: Invalid symbol 64, offset 0.");
}

TEST_F(Files, WritesIntoAMissingDirectoryFailAndCreateNothing) {
  const std::string p = path("no/such/dir/f.pdf");
  EXPECT_EQ(error_of(save_binary_file(p, bytes_of("x"))), kNoEntry);
  EXPECT_EQ(error_of(save_binary_file_b64(p, "eA==", false)), kNoEntry);
  EXPECT_EQ(error_of(save_binary_file_b64(p, "eA==", true)), "open '" + p + "': " + std::string(kNoEntry));
  EXPECT_EQ(error_of(write_file_chunk(p, bytes_of("x"), false)), "open '" + p + "': " + std::string(kNoEntry));
  EXPECT_EQ(error_of(write_file_chunk(p, bytes_of("x"), true)), "open '" + p + "': " + std::string(kNoEntry));
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(FileErrors, WriteFailuresCarryThePathAsSent) {
  // /dev/full opens but refuses every byte.
  const std::string full = "No space left on device (os error 28)";
  EXPECT_EQ(error_of(save_binary_file("/dev/full", bytes_of("x"))), full);
  EXPECT_EQ(error_of(save_binary_file_b64("/dev/full", "eA==", false)), full);
  EXPECT_EQ(error_of(save_binary_file_b64("/dev/full", "eA==", true)), "write '/dev/full': " + full);
  EXPECT_EQ(error_of(write_file_chunk("/dev/full", bytes_of("x"), true)), "write '/dev/full': " + full);
  // Back slashes and odd spellings come back unchanged.
  const std::string odd = "./no such\\dir/../Plan 1.pdf";
  EXPECT_EQ(error_of(write_file_chunk(odd, bytes_of("x"), false)), "open '" + odd + "': " + std::string(kNoEntry));
  EXPECT_EQ(error_of(rename_file(odd, "b\\c")), "rename '" + odd + "' -> 'b\\c': " + std::string(kNoEntry));
}

TEST_F(Files, RenameReplacesOrFailsLeavingTheTargetAlone) {
  const std::string from = path("plan.pdf.karvtmp"), to = path("plan.pdf");
  write_file(from, "new drawing");
  write_file(to, "old drawing");
  ASSERT_EQ(error_of(rename_file(from, to)), "OK");
  EXPECT_EQ(contents(to), "new drawing");
  EXPECT_FALSE(fs::exists(from));

  EXPECT_EQ(error_of(rename_file(from, to)), "rename '" + from + "' -> '" + to + "': " + std::string(kNoEntry));
  EXPECT_EQ(contents(to), "new drawing");

  // Moving onto a path in a missing directory fails as well.
  write_file(from, "x");
  EXPECT_EQ(error_of(rename_file(from, path("gone/plan.pdf"))),
            "rename '" + from + "' -> '" + path("gone/plan.pdf") + "': " + std::string(kNoEntry));
  EXPECT_EQ(contents(from), "x");
}

TEST_F(Files, RenameMovesWhatIsNotARegularFileWithoutWaiting) {
  // Flushing the source must neither block on a FIFO nor follow a link.
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(error_of(rename_file(fifo, path("pipe2"))), "OK");
  EXPECT_TRUE(fs::is_fifo(path("pipe2")));

  write_file(path("target"), "t");
  fs::create_symlink(path("target"), path("link"));
  ASSERT_EQ(error_of(rename_file(path("link"), path("link2"))), "OK");
  EXPECT_TRUE(fs::is_symlink(path("link2")));

  // A bare relative name flushes the current directory.
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  write_file("rel.tmp", "r");
  EXPECT_EQ(error_of(rename_file("rel.tmp", "rel")), "OK");
  fs::current_path(cwd);
  EXPECT_EQ(contents(path("rel")), "r");
}

TEST_F(Files, DeleteAndRead) {
  const std::string p = path("f");
  EXPECT_EQ(error_of(delete_file(p)), "OK");  // missing
  EXPECT_EQ(error_of(delete_file(path("no/dir/f"))), "OK");
  write_file(path("file"), "x");
  EXPECT_EQ(error_of(delete_file(path("file/f"))), "OK");  // a file on the way: not found all the same
  fs::create_directory(path("sub"));
  EXPECT_EQ(error_of(delete_file(path("sub"))), "Is a directory (os error 21)");

  auto missing = karv::store::read_file(p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kNoEntry);
  write_file(p, "");
  auto empty = karv::store::read_file(p);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  std::string binary("\0\x01\xff%PDF", 7);
  write_file(p, binary);
  EXPECT_EQ(*karv::store::read_file(p), binary);
  ASSERT_TRUE(delete_file(p));
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(Files, PathsWithANulAreRefused) {
  using namespace std::string_literals;
  const std::string cut = path("a");
  const std::string with_nul = cut + "\0b"s;
  write_file(cut, "keep");
  EXPECT_EQ(error_of(save_binary_file(with_nul, bytes_of("x"))), "path contains a NUL character");
  EXPECT_EQ(error_of(write_file_chunk(with_nul, bytes_of("x"), false)),
            "open '" + with_nul + "': path contains a NUL character");
  EXPECT_FALSE(delete_file(with_nul).ok());
  EXPECT_FALSE(rename_file(with_nul, path("z")).ok());
  EXPECT_FALSE(karv::store::read_file(with_nul).ok());
  EXPECT_EQ(contents(cut), "keep");
}

// The page's save road through the command table: 4 MiB slices as base64,
// the first cutting, the rest appending, then the rename.
TEST(FileCommands, SaveRoadThroughTheCommandTable) {
  karv::test::TestHost h;
  std::mt19937_64 rng(3);
  std::string data((4u << 20) * 2 + 12345, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string target = (h.dir / "Level 1.pdf").string();
  const std::string tmp = target + ".karvtmp";
  write_file(tmp, "leftover of an earlier failed save, longer than nothing");

  auto encode = [](std::string_view in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, in.size() - i);
      unsigned v = 0;
      for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
      for (std::size_t k = 0; k < 4; ++k) out += k <= n ? abc[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  };
  for (std::size_t at = 0; at < data.size(); at += 4u << 20) {
    const std::string piece = encode(std::string_view(data).substr(at, 4u << 20));
    auto r = h.call("save_binary_file_b64", R"({"path":")" + tmp + R"(","datab64":")" + piece +
                                                R"(","append":)" + (at ? "true" : "false") + "}");
    ASSERT_EQ(r.body, "null") << at;
  }
  ASSERT_EQ(h.call("rename_file", R"({"from":")" + tmp + R"(","to":")" + target + R"("})").body, "null");
  auto back = h.call("read_file", R"({"path":")" + target + R"("})");
  EXPECT_EQ(back.kind, karv::Reply::Kind::Bytes);
  EXPECT_TRUE(back.body == data);

  // The diagnostic log's road: a list of byte values.
  const std::string log = (h.dir / "log.txt").string();
  EXPECT_EQ(h.call("save_binary_file", R"({"path":")" + log + R"(","data":[104,105,0,255]})").body, "null");
  EXPECT_EQ(contents(log), std::string("hi\0\xff", 4));
}

TEST(FileCommands, ArgumentErrorsComeBeforeAnyFileWork) {
  karv::test::TestHost h;
  const std::string p = (h.dir / "f").string();
  const std::string at = R"({"path":")" + p + "\",";
  const std::string bad_calls[][2] = {
      {"save_binary_file", at + R"("data":[1,256]})"},
      {"save_binary_file", at + R"("data":[-1]})"},
      {"save_binary_file", at + R"("data":[1.5]})"},
      {"write_file_chunk", at + R"("data":[1,2]})"},  // no append
      {"write_file_chunk", at + R"("data":[300],"append":true})"},
      {"save_binary_file_b64", at + R"("datab64":"!!!!"})"},  // no append: not even decoded
      {"save_binary_file_b64", at + R"("datab64":"eA==","append":"true"})"},
  };
  for (const auto& c : bad_calls) {
    auto r = h.call(c[0], c[1]);
    EXPECT_EQ(r.kind, karv::Reply::Kind::Error) << c[0] << " " << c[1];
    EXPECT_EQ(r.body.find("base64"), std::string::npos) << r.body;
    EXPECT_FALSE(fs::exists(p)) << c[0] << " " << c[1];
  }
}

}  // namespace
