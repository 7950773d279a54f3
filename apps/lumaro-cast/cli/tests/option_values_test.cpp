/*
 * Pins down how command-line text becomes typed option values, including the exact wording of the
 * refusals. Named choices come back as an optional, so an unknown name is simply empty, while the
 * other parsers give either a value or an error whose text is compared whole. Tolerance for white
 * space differs by parser: monitor choices, rates and pixel counts are trimmed, but sizes, FEC
 * modes and bare socket addresses are not. The tests share no state and can run in any order.
 */
#include "lumaro/cli/option_values.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro::cli {
namespace {

using protocol::VideoCodec;

TEST(NamedValuesTest, NamesHelpAndOrder) {
  // Fatal on purpose: a shorter list ends the test here, before the reads at positions 0 and 3 go
  // out of bounds.
  ASSERT_EQ(all_values<CodecChoice>().size(), 4u);
  EXPECT_EQ(all_values<CodecChoice>()[0].value, CodecChoice::Auto);
  EXPECT_EQ(all_values<CodecChoice>()[3].value, CodecChoice::Av1);
  EXPECT_EQ(value_name(SourceKind::TestPattern), "test-pattern");
  EXPECT_EQ(value_name(OrientationChoice::Ask), "ask");
  EXPECT_EQ(value_help(InputMode::Log), "Log it instead of injecting it");
  EXPECT_EQ(value_help(OnOff::Off), "Disabled");
  EXPECT_EQ(value_help(VirtualDriverChoice::Auto), "Ours when it is installed, otherwise VDD when it is installed");
}

// Named values are matched without trimming or case folding, so `H264` and ` on` come back empty.
// Two spellings may map to one value, as `h265` and `hevc` do.
TEST(NamedValuesTest, ParseIsExactAndTakesAliases) {
  EXPECT_EQ(parse_named<CodecChoice>("h265"), CodecChoice::Hevc);
  EXPECT_EQ(parse_named<CodecChoice>("hevc"), CodecChoice::Hevc);
  EXPECT_EQ(parse_named<CodecChoice>("H264"), std::nullopt);
  EXPECT_EQ(parse_named<OnOff>(" on"), std::nullopt);
  EXPECT_EQ(parse_named<VirtualDriverChoice>("vdd"), VirtualDriverChoice::Vdd);
  EXPECT_EQ(parse_named<SourceKind>("test-pattern"), SourceKind::TestPattern);
}

TEST(NamedValuesTest, CodecListsBestFirst) {
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // without them the commas in the list would split it into several macro arguments. The
  // one-element lists below have no comma and do without.
  EXPECT_EQ(codecs(CodecChoice::Auto), (std::vector<VideoCodec>{VideoCodec::av1, VideoCodec::hevc, VideoCodec::h264}));
  EXPECT_EQ(codecs(CodecChoice::H264), std::vector<VideoCodec>{VideoCodec::h264});
  EXPECT_EQ(codecs(CodecChoice::Hevc), std::vector<VideoCodec>{VideoCodec::hevc});
  EXPECT_EQ(codecs(CodecChoice::Av1), std::vector<VideoCodec>{VideoCodec::av1});
}

TEST(MonitorChoiceTest, Parses) {
  struct Case {
    std::string text;
    MonitorChoice choice;
  };
  // The keyword ignores case and surrounding white space, and an index may carry a plus sign. The
  // last row is 2^64 - 1, the largest index that 64 bits hold.
  const Case cases[] = {
      {"virtual", MonitorChoice::virtual_monitor()},
      {"VIRTUAL", MonitorChoice::virtual_monitor()},
      {" ViRtUaL\t", MonitorChoice::virtual_monitor()},
      {"0", MonitorChoice::of_index(0)},
      {" 2 ", MonitorChoice::of_index(2)},
      {"+3", MonitorChoice::of_index(3)},
      {"18446744073709551615", MonitorChoice::of_index(18446744073709551615ull)},
  };
  for (const Case& c : cases) {
    auto result = parse_monitor_choice(c.text);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(*result, c.choice) << c.text;
  }
}

// The message must quote the argument untrimmed, so a single space is reported as a space between
// backquotes. The long number is 2^64, one more than the largest accepted index.
TEST(MonitorChoiceTest, RefusesWithTheArgumentAsPassed) {
  // The loop variable is a std::string, not a const char*, so that the expected message can be
  // built with +.
  for (std::string text : {"virt", "-1", "", " ", "+", "1 2", "18446744073709551616", "virtual1", "\xEF\xBC\x91"}) {
    auto result = parse_monitor_choice(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), "`" + text + "` is neither a monitor index (0, 1, ...) nor `virtual`");
  }
  EXPECT_EQ(MonitorChoice::of_index(7).to_string(), "7");
  EXPECT_EQ(MonitorChoice::virtual_monitor().to_string(), "virtual");
}

