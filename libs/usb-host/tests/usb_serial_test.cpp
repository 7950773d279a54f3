#include "lumaro/usb_host/usb_serial.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro::usb_host {
namespace {

constexpr const char* kEmpty = "a USB serial number cannot be empty";
constexpr const char* kTooLong = "a USB serial number has at most 126 characters";
constexpr const char* kNotPrintable =
    "a USB serial number is printable ASCII without spaces (as `adb devices` lists it)";

TEST(UsbSerialTest, AcceptedSerialsAreTrimmed) {
  struct Case {
    std::string input;
    std::string serial;
  };
  const Case cases[] = {
      {"R58M12ABCDE", "R58M12ABCDE"},
      {"  emulator-5554\t", "emulator-5554"},
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},  // U+00A0 and U+3000 are white space too
      {"!~", "!~"},
      {std::string(126, 'a'), std::string(126, 'a')},
      {" " + std::string(126, 'z') + " ", std::string(126, 'z')},
  };
  for (const Case& c : cases) {
    auto result = check_usb_serial(c.input);
    ASSERT_TRUE(result.has_value()) << c.input;
    EXPECT_EQ(*result, c.serial);
  }
}

TEST(UsbSerialTest, RefusedSerialsNameTheirReason) {
  struct Case {
    std::string input;
    UsbSerialError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"", UsbSerialError::Kind::Empty, kEmpty},
      {"   \t\n", UsbSerialError::Kind::Empty, kEmpty},
      {std::string(127, 'a'), UsbSerialError::Kind::TooLong, kTooLong},
      // Length is checked before the characters.
      {std::string(127, '\x01'), UsbSerialError::Kind::TooLong, kTooLong},
      {"abc def", UsbSerialError::Kind::NotPrintable, kNotPrintable},
      {"abc\x7F", UsbSerialError::Kind::NotPrintable, kNotPrintable},
      {"caf\xC3\xA9", UsbSerialError::Kind::NotPrintable, kNotPrintable},
      {"ab\xFF", UsbSerialError::Kind::NotPrintable, kNotPrintable},
      {std::string("a\0b", 3), UsbSerialError::Kind::NotPrintable, kNotPrintable},
  };
  for (const Case& c : cases) {
    auto result = check_usb_serial(c.input);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().kind, c.kind) << c.input;
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(UsbSerialTest, TrimKeepsInvalidBytesAndInnerSpace) {
  EXPECT_EQ(trim_white_space(" \xFF a \xFF "), "\xFF a \xFF");
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8"), "");  // U+2028 alone
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(UsbSerialTest, SerialMatches) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {"R58M12ABCDE", "R58M12ABCDE", true},
      {"r58m12abcde", "R58M12ABCDE", true},
      {"R58M12ABCDE", "R58M12ABCDF", false},
      {"ABC", "ABCD", false},
      // A bare serial never matches an instance id that ends with it.
      {"R58M12ABCDE", "USB\\VID_04E8&PID_6860\\R58M12ABCDE", false},
      {"USB\\VID_04E8&PID_6860\\R58M12ABCDE", "R58M12ABCDE", false},
      // Instance ids match by their last parts.
      {"USB\\VID_04E8&PID_6860\\R58M12ABCDE", "USB\\VID_18D1&PID_2D01\\r58m12abcde", true},
      {"USB\\VID_04E8&PID_6860\\ABC", "USB\\VID_04E8&PID_6860\\ABD", false},
      // Empty tails never match, even when the ids differ only before them.
      {"USB\\A\\", "USB\\B\\", false},
      {"USB\\A\\", "USB\\A\\", true},  // the same text
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serial_matches(c.a, c.b), c.match) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace lumaro::usb_host
