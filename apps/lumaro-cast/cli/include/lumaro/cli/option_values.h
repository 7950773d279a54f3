// The typed values of the host's command line: the named value sets, MonitorChoice, the
// physical size, and the parsers that turn the text of one argument into a value or refuse it
// with a message. Every parser is a pure function of its text (safe on any thread); a refusal
// is a base::TextError whose text starts with the argument, as passed, between backquotes.
// The parsers expect valid UTF-8: the argument-list parser refuses other text before them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/cli/socket_address.h"
#include "lumaro/protocol/session_messages.h"
#include "lumaro/transport/parity.h"

namespace lumaro::cli {

// The video sender's parity setting: Off, Auto (adaptive) or a fixed group of 2..63.
using FecMode = transport::ParityMode;

enum class OnOff : std::uint8_t { On, Off };
enum class InputMode : std::uint8_t { On, Off, Log };
enum class OrientationChoice : std::uint8_t { Landscape, Portrait, Ask };
enum class SourceKind : std::uint8_t { Monitor, TestPattern };
enum class CodecChoice : std::uint8_t { Auto, H264, Hevc, Av1 };
enum class VirtualDriverChoice : std::uint8_t { Ours, Vdd, Auto };

constexpr bool is_on(OnOff v) { return v == OnOff::On; }

// One value of a named set: its command-line name, the help text beside it, and an alias that
// is accepted like the name but never listed ("" for none).
template <class T>
struct NamedValue {
  T value;
  std::string_view name;
  std::string_view help;
  std::string_view alias = {};
};

template <class T>
struct ValueSet;

template <>
struct ValueSet<OnOff> {
  static constexpr std::array<NamedValue<OnOff>, 2> values{{
      {OnOff::On, "on", "Enabled"},
      {OnOff::Off, "off", "Disabled"},
  }};
};

template <>
struct ValueSet<InputMode> {
  static constexpr std::array<NamedValue<InputMode>, 3> values{{
      {InputMode::On, "on", "Inject it into the streamed monitor"},
      {InputMode::Off, "off", "Ignore it"},
      {InputMode::Log, "log", "Log it instead of injecting it"},
  }};
};

template <>
struct ValueSet<OrientationChoice> {
  static constexpr std::array<NamedValue<OrientationChoice>, 3> values{{
      {OrientationChoice::Landscape, "landscape", "Every device in landscape"},
      {OrientationChoice::Portrait, "portrait", "Every device in portrait"},
      {OrientationChoice::Ask, "ask", "Ask on the terminal, once per device"},
  }};
};

template <>
struct ValueSet<SourceKind> {
  static constexpr std::array<NamedValue<SourceKind>, 2> values{{
      {SourceKind::Monitor, "monitor", "The monitor `--monitor` names: mirrored, or a virtual one"},
      {SourceKind::TestPattern, "test-pattern", "The generated test pattern of `host_core::test_pattern`"},
  }};
};

template <>
struct ValueSet<CodecChoice> {
  static constexpr std::array<NamedValue<CodecChoice>, 4> values{{
      {CodecChoice::Auto, "auto", "The best codec both sides support (AV1, then HEVC, then H.264)"},
      {CodecChoice::H264, "h264", "H.264 / AVC only"},
      {CodecChoice::Hevc, "hevc", "H.265 / HEVC only", "h265"},
      {CodecChoice::Av1, "av1", "AV1 only"},
  }};
};

template <>
struct ValueSet<VirtualDriverChoice> {
  static constexpr std::array<NamedValue<VirtualDriverChoice>, 3> values{{
      {VirtualDriverChoice::Ours, "ours", "The Lumaro driver (drivers/windows-idd)"},
      {VirtualDriverChoice::Vdd, "vdd",
       "The open-source Virtual Display Driver (VDD), if installed (docs/vdd-evaluation.md): its one monitor, in a "
       "mode from its own list, attached to the desktop for a session"},
      {VirtualDriverChoice::Auto, "auto", "Ours when it is installed, otherwise VDD when it is installed"},
  }};
};

template <class T>
concept NamedValueType = requires { ValueSet<T>::values; };

// Every value of the set, in its declared order.
template <NamedValueType T>
constexpr std::span<const NamedValue<T>> all_values() {
  return ValueSet<T>::values;
}

// Exact, case-sensitive match against every name and alias.
template <NamedValueType T>
constexpr std::optional<T> parse_named(std::string_view text) {
  for (const NamedValue<T>& v : ValueSet<T>::values) {
    if (text == v.name || (!v.alias.empty() && text == v.alias)) return v.value;
  }
  return std::nullopt;
}

template <NamedValueType T>
constexpr std::string_view value_name(T value) {
  for (const NamedValue<T>& v : ValueSet<T>::values) {
    if (v.value == value) return v.name;
  }
  return {};
}

template <NamedValueType T>
constexpr std::string_view value_help(T value) {
  for (const NamedValue<T>& v : ValueSet<T>::values) {
    if (v.value == value) return v.help;
  }
  return {};
}

// The wire codecs a choice allows, best first.
std::vector<protocol::VideoCodec> codecs(CodecChoice choice);

// What serve streams: a monitor by index (as list-monitors prints it) or a virtual monitor.
struct MonitorChoice {
  enum class Kind : std::uint8_t { Index, Virtual };