TEST(SocketAddressTest, ParsesTheStandardForm) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The second column is what to_string gives back, which need not be the input: port `00080` is
  // printed as `80`. A numeric scope such as `%3` and the dotted tail of a mapped IPv4 address
  // survive the round trip.
  const Case cases[] = {
      {"0.0.0.0:47800", "0.0.0.0:47800"},
      {"127.0.0.1:47801", "127.0.0.1:47801"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:00080", "10.0.0.1:80"},
      {"[::]:47800", "[::]:47800"},
      {"[::1]:1", "[::1]:1"},
      {"[fe80::1%3]:9", "[fe80::1%3]:9"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
  };
  for (const Case& c : cases) {
    auto result = SocketAddress::parse(c.text);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(result->to_string(), c.shown);
  }
  auto v4 = SocketAddress::parse("127.0.0.1:47801");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, SocketAddress::v4({127, 0, 0, 1}, 47801));
  const sockaddr_storage raw = v4->to_sockaddr();
  EXPECT_EQ(raw.ss_family, AF_INET);
  // The port must come back in host byte order. 47801 is 0xBAB9, so a missed swap on a
  // little-endian machine would show up as 0xB9BA, which is 47546.
  EXPECT_EQ(transport::socket_address_port(raw), 47801);
}

TEST(SocketAddressTest, RefusesEverythingElse) {
  for (const char* text : {"", " 0.0.0.0:47800", "0.0.0.0:47800 ", "127.0.0.1", "localhost:47801", "1.2.3:4",
                           "1.2.3.4.5:6", "01.2.3.4:5", "256.0.0.1:5", "1.2.3.4:65536", "1.2.3.4:", "1.2.3.4:+5",
                           "1.2.3.4:-5", "::1:5", "[::1]", "[::1]:", "[::1:5", "[1.2.3.4]:5", "[::1%]:5",
                           "[ ::1]:5", "1.2.3.4:5:6"}) {
    auto result = parse_socket_address(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), "invalid socket address syntax");
  }
}

TEST(ListenOrOffTest, OffAddressOrRefusal) {
  for (const char* off : {"off", "Off", " OFF "}) {
    auto result = parse_listen_or_off(off);
    ASSERT_TRUE(result.has_value()) << off;
    // Two layers: the outer result says the text was understood, and the empty inner value means
    // `off`. Testing just the outer one would confuse `off` with an address.
    EXPECT_FALSE(result->has_value());
  }
  // The same address with spaces around it is refused by parse_socket_address, so the trimming
  // belongs to this parser.
  auto spaced = parse_listen_or_off("  127.0.0.1:47801 ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, SocketAddress::v4({127, 0, 0, 1}, 47801));
  for (std::string text : {"127.0.0.1", "localhost:47801", "", "of"}) {
    auto result = parse_listen_or_off(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(),
              "`" + text + "` is neither `off` nor an address:port such as 127.0.0.1:47801");
  }
}

TEST(PatternHzTest, Accepted) {
  struct Case {
    const char* text;
    std::uint32_t millihertz;
  };
  // Rates are stored in thousandths of a hertz: `59.94` gives 59940. The exponent is applied
  // before the range check, so `0.0010e3` is 1 Hz and passes. `100.0004` would be 100000.4 and
  // comes back as 100000.
  const Case cases[] = {
      {"59.94", 59940}, {"1", 1000},         {"480", 480000}, {"1e2", 100000}, {" 60 ", 60000},
      {"+30", 30000},   {"1.", 1000},    {".5e1", 5000},  {"4.8E+2", 480000},
      {"0.0010e3", 1000}, {"100.0004", 100000},
  };
  for (const Case& c : cases) {
    auto result = parse_pattern_hz(c.text);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(*result, c.millihertz) << c.text;
  }
}

TEST(PatternHzTest, Refused) {
  // `nan` needs its own care, since it compares false with both limits and would slip through a
  // check for below 1 or above 480. `0x10` would be an in-range 16 if hexadecimal were read, and
  // `1e400` and `1e-400` lie outside what a double can hold.
  for (std::string text : {"0.999", "480.5", "0", "-60", "nan", "NaN", "inf", "-inf", "infinity", "", ".", "e2",
                           "1e", "60hz", "0x10", "1e400", "1e-400", "6 0"}) {
    auto result = parse_pattern_hz(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), "`" + text + "` is not a rate from 1 to 480 (pictures a second)");
  }
}

