/*
 * Asks the display-config API for the current mode of one GDI device and returns its position and
 * size as a rectangle; a failed query or a zero width or height gives nullopt.
 */
#include "lumaro/virtual_display/display_rect.h"

namespace lumaro::virtual_display {

std::optional<DisplayRect> current_display_rect(platform::display_config::DisplayConfigApi& api,
                                                std::u16string_view gdi_device_name) {
  platform::display_config::DisplaySettings settings;
  if (!api.enum_display_settings_ex(gdi_device_name, platform::display_config::ENUM_CURRENT_SETTINGS, settings, 0))
    return std::nullopt;
  if (settings.pels_width == 0 || settings.pels_height == 0) return std::nullopt;
  return DisplayRect{settings.position.x, settings.position.y, settings.pels_width, settings.pels_height};
}

}  // namespace lumaro::virtual_display
