/*
 * Turns the text of one command-line value into a typed value, or into a `base::TextError` that
 * says why it was refused. Integers are read in two ways with the same overflow test: `decimal`
 * gives an empty optional, so its callers word one refusal for every cause, while
 * `parse_unsigned_integer` names the cause, and the signed and index parsers build on it. The
 * monitor, listen-or-off, rate and pixel parsers trim white space first but quote the untrimmed
 * text when they refuse. Pairing codes, USB serials, addresses and parity modes are handed to
 * their own types' checks.
 */
#include "lumaro/cli/option_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lumaro/transport/keys.h"
#include "lumaro/usb_host/usb_serial.h"

namespace lumaro::cli {

namespace {

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
// `parse_signed_integer` compares an error's message with this text to recognise overflow, so the
// wording also works as a signal between the two functions.
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Both ends are accepted. The refusal in `parse_pattern_hz` spells out 1 and 480 itself, so a
// change here needs the same change there.
constexpr double kLowestPatternHz = 1.0;
constexpr double kHighestPatternHz = 480.0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes outside A to Z pass through unchanged, so the result does not depend on the locale and
// UTF-8 sequences stay intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

base::TextError text_error(std::string_view text) { return base::TextError{std::string(text)}; }

// A decimal: an optional "+" and one or more ASCII digits, at most `max`.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Reached for a lone "+" as well as for empty text, since the sign is already gone.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `value * 10 + digit` can neither wrap nor pass `max`. With max
    // 255 and value 25, a 5 gives (255 - 5) / 10 = 25 and passes, while a 6 gives 24 and is
    // refused. The `digit > max` test comes first to keep `max - digit` from wrapping below zero.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The usual floating-point text form: sign, digits with an optional point and fraction (at
// least one digit), optional exponent. The words for infinity and not-a-number are not numbers
// here: they could never lie in a bounded range.
bool is_plain_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "+" do
  // not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over, such as a unit or a second point, makes the whole text invalid.
  return i == text.size();
}

}  // namespace

std::vector<protocol::VideoCodec> codecs(CodecChoice choice) {
  using protocol::VideoCodec;
  switch (choice) {
    case CodecChoice::Auto:
      // The order of this list is part of the result: av1, then hevc, then h264. A named codec
      // gives a list of one.
      return {VideoCodec::av1, VideoCodec::hevc, VideoCodec::h264};
    case CodecChoice::H264:
      return {VideoCodec::h264};
    case CodecChoice::Hevc:
      return {VideoCodec::hevc};
    case CodecChoice::Av1:
      return {VideoCodec::av1};
  }
  // Reached when `choice` holds none of the four values above; the caller then gets an empty list.
  return {};
}

// Both forms written here can be read back by `parse_monitor_choice`.
std::string MonitorChoice::to_string() const {
  return is_virtual() ? std::string("virtual") : fmt::format("{}", index);
}