TEST(EvenPixelsTest, AcceptedAndRefused) {
  EXPECT_EQ(parse_even_pixels("1920", 640, 7680), 1920u);
  EXPECT_EQ(parse_even_pixels(" +1920 ", 640, 7680), 1920u);
  EXPECT_EQ(parse_even_pixels("640", 640, 7680), 640u);
  EXPECT_EQ(parse_even_pixels("7680", 640, 7680), 7680u);
  EXPECT_EQ(parse_even_pixels("4320", 480, 4320), 4320u);
  struct Case {
    std::string text;
    std::uint32_t min;
    std::uint32_t max;
  };
  // 1919 is in range but odd, while 638, 7682 and 4322 are even and just past a limit. 4294967296
  // is 2^32, one more than the 32-bit result can hold.
  const Case refused[] = {
      {"1919", 640, 7680}, {"638", 640, 7680}, {"7682", 640, 7680}, {"4322", 480, 4320},
      {"", 640, 7680},     {"-1920", 640, 7680}, {"19 20", 640, 7680}, {"4294967296", 640, 7680},
  };
  for (const Case& c : refused) {
    auto result = parse_even_pixels(c.text, c.min, c.max);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().text(),
              "`" + c.text + "` is not an even number of pixels from " + std::to_string(c.min) + " to " +
                  std::to_string(c.max));
  }
  // Spells the message out in full, so the wording is also checked without being assembled from
  // the limits.
  EXPECT_EQ(parse_even_pixels("7682", 640, 7680).error().text(),
            "`7682` is not an even number of pixels from 640 to 7680");
}

TEST(SizeMmTest, AcceptedAndRefused) {
  EXPECT_EQ(parse_size_mm("300x200"), (PhysicalSize{300, 200}));
  EXPECT_EQ(parse_size_mm("1x4095"), (PhysicalSize{1, 4095}));
  EXPECT_EQ(parse_size_mm("+300x+200"), (PhysicalSize{300, 200}));
  // 65837 is 65536 + 301, so narrowing to 16 bits before the range check would turn it into an
  // acceptable 301. The separator is a lower-case `x`, and white space is refused at either end.
  for (std::string text : {"300X200", "300x", "x200", "0x200", "300x0", "4096x200", "300x4096", " 300x200",
                           "300x200 ", "300x200x1", "65837x200", "300", ""}) {
    auto result = parse_size_mm(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), "`" + text + "` is not <width>x<height> in millimetres, each 1 to 4095");
  }
}

// Spaces and hyphens are dropped wherever they stand, and the six digits that remain are returned.
// A tab is not such a separator, so `123<tab>456` is refused.
TEST(PairingCodeArgTest, AcceptedAndRefused) {
  EXPECT_EQ(parse_pairing_code_arg("123456"), "123456");
  EXPECT_EQ(parse_pairing_code_arg("123 456"), "123456");
  EXPECT_EQ(parse_pairing_code_arg("12-34-56"), "123456");
  EXPECT_EQ(parse_pairing_code_arg(" 1 2 3-4 5 6 "), "123456");
  for (std::string text : {"12345", "1234567", "123a56", "", "   ", "123\t456"}) {
    auto result = parse_pairing_code_arg(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), "`" + text + "` is not a 6-digit pairing code");
  }
}

