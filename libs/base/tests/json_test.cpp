// The JSON value, writer and reader: escapes, number forms, both layouts, the reader's refusals
// with their positions, the nesting limit, repeated keys and round trips.
#include "lumaro/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace lumaro::base {
namespace {

using namespace std::string_view_literals;

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string_view in;
    const char* out;
    const char* long_bf;  // with \b and \f written as \u00xx
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain / text", R"("plain / text")", R"("plain / text")"},
      {"\"\\", R"("\"\\")", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"\x00\x01\x1f"sv, R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Bytes are copied as they are unless the UTF-8 check is asked for.
      {"ok\xff", "\"ok\xff\"", "\"ok\xff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonValue(c.in).compact(), c.out) << c.out;
    EXPECT_EQ(json_text(JsonValue(c.in), {.short_backspace_formfeed = false}), c.long_bf) << c.out;
  }
}

TEST(JsonWriter, TheUtf8FormRefusesWhatCouldNotBeReadBack) {
  const JsonValue good = JsonValue::object({{"k\xc3\xa9", JsonValue::array({"\xe2\x82\xac"})}});
  EXPECT_EQ(json_utf8_text(good), good.compact());
  const JsonValue bad_string = JsonValue::object({{"a", JsonValue::array({1, "ok\xed\xa0\x80"})}});
  EXPECT_EQ(json_utf8_text(bad_string), std::unexpected(JsonError{JsonErrorKind::invalid_utf8, 11}));
  const JsonValue bad_key = JsonValue::object({{"\xc0\xaf", 1}});
  EXPECT_EQ(json_utf8_text(bad_key).error().text(), "invalid utf-8 at byte 2");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    JsonValue value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::uint16_t{65535}, "65535"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2500.25, "2500.25"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e20, "1.5e20"},
      {-1.5e-20, "-1.5e-20"},
      {0.00012, "0.00012"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.compact(), c.text) << c.text;
    const auto d = c.value.as_double();
    if (d && std::isfinite(*d)) {
      EXPECT_EQ(*parse_json(c.text)->as_double(), *d) << c.text;
      EXPECT_EQ(std::signbit(*parse_json(c.text)->as_double()), std::signbit(*d)) << c.text;
    }
  }
  EXPECT_EQ(JsonValue(7), JsonValue(std::uint64_t{7}));
  EXPECT_NE(JsonValue(7), JsonValue(7.0));
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  const JsonValue deep = JsonValue::object({{"k", JsonValue::array({JsonValue::object({{"z", 0.5}})})}});
  const JsonValue v = JsonValue::object({{"b", 1},
                                         {"a", JsonValue::array({true, nullptr, "x"})},
                                         {"empty", JsonValue::object({})},
                                         {"none", JsonValue::array({})},
                                         {"deep", deep}});
  EXPECT_EQ(v.compact(), R"({"b":1,"a":[true,null,"x"],"empty":{},"none":[],"deep":{"k":[{"z":0.5}]}})");
  EXPECT_EQ(v.pretty(), R"({
  "b": 1,
  "a": [
    true,
    null,
    "x"
  ],
  "empty": {},
  "none": [],
  "deep": {
    "k": [
      {
        "z": 0.5
      }
    ]
  }
})");
  EXPECT_EQ(JsonValue(3).pretty(), "3");
}

TEST(JsonReader, RefusalsNameWhatAndWhere) {
  struct Case {
    std::string_view text;
    JsonErrorKind kind;
    std::size_t position;
  };
  using K = JsonErrorKind;
  const Case cases[] = {
      {"", K::unexpected_end, 0},
      {"  ", K::unexpected_end, 2},
      {"nul", K::unexpected_end, 3},
      {"nulL", K::unexpected_character, 3},
      {"[1,]", K::unexpected_character, 3},
      {"[1 2]", K::unexpected_character, 3},
      {"{\"a\"}", K::unexpected_character, 4},
      {"{a:1}", K::unexpected_character, 1},
      {"+1", K::unexpected_character, 0},
      {"01", K::trailing_text, 1},
      {"1.", K::unexpected_end, 2},
      {"1.e5", K::invalid_number, 2},
      {"-", K::unexpected_end, 1},
      {"-x", K::invalid_number, 1},
      {"1e", K::unexpected_end, 2},
      {"\"tab\there\"", K::control_character, 4},
      {"\"\\x\"", K::invalid_escape, 1},
      {"\"\\u12\"", K::invalid_escape, 5},
      {"\"\\udc00\"", K::invalid_escape, 1},
      {"\"\\ud800\\u0041\"", K::invalid_escape, 1},
      {"\"\\ud800\"", K::invalid_escape, 1},
      {"\"ab\xc0\xaf\"", K::invalid_utf8, 3},
      {"\"\xed\xa0\x80\"", K::invalid_utf8, 1},
      {"\"\xe2\x82\"", K::invalid_utf8, 1},
      {"[\"\xff\"]", K::invalid_utf8, 2},
      {"\"open", K::unexpected_end, 5},
      {"[1] [2]", K::trailing_text, 4},
      {"{} x", K::trailing_text, 3},
      {"true\x00"sv, K::trailing_text, 4},
  };
  for (const auto& c : cases) {
    const auto v = parse_json(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), (JsonError{c.kind, c.position})) << c.text << ": " << v.error().text();
  }
  EXPECT_EQ(parse_json("[1,]").error().text(), "unexpected character at byte 3");
}

