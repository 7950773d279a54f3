/*
 * Builds the inbound firewall rules for the installed programs and the netsh argument lists that
 * add, delete or show them. firewall_rules pairs each program with each port rule, giving six
 * rules. A rule's name is its only key for showing and deleting, so changing an id in the tables
 * means rules added under the old name are no longer found.
 */
#include "lumaro/windows_setup/firewall.h"

#include <fmt/format.h>

#include "lumaro/windows_setup/install_layout.h"

namespace lumaro::windows_setup {
namespace {

struct FirewallProgram {
  std::string_view id;
  std::string_view label;
  // Turns the install folder into the full path of the program, so the rules follow the chosen
  // folder.
  std::string (*path)(std::string_view);
};

struct PortRule {
  std::string_view id;
  FirewallProtocol protocol;
  // Empty means any local port: port_text and netsh_add_rule both turn it into "any".
  std::optional<std::uint16_t> port;
  std::string_view purpose;
};

constexpr FirewallProgram programs[] = {
    {"installed-app", "KIVO app", app_program_path},
    {"installed-host", "KIVO command-line host", host_program_path},
};

constexpr PortRule port_rules[] = {
    {"ControlTcp", FirewallProtocol::Tcp, 47800, "control connection, TCP 47800"},
    {"DiscoveryUdp", FirewallProtocol::Udp, 47802, "discovery, UDP 47802"},
    {"VideoUdp", FirewallProtocol::Udp, std::nullopt, "session video, UDP port chosen per session"},
};

}  // namespace

std::string_view protocol_text(FirewallProtocol protocol) { return protocol == FirewallProtocol::Tcp ? "TCP" : "UDP"; }

std::string port_text(const FirewallRule& rule) {
  if (rule.local_port) return fmt::format("{} {}", protocol_text(rule.protocol), *rule.local_port);
  return fmt::format("{} any port", protocol_text(rule.protocol));
}

std::vector<FirewallRule> firewall_rules(std::string_view install_folder) {
  std::vector<FirewallRule> rules;
  for (const FirewallProgram& program : programs) {
    for (const PortRule& port : port_rules) {
      rules.push_back(FirewallRule{
          fmt::format("LumaroApp-{}-{}", program.id, port.id),
          program.path(install_folder),
          port.port,
          port.protocol,
          fmt::format("{}: {}. Private networks only. Added by the KIVO installer, removed when it is uninstalled.",
                      program.label, port.purpose),
      });
    }
  }
  return rules;
}

std::vector<std::string> netsh_rule_start(std::string_view verb) {
  return {"advfirewall", "firewall", std::string(verb), "rule"};
}

// Each element is one argument in netsh's key=value form, so a program path with spaces stays in
// one piece. The rule allows inbound traffic to that one program, on the Private profile only.
std::vector<std::string> netsh_add_rule(const FirewallRule& rule) {
  std::vector<std::string> args = netsh_rule_start("add");
  args.push_back("name=" + rule.name);
  args.push_back("dir=in");
  args.push_back("action=allow");
  args.push_back("program=" + rule.program);
  args.push_back("enable=yes");
  args.push_back("profile=private");
  args.push_back(fmt::format("protocol={}", protocol_text(rule.protocol)));
  args.push_back(rule.local_port ? fmt::format("localport={}", *rule.local_port) : std::string("localport=any"));
  args.push_back("description=" + rule.description);
  return args;
}

std::vector<std::string> netsh_delete_rule(std::string_view name) {
  std::vector<std::string> args = netsh_rule_start("delete");
  args.push_back("name=" + std::string(name));
  return args;
}

std::vector<std::string> netsh_show_rule(std::string_view name) {
  std::vector<std::string> args = netsh_rule_start("show");
  args.push_back("name=" + std::string(name));
  return args;
}

// netsh exits with 0 when at least one rule has the name and with another code when none matches.
// Any nonzero code is therefore read as "does not exist"; an error is returned only when run_netsh
// itself fails.
SetupResult<bool> firewall_rule_exists(SetupSystem& system, std::string_view name) {
  auto code = system.run_netsh(netsh_show_rule(name));
  if (!code) return std::unexpected(code.error());
  return *code == 0;
}

}  // namespace lumaro::windows_setup