  Kind kind = Kind::Index;
  std::size_t index = 0;  // Index only

  static constexpr MonitorChoice of_index(std::size_t n) { return {Kind::Index, n}; }
  static constexpr MonitorChoice virtual_monitor() { return {Kind::Virtual, 0}; }
  constexpr bool is_virtual() const { return kind == Kind::Virtual; }

  // "virtual" or the decimal index.
  std::string to_string() const;

  bool operator==(const MonitorChoice&) const = default;
};

// A panel's physical size in millimetres, each side 1..4095.
using protocol::PhysicalSize;

inline constexpr std::uint16_t MAX_SIZE_MM = protocol::MAX_PHYSICAL_SIZE_MM;

// --- The standard integer parse ------------------------------------------------------------
// ASCII digits after an optional "+" (or "-" when signed). Failures: "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type".

std::expected<std::uint64_t, base::TextError> parse_unsigned_integer(std::string_view text, std::uint64_t max);
std::expected<std::int64_t, base::TextError> parse_signed_integer(std::string_view text);
// An unsigned machine-word index, as passed (no trimming).
std::expected<std::size_t, base::TextError> parse_index(std::string_view text);

// --- Value parsers -------------------------------------------------------------------------

// Trimmed: "virtual" in any ASCII case, or a decimal index.
std::expected<MonitorChoice, base::TextError> parse_monitor_choice(std::string_view text);
// Trimmed: "off" in any ASCII case gives none, otherwise a socket address.
std::expected<std::optional<SocketAddress>, base::TextError> parse_listen_or_off(std::string_view text);
// As passed: a socket address; "invalid socket address syntax" otherwise.
std::expected<SocketAddress, base::TextError> parse_socket_address(std::string_view text);
// Trimmed: a rate from 1 to 480 pictures a second, decimals allowed, in millihertz.
std::expected<std::uint32_t, base::TextError> parse_pattern_hz(std::string_view text);
// Trimmed: an even decimal from `min` to `max`.
std::expected<std::uint32_t, base::TextError> parse_even_pixels(std::string_view text, std::uint32_t min,
                                                                std::uint32_t max);
// As passed: <width>x<height>, each a decimal from 1 to 4095.
std::expected<PhysicalSize, base::TextError> parse_size_mm(std::string_view text);
// A pairing code (spaces and hyphens skipped), given as its six digits.
std::expected<std::string, base::TextError> parse_pairing_code_arg(std::string_view text);
// A USB serial as the serial check accepts it, trimmed.
std::expected<std::string, base::TextError> parse_usb_serial_arg(std::string_view text);
// As passed, exact case: "off", "auto" or a group size from 2 to 63.
std::expected<FecMode, base::TextError> parse_fec_arg(std::string_view text);

}  // namespace lumaro::cli
