// The six inbound firewall rules of an install folder and the netsh argument lists that add,
// delete and look them up. Rules are built purely from the install folder; the only call to
// the computer is firewall_rule_exists, through SetupSystem::run_netsh (it reads only and runs
// in dry runs too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/windows_setup/setup_system.h"

namespace lumaro::windows_setup {

enum class FirewallProtocol : std::uint8_t { Tcp, Udp };

struct FirewallRule {
  std::string name;
  std::string program;                   // absolute path of the program file
  std::optional<std::uint16_t> local_port;  // absent: any port
  FirewallProtocol protocol = FirewallProtocol::Tcp;
  std::string description;
  bool operator==(const FirewallRule&) const = default;
};

std::string_view protocol_text(FirewallProtocol protocol);  // "TCP" or "UDP"
// "TCP 47800" or "UDP any port".
std::string port_text(const FirewallRule& rule);

// The six rules, in the order every step walks them.
std::vector<FirewallRule> firewall_rules(std::string_view install_folder);

std::vector<std::string> netsh_rule_start(std::string_view verb);
std::vector<std::string> netsh_add_rule(const FirewallRule& rule);
std::vector<std::string> netsh_delete_rule(std::string_view name);
std::vector<std::string> netsh_show_rule(std::string_view name);

// Present (exit code 0) or absent (any other code); the run_netsh error when netsh cannot run.
SetupResult<bool> firewall_rule_exists(SetupSystem& system, std::string_view name);

}  // namespace lumaro::windows_setup
