/*
 * Checks the text helpers: case folding and trimming, header field names, Base64, escapes and
 * UTF-8 decoding. The tests are independent and share no state; most run a table of inputs against
 * exact expected output.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace hw {
namespace {

TEST(Text, CaseAndBlanks) {
  EXPECT_TRUE(IEquals("Chunked", "cHUNKED"));
  EXPECT_FALSE(IEquals("chunked", "chunked "));
  EXPECT_FALSE(IEquals("a", "b"));
  EXPECT_TRUE(IEquals("", ""));
  // The second bytes, 0xA9 and 0x89, differ by 0x20 just as ASCII letter cases do, so folding
  // without a range check would wrongly match them.
  EXPECT_FALSE(IEquals("\xc3\xa9", "\xc3\x89"));  // ASCII only
  EXPECT_EQ(Trim(" \t100-continue\t "), "100-continue");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("a b"), "a b");
  EXPECT_EQ(Trim("\na\r"), "\na\r");  // only blanks
  EXPECT_EQ(Lower("LOCAL-Mode9"), "local-mode9");
  EXPECT_EQ(LowerFirst("Connection refused"), "connection refused");
  EXPECT_EQ(LowerFirst(""), "");
}

TEST(Text, CanonicalFieldName) {
  // A letter is raised at the start or right after a hyphen, and the others are lowered. In
  // "x1-2y" the digit takes the first place after the hyphen, so the y stays small.
  std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"HOPWARDEN", "Hopwarden"}, {"x-a-b", "X-A-B"},
      {"www-authenticate", "Www-Authenticate"}, {"-x", "-X"}, {"a--b", "A--B"}, {"x1-2y", "X1-2y"}, {"", ""},
      {"proxy-authorization", "Proxy-Authorization"}, {"x-FORWARDED-for", "X-Forwarded-For"},
      {"user-agent2", "User-Agent2"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CanonicalFieldName(in), want);
  }
}

TEST(Text, Base64Encode) {
  // The last input needs its explicit length because it starts with a NUL. Its bits split into 0,
  // 15, 63 and 62, which reaches both non-alphanumeric symbols.
  std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"user:pass word", "dXNlcjpwYXNzIHdvcmQ="}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Base64Encode(in), want);
  }
}

TEST(Text, Escapes) {
  std::string shared;
  // The counter is an int because an unsigned char would wrap before reaching 256.
  for (int c = 0; c < 256; ++c) {
    if (const char* e = ShortEscape(static_cast<unsigned char>(c))) shared += e;
  }
  EXPECT_EQ(shared, "\\t\\n\\r\\\"\\\\");  // in byte order: tab, LF, CR, quote, backslash
  std::string out;
  AppendHex(out, "\\x", 0x1b, 2);
  // The value is padded with zeros to the given width: 0x3c in 4 digits gives 003c.
  AppendHex(out, "\\u", 0x3c, 4);
  AppendHex(out, "\\U", 0x1f600, 8);
  EXPECT_EQ(out, "\\x1b\\u003c\\U0001f600");
}

TEST(Text, DecodeUtf8) {
  struct Case {
    std::string in;
    size_t len;
    char32_t cp;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xc3\xa9", 2, U'\u00e9'},
      {"\xe2\x82\xac", 3, U'\u20ac'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xe2\x82", 0, 0},          // truncated
      {"\xc3(", 0, 0},             // bad continuation
      {"\x80", 0, 0},              // lone continuation
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.in, 0, &cp), c.len);
    // Length 0 means the sequence was refused, and the code point is then not compared.
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

}  // namespace
}  // namespace hw
