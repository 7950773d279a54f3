// The desktop rectangle of a display, read from its current settings by GDI device name.
// Stateless; any thread. Nothing when the display has no current settings or an empty mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lumaro/platform/display_config.h"

namespace lumaro::virtual_display {

struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// `gdi_device_name` such as u"\\\\.\\DISPLAY3", without its NUL.
std::optional<DisplayRect> current_display_rect(platform::display_config::DisplayConfigApi& api,
                                                std::u16string_view gdi_device_name);

}  // namespace lumaro::virtual_display