// The first problem met from the left decides the message. With the full 64-bit range as `max`,
// "99999999999999999999x" is reported as too large, because the twentieth 9 overflows before the
// "x" is seen. A minus sign is just an invalid digit here.
std::expected<std::uint64_t, base::TextError> parse_unsigned_integer(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(text_error(kEmptyInteger));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(text_error(kInvalidDigit));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(text_error(kInvalidDigit));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::unexpected(text_error(kTooLarge));
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::int64_t, base::TextError> parse_signed_integer(std::string_view text) {
  if (text.empty()) return std::unexpected(text_error(kEmptyInteger));
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || negative) digits.remove_prefix(1);
  // The unsigned parser accepts a "+" of its own, so without this test "-+5" and "++5" would pass
  // as numbers. A lone sign is caught here too; otherwise it would be reported as an empty string.
  if (digits.empty() || digits.front() == '+') return std::unexpected(text_error(kInvalidDigit));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further than the positive: 9223372036854775808 is allowed after
  // a minus, 9223372036854775807 without one.
  auto magnitude = parse_unsigned_integer(digits, negative ? kMax + 1 : kMax);
  if (!magnitude) {
    // The magnitude was too large, but behind a minus that means the number lies below the
    // minimum.
    if (magnitude.error().message == kTooLarge && negative) return std::unexpected(text_error(kTooSmall));
    return std::unexpected(magnitude.error());
  }
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // This magnitude has no positive `int64_t` counterpart, so converting and then negating it would
  // overflow.
  if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

std::expected<std::size_t, base::TextError> parse_index(std::string_view text) {
  // With the limit set to the range of `std::size_t`, the cast below cannot lose bits.
  auto value = parse_unsigned_integer(text, std::numeric_limits<std::size_t>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<std::size_t>(*value);
}

std::expected<MonitorChoice, base::TextError> parse_monitor_choice(std::string_view text) {
  const std::string_view trimmed = usb_host::trim_white_space(text);
  if (equal_ignoring_ascii_case(trimmed, "virtual")) return MonitorChoice::virtual_monitor();
  if (auto n = decimal(trimmed, std::numeric_limits<std::size_t>::max())) {
    return MonitorChoice::of_index(static_cast<std::size_t>(*n));
  }
  return std::unexpected(
      base::TextError{fmt::format("`{}` is neither a monitor index (0, 1, ...) nor `virtual`", text)});
}

// The result has two layers: the outer one tells whether the text was usable, and an empty
// optional inside it means "off". The address parser's own error is replaced by one that also
// mentions `off`.
std::expected<std::optional<SocketAddress>, base::TextError> parse_listen_or_off(std::string_view text) {
  const std::string_view trimmed = usb_host::trim_white_space(text);
  if (equal_ignoring_ascii_case(trimmed, "off")) return std::optional<SocketAddress>{};
  auto address = SocketAddress::parse(trimmed);
  if (!address) {
    return std::unexpected(base::TextError{
        fmt::format("`{}` is neither `off` nor an address:port such as 127.0.0.1:47801", text)});
  }
  return std::optional<SocketAddress>{*address};
}

// Passes the text on untrimmed, unlike `parse_listen_or_off`, so a leading space is refused.
std::expected<SocketAddress, base::TextError> parse_socket_address(std::string_view text) {
  return SocketAddress::parse(text);
}

// Returns thousandths of a hertz as a whole number: "59.94" becomes 59940.
std::expected<std::uint32_t, base::TextError> parse_pattern_hz(std::string_view text) {
  const auto refuse = [&] {
    return std::unexpected(
        base::TextError{fmt::format("`{}` is not a rate from 1 to 480 (pictures a second)", text)});
  };
  std::string_view trimmed = usb_host::trim_white_space(text);
  // The shape is checked first because `from_chars` would also take "inf" and "nan". Passing it
  // also proves the text is not empty, which `front()` below relies on.
  if (!is_plain_float(trimmed)) return refuse();
  if (trimmed.front() == '+') trimmed.remove_prefix(1);  // from_chars takes no "+"
  double hz = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), hz);
  // Out of range: the value is too large or too small for a double, so outside 1..480 too.
  if (ec != std::errc{} || end != trimmed.data() + trimmed.size()) return refuse();
  // The range is tested before rounding, so 0.9999 is refused although it would round to 1000.
  // What passes gives 1000 to 480000, which fits the return type.
  if (!(hz >= kLowestPatternHz && hz <= kHighestPatternHz)) return refuse();
  // Rounds instead of truncating, since a decimal fraction held in binary can land just below the
  // intended whole number.
  return static_cast<std::uint32_t>(std::round(hz * 1000.0));
}

// `min` and `max` are both allowed values. Zero counts as even, so it is `min` that keeps it out.
std::expected<std::uint32_t, base::TextError> parse_even_pixels(std::string_view text, std::uint32_t min,
                                                                std::uint32_t max) {
  auto value = decimal(usb_host::trim_white_space(text), std::numeric_limits<std::uint32_t>::max());
  if (!value || *value % 2 != 0 || *value < min || *value > max) {
    return std::unexpected(
        base::TextError{fmt::format("`{}` is not an even number of pixels from {} to {}", text, min, max)});
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<PhysicalSize, base::TextError> parse_size_mm(std::string_view text) {
  const auto refuse = [&] {
    return std::unexpected(
        base::TextError{fmt::format("`{}` is not <width>x<height> in millimetres, each 1 to 4095", text)});
  };
  // Splits at the first lower-case "x". In "300x200x1" the second part is "200x1", which is not a
  // decimal, so the whole text is refused; so is "300X200". Spaces are not trimmed.
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return refuse();
  auto side = [](std::string_view part) -> std::optional<std::uint16_t> {
    // Reading with the 16-bit limit makes the cast below lossless. `MAX_SIZE_MM` then sets the
    // real bound, while the refusal text carries 4095 as a literal, so the two must agree.
    auto value = decimal(part, std::numeric_limits<std::uint16_t>::max());
    if (!value || *value < 1 || *value > MAX_SIZE_MM) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
  };
  auto width = side(text.substr(0, x));
  auto height = side(text.substr(x + 1));
  if (!width || !height) return refuse();
  return PhysicalSize{*width, *height};
}

std::expected<std::string, base::TextError> parse_pairing_code_arg(std::string_view text) {
  auto code = transport::PairingCode::parse(text);
  if (!code) return std::unexpected(base::TextError{fmt::format("`{}` is not a 6-digit pairing code", text)});
  // Returns the parsed code's own form, not the argument as typed: "123 456" comes back as
  // "123456".
  return std::string(code->as_str());
}

std::expected<std::string, base::TextError> parse_usb_serial_arg(std::string_view text) {
  auto serial = usb_host::check_usb_serial(text);
  // The serial check supplies the reason, and the quoted argument is put in front of it.
  if (!serial) return std::unexpected(base::TextError{fmt::format("`{}`: {}", text, serial.error())});
  return std::move(*serial);
}

std::expected<FecMode, base::TextError> parse_fec_arg(std::string_view text) {
  // The parity parse already words its refusal the way the command line shows it.
  return FecMode::parse(text);
}

}  // namespace lumaro::cli
