// USB serial numbers: whether a text is one (check_usb_serial) and whether two serials or two
// device instance ids name the same device (serial_matches). Pure functions of their arguments,
// safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lumaro::usb_host {

// The longest serial accepted, in bytes.
inline constexpr std::size_t MAX_USB_SERIAL_LEN = 126;

struct UsbSerialError {
  enum class Kind : std::uint8_t { Empty, TooLong, NotPrintable };

  Kind kind = Kind::Empty;

  std::string text() const;
  bool operator==(const UsbSerialError&) const = default;
};

// `text` without the Unicode White_Space characters at both ends. Bytes that are not valid
// UTF-8 count as other characters and are kept.
std::string_view trim_white_space(std::string_view text);

// The trimmed text when it holds 1 to 126 bytes, each from 0x21 to 0x7E.
std::expected<std::string, UsbSerialError> check_usb_serial(std::string_view text);

// Equal regardless of ASCII case (other bytes compare as they are).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Equal regardless of ASCII case; or, when both hold a backslash, equal non-empty tails after the
// last backslash regardless of ASCII case. A bare serial never matches an instance id.
bool serial_matches(std::string_view a, std::string_view b);

}  // namespace lumaro::usb_host
