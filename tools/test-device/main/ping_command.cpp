/*
 * Tries the plain wire to a host, with no identity or handshake, and prints what came back before
 * the connection ended or the wait ran out.
 */
#include <fmt/format.h>

#include "device_commands.h"
#include "lumaro/protocol/control_message.h"

namespace lumaro::test_device {

int run_ping(const PingCommand& command, const base::Logger& log) {
  const HostAddress& host = command.host;
  auto address = socket_address(host.host, host.port);
  if (!address) {
    log.log("lumaro-test-device: \"{}\" is not a numeric IP address", host.host);
    return EXIT_USAGE;
  }
  const char* wire = host.kind == WireKind::Lmux ? "lmux" : "tcp";
  auto result = ping(*address, host.kind);
  if (!result) {
    log.log("ping {}:{} ({}): {}", host.host, host.port, wire, result.error());
    return EXIT_FAILED;
  }
  fmt::print("ping {}:{} ({}): sent Goodbye\n", host.host, host.port, wire);
  for (const auto& message : result->received) fmt::print("  received {}\n", protocol::message_name(message));
  // Both outcomes exit with 0: a host still connected after ping's default linger of two seconds
  // is reported, not treated as a failure.
  fmt::print("  {}\n", result->host_closed ? "the host closed the connection" : "the host kept the connection open");
  return EXIT_DONE;
}

}  // namespace lumaro::test_device
