/*
 * Finds the desktop rectangle of the monitor with a given device name. It either walks the DXGI
 * adapters and their outputs or asks the display configuration, and monitor_locator binds that
 * choice and the name into a callable. Each call looks the monitor up again, so a changed position
 * or size shows in the next result.
 */
#include "lumaro/input/monitor_locator.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "lumaro/platform/graphics.h"
#include "lumaro/virtual_display/display_rect.h"

namespace lumaro::input {

namespace {

// The view points into the given array and ends at the first null, or after all 32 units if there
// is none.
std::u16string_view name_of(const std::array<char16_t, 32>& field) {
  const auto end = std::find(field.begin(), field.end(), u'\0');
  return {field.data(), static_cast<std::size_t>(end - field.begin())};
}

std::uint32_t span_of(std::int32_t from, std::int32_t to) {
  // The 64-bit difference cannot overflow: -1920 to 0 gives 1920, and reversed edges give 0.
  const std::int64_t d = std::int64_t{to} - std::int64_t{from};
  return d <= 0 ? 0u : static_cast<std::uint32_t>(d);
}

}  // namespace

std::optional<host_core::MonitorRect> locate_monitor(std::u16string_view device_name) {
  const auto factory = platform::graphics::create_dxgi_factory1();
  if (!factory || !*factory) return std::nullopt;
  for (std::uint32_t a = 0;; ++a) {
    const auto adapter = (*factory)->enum_adapters1(a);
    // The loop has no count to stop at; a missing adapter ends the search.
    if (!adapter || !*adapter) return std::nullopt;
    for (std::uint32_t o = 0;; ++o) {
      const auto output = (*adapter)->enum_outputs(o);
      if (!output || !*output) break;
      const auto desc = (*output)->get_desc();
      // An output whose description cannot be read is skipped like one with another name.
      if (!desc || name_of(desc->device_name) != device_name) continue;
      if (!desc->attached_to_desktop) return std::nullopt;
      const platform::graphics::Rect& r = desc->desktop_coordinates;
      return host_core::MonitorRect{r.left, r.top, span_of(r.left, r.right), span_of(r.top, r.bottom)};
    }
  }
}

std::optional<host_core::MonitorRect> display_monitor_rect(platform::display_config::DisplayConfigApi& display,
                                                           std::u16string_view device_name) {
  const auto rect = virtual_display::current_display_rect(display, device_name);
  if (!rect) return std::nullopt;
  return host_core::MonitorRect{rect->x, rect->y, rect->width, rect->height};
}

host_core::MonitorLocator monitor_locator(std::shared_ptr<platform::display_config::DisplayConfigApi> display,
                                          std::u16string device_name) {
  if (!display) return [name = std::move(device_name)] { return locate_monitor(name); };
  return [display = std::move(display), name = std::move(device_name)] { return display_monitor_rect(*display, name); };
}

}  // namespace lumaro::input
