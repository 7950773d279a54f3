/*
 * Checks which texts parse_json accepts, how it keeps numbers and strings, and that strings
 * written by append_json_string read back unchanged.
 */
#include "lumaro/usage_analytics/json_text.h"

#include <string>

#include <gtest/gtest.h>

namespace lumaro::usage_analytics {
namespace {

TEST(JsonText, AcceptsAndRefuses) {
  // The last two rows test depth: 64 closed levels must parse, while 100000 open brackets must
  // come back as a refusal and not exhaust the stack.
  const std::pair<std::string, bool> cases[] = {
      {"null", true},
      {" [true, false, 0, -1.5e+3, \"\"] ", true},
      {"{\"a\":{\"b\":[[]]}}", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\"", true},
      {"", false},
      {"nul", false},
      {"[1,]", false},
      {"{\"a\"}", false},
      {"{a:1}", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"1e", false},
      {"\"tab\there\"", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\xc0\xaf\"", false},
      {"[1] [2]", false},
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(100000, '['), false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(parse_json(text).has_value(), ok) << text.substr(0, 80);
  }
}

TEST(JsonText, NumbersAndStrings) {
  const auto v = parse_json("[0, 18446744073709551615, 18446744073709551616, 2.0, -0, \"\\ud83d\\ude00\"]");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->items.size(), 6u);
  EXPECT_EQ(v->items[0].unsigned_integer, 0u);
  EXPECT_EQ(v->items[1].unsigned_integer, UINT64_MAX);
  // One past the 64-bit maximum, a number with a fraction and a negative zero stay numbers but
  // carry no unsigned integer.
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(v->items[i].kind, JsonValue::Kind::number);
    EXPECT_FALSE(v->items[i].unsigned_integer.has_value()) << i;
  }
  // The two escapes are a surrogate pair and must join into one character of four UTF-8 bytes.
  EXPECT_EQ(v->items[5].text, "\xf0\x9f\x98\x80");
}

TEST(JsonText, WritesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain / text", "\"plain / text\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    EXPECT_TRUE(append_json_string(s, in));
    EXPECT_EQ(s, out);
    EXPECT_EQ(parse_json(s)->text, in);
  }
  std::string kept = "x";
  // The bytes after "ok" encode a lone surrogate, which is not valid UTF-8. The valid start must
  // not be left behind either.
  EXPECT_FALSE(append_json_string(kept, "ok\xed\xa0\x80"));
  EXPECT_EQ(kept, "x");
}

}  // namespace
}  // namespace lumaro::usage_analytics
