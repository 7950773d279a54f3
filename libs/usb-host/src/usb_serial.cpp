#include "lumaro/usb_host/usb_serial.h"

#include <fmt/format.h>

#include "lumaro/base/utf8.h"

namespace lumaro::usb_host {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string UsbSerialError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "a USB serial number cannot be empty";
    case Kind::TooLong:
      return fmt::format("a USB serial number has at most {} characters", MAX_USB_SERIAL_LEN);
    case Kind::NotPrintable:
      return "a USB serial number is printable ASCII without spaces (as `adb devices` lists it)";
  }
  return "a USB serial number is not valid";
}

std::string_view trim_white_space(std::string_view text) { return base::trim_white_space(text); }

std::expected<std::string, UsbSerialError> check_usb_serial(std::string_view text) {
  const std::string_view serial = trim_white_space(text);
  if (serial.empty()) return std::unexpected(UsbSerialError{UsbSerialError::Kind::Empty});
  if (serial.size() > MAX_USB_SERIAL_LEN) return std::unexpected(UsbSerialError{UsbSerialError::Kind::TooLong});
  for (char c : serial) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return std::unexpected(UsbSerialError{UsbSerialError::Kind::NotPrintable});
  }
  return std::string(serial);
}

bool serial_matches(std::string_view a, std::string_view b) {
  if (equal_ignoring_ascii_case(a, b)) return true;
  const std::size_t slash_a = a.rfind('\\');
  const std::size_t slash_b = b.rfind('\\');
  if (slash_a == std::string_view::npos || slash_b == std::string_view::npos) return false;
  const std::string_view tail_a = a.substr(slash_a + 1);
  const std::string_view tail_b = b.substr(slash_b + 1);
  return !tail_a.empty() && equal_ignoring_ascii_case(tail_a, tail_b);
}

}  // namespace lumaro::usb_host
