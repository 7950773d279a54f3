// lumaro-test-device: the reference test device, run by hand or by end-to-end tests against a
// host. `lumaro-test-device --help` lists the commands (ping, pair, stream) and their options.
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "device_commands.h"

int main(int argc, char** argv) {
  using namespace lumaro::test_device;
  const lumaro::base::Logger log;
  if (argc < 2) {
    log.line(TEST_DEVICE_USAGE);
    return EXIT_USAGE;
  }
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto command = parse_command_line(args);
  if (!command) {
    log.log("lumaro-test-device: {}", command.error());
    log.line(TEST_DEVICE_USAGE);
    return EXIT_USAGE;
  }
  if (std::holds_alternative<HelpCommand>(*command)) {
    fmt::print("{}\n", TEST_DEVICE_USAGE);
    return EXIT_DONE;
  }
  if (const auto* ping = std::get_if<PingCommand>(&*command)) return run_ping(*ping, log);
  if (const auto* pair = std::get_if<PairCommand>(&*command)) return run_pair(*pair, log);
  return run_stream(std::get<StreamCommand>(*command), log);
}