TEST(JsonReader, NestingLimit) {
  const auto nested = [](std::size_t levels, std::string_view inside) {
    return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
  };
  // A value inside at most max_depth containers is read.
  EXPECT_TRUE(parse_json(nested(64, "1")).has_value());
  EXPECT_TRUE(parse_json(nested(65, "")).has_value());
  EXPECT_EQ(parse_json(nested(65, "1")).error(), (JsonError{JsonErrorKind::too_deep, 65}));
  EXPECT_EQ(parse_json(std::string(100000, '[')).error(), (JsonError{JsonErrorKind::too_deep, 65}));
  EXPECT_EQ(parse_json(R"({"a":{"b":[2]}})", {.max_depth = 2}).error(), (JsonError{JsonErrorKind::too_deep, 11}));
  EXPECT_TRUE(parse_json(R"({"a":{"b":[]}})", {.max_depth = 2}).has_value());
  EXPECT_EQ(parse_json("[]", {.max_depth = 0}), JsonValue::array({}));
  EXPECT_FALSE(parse_json("[0]", {.max_depth = 0}).has_value());
}

TEST(JsonReader, RepeatedKeysAreKeptInOrderOrRefused) {
  const std::string text = R"({"a":1,"b":{"a":true},"a":2})";
  const auto kept = parse_json(text);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->as_object()->size(), 3u);
  EXPECT_EQ(kept->count("a"), 2u);
  EXPECT_EQ(kept->find("a")->as_uint64(), 1u);
  EXPECT_EQ(kept->compact(), text);
  EXPECT_EQ(parse_json(text, {.duplicate_keys = JsonDuplicateKeys::refuse}).error(),
            (JsonError{JsonErrorKind::duplicate_key, 22}));
  // Keys are compared after unescaping; the same key in another object is no repeat.
  EXPECT_FALSE(parse_json(R"({"a":1,"\u0061":2})", {.duplicate_keys = JsonDuplicateKeys::refuse}).has_value());
  EXPECT_TRUE(parse_json(R"({"a":{"a":1}})", {.duplicate_keys = JsonDuplicateKeys::refuse}).has_value());
}

TEST(JsonReader, NumberKinds) {
  const auto v = parse_json("[7, -7, -9223372036854775809, 1e400, -1e400, 1e-400, 12345678901234567890123, 0.5]");
  ASSERT_TRUE(v.has_value());
  const auto& items = *v->as_array();
  EXPECT_EQ(items[0].as_uint64(), 7u);
  EXPECT_EQ(items[0].as_int64(), 7);
  EXPECT_EQ(items[1].as_int64(), -7);
  EXPECT_FALSE(items[1].as_uint64().has_value());
  EXPECT_FALSE(items[2].as_int64().has_value());
  EXPECT_EQ(items[2].as_double(), -9223372036854775809.0);
  EXPECT_EQ(items[3].as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(items[4].as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(items[5].as_double(), 0.0);
  EXPECT_EQ(items[6].as_double(), 12345678901234567890123.0);
  EXPECT_EQ(items[7].as_double(), 0.5);
  EXPECT_FALSE(items[7].as_int64().has_value());
}

TEST(JsonReader, RoundTrips) {
  const std::string_view texts[] = {
      R"({"z":[1,-2,0.5,1e20,-0.0,"\"\\\n\u0001\u001f",true,false,null],"a":{},"m":[[],{"k":"\u00e9"}]})",
      R"("\ud83d\ude00 \u00e9 \/ \b\f")",
      "  [ 1 ,\t2 ,\r\n3 ]  ",
  };
  const std::string_view canonical[] = {
      R"({"z":[1,-2,0.5,1e20,-0.0,"\"\\\n\u0001\u001f",true,false,null],"a":{},"m":[[],{"k":"é"}]})",
      "\"\xf0\x9f\x98\x80 \xc3\xa9 / \\b\\f\"",
      "[1,2,3]",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const auto v = parse_json(texts[i]);
    ASSERT_TRUE(v.has_value()) << texts[i] << ": " << v.error().text();
    EXPECT_EQ(v->compact(), canonical[i]);
    EXPECT_EQ(parse_json(v->compact()), v);
    EXPECT_EQ(parse_json(v->pretty()), v);
  }
}

TEST(JsonValue, FindCountEraseInPlace) {
  JsonValue v = JsonValue::object({{"a", 1}, {"b", "x"}, {"a", 2}});
  *v.find("b")->as_string() = "y";
  EXPECT_EQ(*v.find("b")->as_string(), "y");
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_TRUE(v.erase("a"));
  EXPECT_FALSE(v.erase("a"));
  EXPECT_EQ(v, JsonValue::object({{"b", "y"}}));
  EXPECT_EQ(JsonValue(1).find("a"), nullptr);
  EXPECT_EQ(JsonValue(1).count("a"), 0u);
  EXPECT_EQ(JsonValue::text_or_null(std::nullopt), JsonValue());
  EXPECT_EQ(JsonValue::text_or_null("t"), JsonValue("t"));
}

// ---- the usage queue's reader and string writer, as they were tested before ----------------

TEST(JsonText, AcceptsAndRefuses) {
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
  const auto& items = *v->as_array();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].as_uint64(), 0u);
  EXPECT_EQ(items[1].as_uint64(), UINT64_MAX);
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(items[i].kind(), JsonKind::number);
    EXPECT_FALSE(items[i].as_uint64().has_value()) << i;
  }
  EXPECT_EQ(*items[5].as_string(), "\xf0\x9f\x98\x80");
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
    EXPECT_EQ(*parse_json(s)->as_string(), in);
  }
  std::string kept = "x";
  EXPECT_FALSE(append_json_string(kept, "ok\xed\xa0\x80"));
  EXPECT_EQ(kept, "x");
}

}  // namespace
}  // namespace lumaro::base
