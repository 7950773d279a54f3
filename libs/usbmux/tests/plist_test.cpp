/*
 * Checks the XML property list reader and writer against each other and against fixed values. Most
 * tests wrap a small body in a full document with doc(), parse it and compare the result with a
 * hand-built value. Round trips then write the value and parse it again, and the refusal tests
 * make sure that bad input yields an error, not a partial value.
 */
#include "lumaro/usbmux/plist.h"

#include <gtest/gtest.h>

#include <string>

#include "lumaro/test_support/comma_locale.h"

namespace lumaro::usbmux {
namespace {

// The prologue has an XML declaration, a DOCTYPE and a comment, so each test that uses it also
// shows that the reader skips these.
std::string doc(std::string_view body) {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"x\">\n<!-- c -->\n<plist version=\"1.0\">" +
         std::string(body) + "</plist>\n";
}

TEST(PlistTest, ReadsEveryKindOfValue) {
  // Several rules are packed into one document: &#x41; and &#66; are A and B, CDATA text is taken
  // as it stands, blanks around an integer are dropped, and base64 may be broken by a newline
  // (AAEC gives 0, 1, 2 and /w== gives 0xFF).
  auto v = parse_xml_plist(doc(
      "<dict>\n\t<key>s</key><string>a &amp; b &lt;&#x41;&#66;&gt; <![CDATA[<raw>]]></string>"
      "<key>e</key><string/><key>n</key><integer> -42 </integer><key>r</key><real>1.5</real>"
      "<key>t</key><true/><key>f</key><false></false><key>d</key><data>AAEC\n/w==</data>"
      "<key>when</key><date>2024-01-31T12:00:00Z</date><key>a</key><array><integer>1</integer><dict/></array>"
      "<key>empty</key><array/></dict>"));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const PlistDict want{
      {"s", PlistValue{std::string("a & b <AB> <raw>")}},
      {"e", PlistValue{std::string()}},
      {"n", PlistValue{PlistInteger::of(-42)}},
      {"r", PlistValue{1.5}},
      {"t", PlistValue{true}},
      {"f", PlistValue{false}},
      {"d", PlistValue{PlistData{{0, 1, 2, 0xFF}}}},
      {"when", PlistValue{PlistDate{"2024-01-31T12:00:00Z"}}},
      {"a", PlistValue{PlistArray{PlistValue{PlistInteger::of(1)}, PlistValue{PlistDict{}}}}},
      {"empty", PlistValue{PlistArray{}}},
  };
  EXPECT_EQ(*v, PlistValue{want});

  // What the writer makes, the reader reads back the same.
  auto written = write_xml_plist(*v);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  auto again = parse_xml_plist(*written);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *v);
}

// Guards against parsing that follows the process locale, where 1.5 would stop at the point. The
// comma form must stay invalid even while such a locale is active.
TEST(PlistTest, RealsReadTheSameUnderACommaDecimalLocale) {
  test_support::CommaDecimalLocale comma;
  // Skipped, not failed, when the machine cannot provide such a locale.
  if (!comma.active()) GTEST_SKIP() << comma.reason();
  auto v = parse_xml_plist(doc("<array><real>1.5</real><real>-2.5e-1</real></array>"));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(*v, (PlistValue{PlistArray{PlistValue{1.5}, PlistValue{-0.25}}}));
  EXPECT_FALSE(parse_xml_plist(doc("<real>1,5</real>")).has_value());
}

TEST(PlistTest, IntegersKeepSignAndRange) {
  // nullopt means that the number does not fit that type. Parsing itself succeeds in each row:
  // 2^64 and -2^63 - 1 are read, yet neither accessor gives a value.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  } cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"+7", 7, 7},
      {"-1", std::nullopt, -1},
      {"18446744073709551615", ~std::uint64_t{0}, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807ULL, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_xml_plist(doc(std::string("<integer>") + c.text + "</integer>"));
    ASSERT_TRUE(v.has_value()) << v.error().text();
    ASSERT_NE(v->integer(), nullptr);
    EXPECT_EQ(v->integer()->as_u64(), c.u64);
    EXPECT_EQ(v->integer()->as_i64(), c.i64);
  }
}

// Different spellings of one number must compare equal after a round trip. The last check pins
// down that -0 carries no sign of its own and equals plain 0.
TEST(PlistTest, IntegersReadBackEqualToWhatWasWritten) {
  for (const char* text : {"-0", "+0", "-00", "0", "+7", "-9223372036854775808"}) {
    SCOPED_TRACE(text);
    auto v = parse_xml_plist(doc(std::string("<integer>") + text + "</integer>"));
    ASSERT_TRUE(v.has_value()) << v.error().text();
    auto written = write_xml_plist(*v);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(parse_xml_plist(*written), v);
  }
  EXPECT_EQ(parse_xml_plist(doc("<integer>-0</integer>")), PlistValue{PlistInteger::of(0)});
}

TEST(PlistTest, RefusesWhatIsNotAPropertyList) {
  std::string deep;
  // 70 nested arrays are well formed, so only a limit on depth can refuse them.
  for (int i = 0; i < 70; ++i) deep += "<array>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
  // Most entries have a single fault inside an otherwise good document, such as a key without a
  // value, an unknown entity, a lone UTF-8 lead byte or an element after the closing tag.
  for (const std::string& bad : {
           std::string(""),
           std::string("<dict/>"),
           doc("<dict><key>a</key></dict>"),
           doc("<dict><string>x</string></dict>"),
           doc("<integer>12x</integer>"),
           doc("<integer></integer>"),
           doc("<string>a &bogus; b</string>"),
           doc("<string>a &#0; b</string>"),
           doc("<string>unterminated"),
           doc("<data>!!</data>"),
           doc("<blob>1</blob>"),
           doc("<string>a</string><string>b</string>"),
           doc("<string>\x01</string>"),
           doc("<string>\xC3</string>"),
           doc(deep),
           doc("<true/>") + "<extra/>",
       }) {
    SCOPED_TRACE(bad);
    auto v = parse_xml_plist(bad);
    ASSERT_FALSE(v.has_value());
    // The prefix tells a reader of the log which parser complained.
    EXPECT_TRUE(v.error().text().starts_with("XML property list: ")) << v.error().text();
  }
}

TEST(PlistTest, WriterRefusesWhatXmlCannotCarry) {
  // A control character and a byte that is not UTF-8 have no form in the XML, so writing fails
  // where the output could not be read back.
  EXPECT_FALSE(write_xml_plist(PlistValue{std::string("a\x01")}).has_value());
  EXPECT_FALSE(write_xml_plist(PlistValue{std::string("\xFF")}).has_value());
  // Refused because of the last field, although the other two would make a plain 0.
  EXPECT_FALSE(write_xml_plist(PlistValue{PlistInteger{false, 0, true}}).has_value());
  auto ok = write_xml_plist(PlistValue{std::string("<&>")});
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(ok->find("<string>&lt;&amp;&gt;</string>"), std::string::npos);
}

}  // namespace
}  // namespace lumaro::usbmux
