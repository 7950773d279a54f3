// A host on a simulated-computer root, for the tests: lm_sim_client <root> open | hold <name> [<seen>]
//   open  opens the driver and says "opened".
//   hold  adds a 1280 x 720 monitor <name> through its handle, says "added <id>", and, given
//         <seen>, "sees <seen>" or "misses <seen>" for another host's monitor; then holds the
//         handle until its input ends.
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>

#include "lumaro/idd/idd_sim_root.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/virtual_display/idd_connection.h"
#include "root_view.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string root = argv[1];
  const std::string command = argv[2];
  auto outcome = lumaro::virtual_display::open_idd(lumaro::idd::sim_root_device_io(root));
  auto* opened = std::get_if<lumaro::virtual_display::Opened>(&outcome);
  if (!opened) return 3;
  if (command == "open") {
    std::printf("opened\n");
    return 0;
  }
  if (command != "hold" || argc < 4) return 2;
  auto id = lumaro::virtual_display::idd_add_monitor(opened->connection, argv[3], 1280, 720, 60000, 1, std::nullopt);
  if (!id) return 4;
  std::printf("added %u\n", *id);
  if (argc >= 5) {
    auto computer = lumaro::platform::sim::SimComputer::attach(root);
    const bool seen = computer && lumaro::idd::test::sees(*computer, lumaro::platform::sim::utf16_from_utf8(argv[4]));
    std::printf("%s %s\n", seen ? "sees" : "misses", argv[4]);
  }
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
