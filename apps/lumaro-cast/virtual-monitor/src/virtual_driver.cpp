/*
 * Fits a requested panel to a mode within the own driver's bounds and passes the pool's operations
 * to that driver over the held connection. setup_for leaves the name and number at their defaults,
 * to be filled in before add sends them. The limit and the status text are queried afresh on each
 * call.
 */
#include "lumaro/virtual_monitor/virtual_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace lumaro::virtual_monitor {

namespace {

// round(value) saturated to u32, clamped to lo..hi, rounded down to even.
std::uint32_t fitted_side(double value, std::uint32_t lo, std::uint32_t hi) {
  const double rounded = std::round(value);
  std::uint32_t side = 0;
  // Saturates before the cast, because converting a double beyond the integer's range is
  // undefined.
  if (rounded >= 4294967295.0) {
    side = 4294967295u;
  } else if (rounded > 0) {
    side = static_cast<std::uint32_t>(rounded);
  }
  side = std::clamp(side, lo, hi);
  // Both lower bounds are even, so rounding down cannot leave the range.
  return side & ~1u;
}

}  // namespace

MonitorSetup own_monitor_setup(const MonitorRequest& request) {
  // A zero side counts as 1 to keep the divisions below defined.
  const double pw = request.width == 0 ? 1.0 : request.width;
  const double ph = request.height == 0 ? 1.0 : request.height;
  const double upper = std::min(7680.0 / pw, 4320.0 / ph);
  const double lower = std::max(640.0 / pw, 480.0 / ph);
  // A panel already in range keeps scale 1; 320x240 is doubled to 640x480. The upper bound wins
  // when both cannot hold: 10000x100 scales by 0.768 to 7680x77, and the clamp then lifts the
  // height to 480, giving up the aspect.
  const double scale = std::min(upper, std::max(lower, 1.0));
  MonitorSetup setup;
  setup.mode.width = fitted_side(pw * scale, 640, 7680);
  setup.mode.height = fitted_side(ph * scale, 480, 4320);
  setup.mode.refresh_mhz = std::clamp<std::uint32_t>(request.refresh_mhz, 24000, 240000);
  setup.physical_size = request.physical_size;
  return setup;
}

std::expected<MonitorSetup, DriverError> OwnDriver::setup_for(const MonitorRequest& request) const {
  return own_monitor_setup(request);
}

std::expected<std::uint32_t, DriverError> OwnDriver::add(const MonitorSetup& setup) {
  return virtual_display::idd_add_monitor(connection_, setup.name, setup.mode.width, setup.mode.height,
                                          setup.mode.refresh_mhz, setup.number, setup.physical_size);
}

std::expected<void, DriverError> OwnDriver::remove(std::uint32_t monitor_id) {
  return virtual_display::idd_remove_monitor(connection_, monitor_id);
}

std::expected<std::uint32_t, base::TextError> OwnDriver::limit() const {
  auto info = virtual_display::idd_query_version(connection_);
  if (!info) return std::unexpected(base::TextError{fmt::format("cannot query the driver: {}", info.error())});
  return info->max_monitors;
}

std::expected<std::string, base::TextError> OwnDriver::status_text() const {
  auto info = virtual_display::idd_query_version(connection_);
  if (!info) return std::unexpected(base::TextError{fmt::format("cannot query the driver: {}", info.error())});
  // The level packs major, minor and build as 8, 8 and 16 bits: 0x01020003 prints as 1.2.3.
  const std::uint32_t level = info->driver_level;
  return fmt::format(
      "the Lumaro driver {}.{}.{}, {} of {} monitors in use; a monitor is created for each client's panel", level >> 24,
      (level >> 16) & 0xFF, level & 0xFFFF, info->monitors_in_use, info->max_monitors);
}

// Succeeds without storing anything, in step with record_exists, which is always false for this
// driver.
std::expected<void, base::TextError> OwnDriver::write_record(bool /*attached*/) { return {}; }

}  // namespace lumaro::virtual_monitor
