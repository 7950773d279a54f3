// lumaro-test-device: the reference test device, run by hand against a host.
//
//   lumaro-test-device ping --host 127.0.0.1 --port N [--lmux]
//
// ping connects (framed TCP, or an LMUX link with --lmux), sends Goodbye and waits briefly for
// the host to hang up. Exit status: 0 done, 1 the connection or the Goodbye failed, 2 bad usage.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "lumaro/base/log.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/test_device/wire_peer.h"

namespace {

using lumaro::test_device::WireKind;

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE = "usage: lumaro-test-device ping --host ADDRESS --port PORT [--lmux]";

struct PingOptions {
  std::string host;
  std::uint16_t port = 0;
  WireKind kind = WireKind::Tcp;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

// The options after "ping"; nothing (with the reason logged) when they do not parse.
std::optional<PingOptions> parse_ping(int argc, char** argv, const lumaro::base::Logger& log) {
  PingOptions options;
  bool have_host = false;
  bool have_port = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--lmux") {
      options.kind = WireKind::Lmux;
    } else if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
      std::string_view value = argv[++i];
      if (arg == "--host") {
        options.host = std::string(value);
        have_host = true;
      } else {
        auto port = parse_port(value);
        if (!port) {
          log.log("lumaro-test-device: invalid port \"{}\"", value);
          return std::nullopt;
        }
        options.port = *port;
        have_port = true;
      }
    } else {
      log.log("lumaro-test-device: unexpected argument \"{}\"", arg);
      return std::nullopt;
    }
  }
  if (!have_host || !have_port) {
    log.line("lumaro-test-device: ping needs --host and --port");
    return std::nullopt;
  }
  return options;
}

int run_ping(const PingOptions& options, const lumaro::base::Logger& log) {
  auto address = lumaro::test_device::socket_address(options.host, options.port);
  if (!address) {
    log.log("lumaro-test-device: \"{}\" is not a numeric IP address", options.host);
    return EXIT_USAGE;
  }
  const char* wire = options.kind == WireKind::Lmux ? "lmux" : "tcp";
  auto result = lumaro::test_device::ping(*address, options.kind);
  if (!result) {
    log.log("ping {}:{} ({}): {}", options.host, options.port, wire, result.error());
    return EXIT_FAILED;
  }
  fmt::print("ping {}:{} ({}): sent Goodbye\n", options.host, options.port, wire);
  for (const auto& message : result->received) fmt::print("  received {}\n", lumaro::protocol::message_name(message));
  fmt::print("  {}\n", result->host_closed ? "the host closed the connection" : "the host kept the connection open");
  return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  const lumaro::base::Logger log;
  if (argc < 2) {
    log.line(USAGE);
    return EXIT_USAGE;
  }
  std::string_view command = argv[1];
  if (command == "--help" || command == "-h") {
    fmt::print("{}\n", USAGE);
    return EXIT_DONE;
  }
  if (command != "ping") {
    log.log("lumaro-test-device: unknown command \"{}\"", command);
    log.line(USAGE);
    return EXIT_USAGE;
  }
  auto options = parse_ping(argc, argv, log);
  if (!options) {
    log.line(USAGE);
    return EXIT_USAGE;
  }
  return run_ping(*options, log);
}