TEST(UsbSerialArgTest, TrimmedOrRefusedWithTheReason) {
  EXPECT_EQ(parse_usb_serial_arg("  R58M12ABCDE "), "R58M12ABCDE");
  EXPECT_EQ(parse_usb_serial_arg("").error().text(), "``: a USB serial number cannot be empty");
  // The outer spaces are trimmed before the check, so the space between the letters causes the
  // refusal, yet the message quotes the argument as passed.
  EXPECT_EQ(parse_usb_serial_arg(" a b ").error().text(),
            "` a b `: a USB serial number is printable ASCII without spaces (as `adb devices` lists it)");
  EXPECT_EQ(parse_usb_serial_arg(std::string(127, 'x')).error().text(),
            "`" + std::string(127, 'x') + "`: a USB serial number has at most 126 characters");
}

TEST(FecArgTest, AcceptedAndRefused) {
  EXPECT_EQ(parse_fec_arg("off"), FecMode::off());
  EXPECT_EQ(parse_fec_arg("auto"), FecMode::adaptive());
  EXPECT_EQ(parse_fec_arg("2"), FecMode::fixed(2));
  EXPECT_EQ(parse_fec_arg("63"), FecMode::fixed(63));
  EXPECT_EQ(parse_fec_arg("+8"), FecMode::fixed(8));
  // 1 and 64 sit just outside the group sizes, and 65538 would become a valid 2 if cut to 16 bits.
  // Unlike the monitor keyword, `auto` and `off` must be lower case.
  for (std::string text : {"1", "64", "Auto", "OFF", " 5", "5 ", "", "+", "-", "-5", "65538"}) {
    auto result = parse_fec_arg(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), "`" + text + "` is not auto, off or a group size from 2 to 63");
  }
}

TEST(IntegerParseTest, StandardTexts) {
  constexpr const char* kEmpty = "cannot parse integer from empty string";
  constexpr const char* kDigit = "invalid digit found in string";
  constexpr const char* kLarge = "number too large to fit in target type";
  constexpr const char* kSmall = "number too small to fit in target type";
  EXPECT_EQ(parse_index("0"), 0u);
  EXPECT_EQ(parse_index("+12"), 12u);
  EXPECT_EQ(parse_index("18446744073709551615"), 18446744073709551615ull);
  struct Case {
    const char* text;
    const char* error;
  };
  // Case is named in each element because a range-for over bare nested braces could not deduce the
  // element type. A lone sign counts as a bad digit, not as empty, and so does the minus in `-1`,
  // because an index is unsigned.
  for (const Case& c : {Case{"", kEmpty}, Case{"+", kDigit}, Case{"-", kDigit}, Case{"-1", kDigit},
                        Case{" 1", kDigit}, Case{"1a", kDigit}, Case{"18446744073709551616", kLarge}}) {
    auto result = parse_index(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().text(), c.error) << c.text;
  }
  EXPECT_EQ(parse_signed_integer("-5"), -5);
  EXPECT_EQ(parse_signed_integer("+5"), 5);
  // The lowest value has no positive counterpart in 64 bits, so a parser that read
  // 9223372036854775808 first and negated it afterwards would overflow.
  EXPECT_EQ(parse_signed_integer("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed_integer("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_signed_integer("9223372036854775808").error().text(), kLarge);
  EXPECT_EQ(parse_signed_integer("-9223372036854775809").error().text(), kSmall);
  EXPECT_EQ(parse_signed_integer("+-5").error().text(), kDigit);
  EXPECT_EQ(parse_signed_integer("-").error().text(), kDigit);
  EXPECT_EQ(parse_signed_integer("").error().text(), kEmpty);
}

}  // namespace
}  // namespace lumaro::cli
