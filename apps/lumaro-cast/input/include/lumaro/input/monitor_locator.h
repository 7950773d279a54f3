// The monitor locator of a session that streams a real or virtual monitor: it finds the output
// with the monitor's GDI device name among the graphics adapters as they are now and answers its
// desktop rectangle, or nothing when the monitor is detached, gone, or cannot be enumerated.
// Safe from any thread; every call enumerates afresh (the relay asks at most every 250 ms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumaro/host_core/input_mapping.h"

namespace lumaro::input {

std::optional<host_core::MonitorRect> locate_monitor(std::u16string_view device_name);

// A MonitorLocator that owns the name.
host_core::MonitorLocator monitor_locator(std::u16string device_name);

}  // namespace lumaro::input
