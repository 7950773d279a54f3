// The mapping of the device's scaled input coordinates (u16, 0..65535 across the streamed
// picture) onto the streamed monitor's rectangle on the desktop, and the monitor locator that
// answers where that rectangle is now. Pure functions; the locator is called on the input thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace lumaro::host_core {

// The streamed monitor on the desktop, in pixels.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// The streamed monitor's current rectangle, or nothing when it is no longer on the desktop.
using MonitorLocator = std::function<std::optional<MonitorRect>()>;

// min(floor(c x extent / 65535), extent - 1) + origin, capped at 2^31 - 1; an extent of 0 counts
// as 1. The last coordinate (65535) lands on the last pixel, never past the edge.
std::int32_t map_coordinate(std::uint16_t c, std::uint32_t extent, std::int32_t origin);

// A non-zero contact size: 1 pixel when extent x s < 65535, else min(floor(extent x s / 65535),
// extent). An extent of 0 counts as 1.
std::uint32_t map_contact_size(std::uint16_t s, std::uint32_t extent);

}  // namespace lumaro::host_core
