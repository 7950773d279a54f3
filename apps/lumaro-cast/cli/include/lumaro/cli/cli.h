// The host's command line: the records a parse produces (Cli and its argument records), the
// command tree of lumaro-cast, and validate_cli, which parses an argument list into a Cli and
// applies the checks that tie serve's options together.
//
// validate_cli keeps no state between calls and may run on several threads at once; the only
// state behind it is each option's default text, computed once per process under a once-only
// guard. Every failure, and every help or version request, is a ParseError; no partial Cli
// comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lumaro/cli/arg_parser.h"
#include "lumaro/cli/option_values.h"
#include "lumaro/cli/socket_address.h"

namespace lumaro::cli {

inline constexpr std::string_view PROGRAM_NAME = "lumaro-cast";
inline constexpr std::string_view PROGRAM_VERSION = "0.1.2";

struct KeysArgs {
  std::optional<std::filesystem::path> keys_file;  // none: the runner's default keyring file
  bool operator==(const KeysArgs&) const = default;
};

struct ServeArgs {
  SocketAddress listen;                     // control listener (TCP)
  std::optional<SocketAddress> mux_listen;  // stream-transport listener (TCP); none = off
  OnOff discovery = OnOff::On;
  OnOff usb = OnOff::On;
  std::vector<std::string> usb_devices;     // in the order given; empty = every Android device
  InputMode input = InputMode::On;
  MonitorChoice monitor;
  VirtualDriverChoice virtual_driver = VirtualDriverChoice::Ours;
  SourceKind source = SourceKind::Monitor;
  std::optional<std::uint32_t> pattern_hz;  // millihertz
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t min_bitrate_kbps = 0;
  std::uint32_t max_fps = 0;
  OnOff device_governor = OnOff::On;
  std::uint32_t max_devices = 0;            // devices streaming at once
  FecMode fec;
  CodecChoice codec = CodecChoice::Auto;
  std::filesystem::path metrics_dir;        // folder of the session reports
  std::optional<std::string> pairing_code;  // six ASCII digits
  OnOff usb_confirm = OnOff::Off;
  OrientationChoice orientation = OrientationChoice::Landscape;
  OnOff follow_rotation = OnOff::Off;
  KeysArgs keys;

  bool operator==(const ServeArgs&) const = default;
};

struct ListMonitors {
  bool operator==(const ListMonitors&) const = default;
};

struct ListEncodersArgs {
  std::size_t monitor = 0;
  bool operator==(const ListEncodersArgs&) const = default;
};

struct StatusArgs {
  VirtualDriverChoice virtual_driver = VirtualDriverChoice::Ours;
  bool operator==(const StatusArgs&) const = default;
};

struct AddDisplayArgs {
  VirtualDriverChoice virtual_driver = VirtualDriverChoice::Ours;
  std::uint32_t width = 0;       // pixels
  std::uint32_t height = 0;      // pixels
  std::uint32_t refresh_hz = 0;  // hertz
  std::optional<PhysicalSize> size_mm;
  bool operator==(const AddDisplayArgs&) const = default;
};

// virtual-display status | add
using VirtualDisplayCommand = std::variant<StatusArgs, AddDisplayArgs>;

struct PairArgs {
  SocketAddress listen;
  std::optional<SocketAddress> mux_listen;
  OnOff discovery = OnOff::On;
  std::optional<std::string> pairing_code;
  std::uint64_t timeout_s = 0;
  KeysArgs keys;
  bool operator==(const PairArgs&) const = default;
};

struct UnpairArgs {
  std::optional<std::string> device;  // a key (64 hex digits) or a fingerprint
  bool all = false;
  KeysArgs keys;
  bool operator==(const UnpairArgs&) const = default;
};

// One subcommand with its record: serve, list-monitors, list-encoders, virtual-display, pair,
// unpair, and list-paired (whose record is KeysArgs).
using HostCommand =
    std::variant<ServeArgs, ListMonitors, ListEncodersArgs, VirtualDisplayCommand, PairArgs, UnpairArgs, KeysArgs>;

struct Cli {
  HostCommand command;
  bool operator==(const Cli&) const = default;
};

// A freshly built tree of lumaro-cast's commands and options.
std::shared_ptr<const Command> build_command_tree();

// Parses `args` (the first is the program's name) into a Cli.
std::expected<Cli, ParseError> validate_cli(std::span<const std::string> args);

}  // namespace lumaro::cli
