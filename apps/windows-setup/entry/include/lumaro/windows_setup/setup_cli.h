// The command line of `lumaro-setup`: its command tree, help pages and version, and the parsed
// command. Parsing is pure; it never prints. A parse that does not yield a command yields the
// text to print, its stream and the exit code (0 for help and version, 2 for argument errors).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumaro/windows_setup/setup_result.h"

namespace lumaro::windows_setup {

inline constexpr std::string_view setup_program_name = "lumaro-setup";
inline constexpr std::string_view setup_version = "0.1.2";

enum class StepKind : std::uint8_t { Install, Uninstall, Stop, BindUsb, UnbindUsb, Plan, Status };

// The subcommand's own name: "install", "bind-usb", ...
std::string_view step_name(StepKind step);

struct StepCommand {
  StepKind step = StepKind::Status;
  std::optional<std::string> app_dir;
  bool dry_run = false;      // --dry-run (the five changing steps only)
  std::string instance;      // --instance (bind-usb, unbind-usb)
};

using UsageProps = std::vector<std::pair<std::string, std::string>>;

struct UsageCommand {
  std::string event;
  UsageProps props;  // in the order given
  std::optional<std::string> app_dir;  // accepted, not used
  bool dry_run = false;
};

struct VerifyCatalogCommand {
  std::string catalog;
};

// What a parse shows instead of a command.
struct CliExit {
  int code = 2;
  bool to_stdout = false;
  std::string text;  // ends with a line end
};

using ParsedCli = std::variant<StepCommand, UsageCommand, VerifyCatalogCommand, CliExit>;

// Parses the arguments after the program name.
ParsedCli parse_setup_cli(std::span<const std::string> arguments);

// key=value split at the first "="; the key must not be empty.
SetupResult<std::pair<std::string, std::string>> parse_prop(std::string_view value);

}  // namespace lumaro::windows_setup
