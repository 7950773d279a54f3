// lumaro-sim-usb: plugs scripted Android phones into the USB bus of the simulated computer at
// LM_SIM_ROOT (the default root without it) and unplugs them; the program that watches that bus
// (lumaro, lumaro-cast serve) sees them at its next scan.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/usb_sim_root.h"

namespace {

using lumaro::platform::usb::sim::SimBusPhone;

constexpr std::string_view USAGE = R"(usage: lumaro-sim-usb plug android --serial SERIAL [--port N] [--app-port PORT] [--version V]
       lumaro-sim-usb unplug SERIAL
       lumaro-sim-usb list

  plug     plugs a phone with USB debugging on into port N (1 to 127, default 3) of bus 1; it
           switches to accessory mode when asked (answering accessory protocol V, default 2;
           0: none), and its app is reached on TCP 127.0.0.1:PORT (lumaro-test-device --lmux)
  unplug   unplugs the phone with that serial (or the accessory it became)
  list     prints the plugged phones, one state line each
)";

// Takes `text` only when all of it is a number that fits T. from_chars skips no leading space and
// accepts no plus sign, so " 3" and "+3" fail. On false, `out` may already have changed, so
// callers must not use it then.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both tests are needed: "12x" parses without error as 12 but leaves `end` at the x, and is
  // refused here.
  return ec == std::errc{} && end == text.data() + text.size();
}

int usage() {
  // fputs needs a terminating null, which a string_view does not promise; it is there because
  // USAGE views a whole literal.
  std::fputs(USAGE.data(), stderr);
  return 2;
}

int fail(const std::string& text) {
  std::fputs(fmt::format("lumaro-sim-usb: {}\n", text).c_str(), stderr);
  return 1;
}

// `args` still holds the command word: args[0] is "plug", args[1] the kind of phone, and the
// options follow from index 2.
int plug(const std::string& root, const std::vector<std::string_view>& args) {
  if (args.size() < 2 || args[1] != "android") return usage();
  SimBusPhone phone;
  // Options come in name and value pairs, so i stays on names. A repeated option overwrites the
  // earlier value, and one left out keeps the default in SimBusPhone.
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    const std::string_view option = args[i];
    const std::string_view value = args[i + 1];
    bool ok = true;
    if (option == "--serial") {
      phone.serial = value;
    } else if (option == "--port") {
      ok = parse_number(value, phone.port);
    } else if (option == "--app-port") {
      ok = parse_number(value, phone.app_port);
    } else if (option == "--version") {
      ok = parse_number(value, phone.version);
    } else {
      return usage();
    }
    if (!ok) return fail(fmt::format("`{}` is not a value for {}", value, option));
  }
  // Catches both a missing --serial and one given as an empty string.
  if (phone.serial.empty()) return usage();
  if (auto plugged = lumaro::platform::usb::sim::plug_sim_phone(root, phone); !plugged) return fail(plugged.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string root = lumaro::platform::sim::sim_root_path();
  if (args[0] == "plug") return plug(root, args);
  if (args[0] == "unplug" && args.size() == 2) {
    auto unplugged = lumaro::platform::usb::sim::unplug_sim_phone(root, args[1]);
    if (!unplugged) return fail(unplugged.error());
    // The outer check is for an operation that failed; a false inside means it ran but found no
    // such serial. Both exit with 1.
    if (!*unplugged) return fail(fmt::format("no phone with serial {} is plugged in", args[1]));
    return 0;
  }
  if (args[0] == "list" && args.size() == 1) {
    auto phones = lumaro::platform::usb::sim::read_sim_bus(root);
    if (!phones) return fail(phones.error());
    // With no phones this prints nothing and still exits with 0.
    for (const auto& phone : *phones) std::puts(lumaro::platform::usb::sim::sim_bus_line(phone).c_str());
    return 0;
  }
  return usage();
}
