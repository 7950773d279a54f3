// The shared topology of a simulated computer as the root's state file holds it: one line per
// record, fields separated by spaces, texts as UTF-16 units in hexadecimal ("-" for none).
// decode_state refuses anything it does not read exactly (a torn or foreign file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::sim {

struct SharedTopology {
  struct Entry {
    MonitorId id = 0;
    AdapterId adapter = 0;
    MonitorSpec spec;
  };
  std::uint64_t generation = 0;
  MonitorId next_monitor = 1;
  DriverArrival arrival;
  std::vector<AdapterSpec> adapters;
  std::vector<Entry> monitors;  // present monitors, each adapter's in enumeration order
};

std::string encode_state(const SharedTopology& state);
std::optional<SharedTopology> decode_state(std::string_view text);

}  // namespace lumaro::platform::sim
