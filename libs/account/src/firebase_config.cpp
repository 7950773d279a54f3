/*
 * Reads the emulator ports from an environment variable: unset means no emulator, empty means the
 * default EmulatorPorts, and otherwise two ports are expected, as in "9099,5001".
 */
#include "lumaro/account/firebase_config.h"

#include <charconv>
#include <cstdlib>

namespace lumaro::account {
namespace {

std::optional<std::uint16_t> read_port(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number from 1 to 65535, so "80x", "0" and "65536" are refused.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<EmulatorPorts> parse_emulator_ports(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  if (value->empty()) return EmulatorPorts{};
  auto comma = value->find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto auth = read_port(value->substr(0, comma));
  // A second comma stays in this part, so "1,2,3" fails here.
  auto functions = read_port(value->substr(comma + 1));
  // A malformed value gives the same result as an unset one.
  if (!auth || !functions) return std::nullopt;
  return EmulatorPorts{*auth, *functions};
}

std::optional<EmulatorPorts> emulator_ports_from_env() {
  const char* value = std::getenv(std::string(kEmulatorVariable).c_str());
  if (value == nullptr) return std::nullopt;
  return parse_emulator_ports(std::string_view(value));
}

}  // namespace lumaro::account
