// The monitor locator of a session that streams a real or virtual monitor: it answers the
// monitor's desktop rectangle, found by its GDI device name as things are now, or nothing when
// the monitor is detached, gone, or cannot be read. Safe from any thread; every call reads
// afresh (the relay asks at most every 250 ms).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/host_core/input_mapping.h"
#include "lumaro/platform/display_config.h"

namespace lumaro::input {

// The display's current settings (current_display_rect) as a MonitorRect.
std::optional<host_core::MonitorRect> display_monitor_rect(platform::display_config::DisplayConfigApi& display,
                                                           std::u16string_view device_name);
// The output of that name among the graphics adapters, by its DXGI desktop coordinates; stands
// in where no display configuration is offered (a desktop that is not the simulated computer's).
std::optional<host_core::MonitorRect> locate_monitor(std::u16string_view device_name);

// A MonitorLocator that owns the name: display_monitor_rect over `display`, or locate_monitor
// when there is no display configuration.
host_core::MonitorLocator monitor_locator(std::shared_ptr<platform::display_config::DisplayConfigApi> display,
                                          std::u16string device_name);

}  // namespace lumaro::input
