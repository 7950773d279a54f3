#include "lumaro/base/utf8.h"
#include "lumaro/base/utf16.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace lumaro::base {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view text;
  std::optional<char32_t> decoded;  // nothing: refused
  std::size_t length;               // bytes taken when decoded
};

TEST(Utf8, DecodesOneCodePointStrictly) {
  using namespace std::string_view_literals;
  const DecodeCase cases[] = {
      {"nul", "\0"sv, U'\0', 1},
      {"ascii", "A", U'A', 1},
      {"last one-byte", "\x7F", 0x7F, 1},
      {"first two-byte", "\xC2\x80", 0x80, 2},
      {"last two-byte", "\xDF\xBF", 0x7FF, 2},
      {"first three-byte", "\xE0\xA0\x80", 0x800, 3},
      {"before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"after surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"replacement character", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"first four-byte", "\xF0\x90\x80\x80", 0x10000, 4},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"only the first of two", "ab", U'a', 1},
      {"lone continuation", "\x80", std::nullopt, 0},
      {"overlong two-byte C0", "\xC0\x80", std::nullopt, 0},
      {"overlong two-byte C1", "\xC1\xBF", std::nullopt, 0},
      {"overlong three-byte", "\xE0\x9F\xBF", std::nullopt, 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt, 0},
      {"first surrogate", "\xED\xA0\x80", std::nullopt, 0},
      {"last surrogate", "\xED\xBF\xBF", std::nullopt, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 0},
      {"lead F5", "\xF5\x80\x80\x80", std::nullopt, 0},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", std::nullopt, 0},
      {"byte FF", "\xFF", std::nullopt, 0},
      {"truncated two-byte", "\xC3", std::nullopt, 0},
      {"truncated four-byte", "\xF0\x9F\x98", std::nullopt, 0},
      {"ascii where a continuation belongs", "\xE2\x82" "A", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(c.text, pos), c.decoded);
    EXPECT_EQ(pos, c.length);
  }
}

TEST(Utf8, DecodesFromTheMiddleAndNothingAtTheEnd) {
  const std::string_view text = "a\xE2\x82\xAC";
  std::size_t pos = 1;
  EXPECT_EQ(decode_utf8(text, pos), U'\u20AC');
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(decode_utf8(text, pos), std::nullopt);
  EXPECT_EQ(pos, text.size());
}

TEST(Utf8, WholeTextValidity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("ok\xff"));
  EXPECT_FALSE(is_valid_utf8("cut \xe2\x82"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(Utf8, LossyDecodingTakesOneByteOfABadSequence) {
  // A truncated sequence followed by ASCII: the lead byte alone is replaced, the ASCII kept.
  const std::string_view text = "\xE2\x82" "A\xF0\x9F\x98\x80";
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8_lossy(text, pos));
  EXPECT_EQ(out, (std::u32string{REPLACEMENT_CHARACTER, REPLACEMENT_CHARACTER, U'A', 0x1F600}));
}

TEST(Utf8, EncodesWhatItDecodes) {
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFF',
                     U'\U00010000', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    std::string bytes;
    append_utf8(bytes, c);
    EXPECT_EQ(bytes.size(), utf8_length(c));
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(bytes, pos), c);
    EXPECT_EQ(pos, bytes.size());
  }
}

TEST(Utf16, LittleEndianBytesAndBack) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(utf16le_bytes(u"A\u00E9\U0001F600"), (B{0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(utf16le_units(B{0x41, 0x00, 0x00, 0x01}), std::u16string(u"A\u0100"));
  EXPECT_EQ(utf16le_units(B{0x41, 0x00, 0x42}), std::u16string(u"A"));  // an odd last byte is no unit
  EXPECT_EQ(utf16le_units(B{}), std::u16string());
  const std::u16string round(u"x\0y\uFFFF", 4);
  EXPECT_EQ(utf16le_units(utf16le_bytes(round)), round);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\xA0" "a b\xE3\x80\x80", "a b"},          // no-break space, ideographic space
      {"\xE2\x80\x8A" "x" "\xE2\x80\xA9", "x"},    // hair space, paragraph separator
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},    // zero-width space is not white space
      {" \xFF ", "\xFF"},                          // a bad byte is kept as it is
      {"\xC2\x85", ""},                            // next line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
  EXPECT_FALSE(is_white_space(0x180E));  // Mongolian vowel separator left the property
  EXPECT_TRUE(is_white_space(0x2000));
  EXPECT_TRUE(is_white_space(0x200A));
}

TEST(Utf8, ControlCharactersAreEscapedForALogLine) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::string_view escaped;
  } cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"Caf\xC3\xA9 \\ tab", "Caf\xC3\xA9 \\ tab"},
      {"A\n2026-01-01T00:00:00Z app: forged", "A\\u000a2026-01-01T00:00:00Z app: forged"},
      {"\r\t\x1B[2J\x7F"sv, "\\u000d\\u0009\\u001b[2J\\u007f"},
      {"\0x"sv, "\\u0000x"},
      {"\xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9", "\\u0085 \\u2028 \\u2029"},
      {"bad \xFF", "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace lumaro::base
