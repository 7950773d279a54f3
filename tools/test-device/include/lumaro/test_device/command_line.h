// The command line of lumaro-test-device: ping, pair and stream with their options, parsed into
// one value per command. parse_command_line takes the arguments after the program's name; an
// error's text says what was wrong (the program prints it with the usage and exits 2).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lumaro/base/error.h"
#include "lumaro/protocol/session_messages.h"
#include "lumaro/test_device/wire_peer.h"

namespace lumaro::test_device {

extern const std::string_view TEST_DEVICE_USAGE;
inline constexpr std::string_view DEFAULT_IDENTITY_FILE = "test-device-identity.bin";
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Test Device";

struct HostAddress {
  std::string host;
  std::uint16_t port = 0;
  WireKind kind = WireKind::Tcp;
  bool operator==(const HostAddress&) const = default;
};

struct IdentityOptions {
  std::filesystem::path file{DEFAULT_IDENTITY_FILE};
  std::string name{DEFAULT_DEVICE_NAME};  // for a file made now
  bool operator==(const IdentityOptions&) const = default;
};

struct HelpCommand {
  bool operator==(const HelpCommand&) const = default;
};

struct PingCommand {
  HostAddress host;
  bool operator==(const PingCommand&) const = default;
};

struct PairCommand {
  HostAddress host;
  IdentityOptions identity;
  std::string code;  // six digits
  bool operator==(const PairCommand&) const = default;
};

// A point of the picture in the wire's scaled coordinates (0..65535 across).
struct ScaledPoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const ScaledPoint&) const = default;
};

struct StreamCommand {
  HostAddress host;
  IdentityOptions identity;
  std::uint32_t milliseconds = 5000;
  std::optional<std::uint64_t> frames;  // stop after this many decoded pictures
  std::uint16_t panel_width = 1920;
  std::uint16_t panel_height = 1080;
  std::uint32_t refresh_mhz = 60000;
  std::optional<protocol::VideoCodec> codec;  // nothing: any the decoder has
  std::optional<std::filesystem::path> png_dir;
  std::uint32_t png_every = 30;
  std::optional<std::filesystem::path> raw_file;
  std::optional<ScaledPoint> tap;                        // a touch down and up, once input is on
  std::optional<std::array<ScaledPoint, 2>> pen_stroke;  // a pen stroke from one to the other
  bool operator==(const StreamCommand&) const = default;
};

using Command = std::variant<HelpCommand, PingCommand, PairCommand, StreamCommand>;

std::expected<Command, base::TextError> parse_command_line(std::span<const std::string_view> args);

// "h264", "hevc", "av1".
std::string_view codec_text(protocol::VideoCodec codec);

}  // namespace lumaro::test_device
