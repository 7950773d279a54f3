// The app's icon compiled into the program: PNG images rendered from lumaro.svg at the sizes a
// desktop uses, and the default window icon that the app context carries, loaded once while the
// context is built. Pure functions over constants; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumaro/base/log.h"
#include "lumaro/desktop/app_context.h"

namespace lumaro::desktop {

struct AppIconImage {
  int size = 0;  // width and height in pixels
  std::span<const std::uint8_t> png;
};

// The embedded images, smallest first.
std::span<const AppIconImage> app_icon_images();

// The embedded PNG file of the image that load_app_icon scales from for `size`; empty without
// images.
std::span<const std::uint8_t> app_icon_png(int size);

// The large-icon size used when the desktop reports none.
inline constexpr int DEFAULT_ICON_SIZE = 32;
inline constexpr std::string_view ICON_LOAD_WARNING =
    "failed to load the default window icon from the application icon resource: ";

// The icon of `width` x `height` (a value below 1 becomes 32) as RGBA rows top to bottom: the
// image of that size, else the smallest larger one scaled down, else the largest scaled up.
// The error's text when no image decodes.
[[nodiscard]] std::expected<RgbaImage, std::string> load_app_icon(std::span<const AppIconImage> images, int width,
                                                                  int height);

// The app context's default window icon from `images`; on failure ICON_LOAD_WARNING and the
// error are logged and there is none.
std::optional<RgbaImage> load_default_window_icon(std::span<const AppIconImage> images, int width, int height,
                                                  const base::LineSink& log);

}  // namespace lumaro::desktop
