// A display configuration that knows one display's current settings (EnumDisplaySettingsExW
// with ENUM_CURRENT_SETTINGS) and nothing else: every other call answers ERROR_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lumaro/platform/display_config.h"

namespace lumaro::test_support {

// Answers a lookup of one display's position and size from values fixed at construction, so code
// that needs a display rectangle can run without a real display. The constructor stores the name
// and rectangle, and enum_display_settings_ex is the one method that reads them. Nothing changes
// them afterwards, so repeated lookups give the same answer.
class FixedDisplaySettings final : public platform::display_config::DisplayConfigApi {
 public:
  FixedDisplaySettings(std::u16string name, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height)
      : name_(std::move(name)), x_(x), y_(y), width_(width), height_(height) {}
  // Both counts are left as the caller set them, so they mean nothing after this result.
  platform::win32::Win32Error get_display_config_buffer_sizes(std::uint32_t, std::uint32_t&, std::uint32_t&) override {
    return platform::win32::ERROR_NOT_SUPPORTED;
  }
  platform::win32::Win32Error query_display_config(std::uint32_t, std::span<platform::display_config::PathInfo>,
                                                   std::uint32_t&, std::span<platform::display_config::ModeInfo>,
                                                   std::uint32_t&) override {
    return platform::win32::ERROR_NOT_SUPPORTED;
  }
  platform::win32::Win32Error get_target_name(platform::display_config::TargetDeviceName&) override {
    return platform::win32::ERROR_NOT_SUPPORTED;
  }
  platform::win32::Win32Error get_source_name(platform::display_config::SourceDeviceName&) override {
    return platform::win32::ERROR_NOT_SUPPORTED;
  }
  platform::win32::Win32Error set_display_config(std::span<const platform::display_config::PathInfo>,
                                                 std::span<const platform::display_config::ModeInfo>,
                                                 std::uint32_t) override {
    return platform::win32::ERROR_NOT_SUPPORTED;
  }
  bool enum_display_settings_ex(std::u16string_view device_name, std::uint32_t mode_num,
                                platform::display_config::DisplaySettings& settings, std::uint32_t) override {
    // The name must match exactly, including case, and a refused lookup returns before settings is
    // touched.
    if (device_name != name_ || mode_num != platform::display_config::ENUM_CURRENT_SETTINGS) return false;
    // Just position and size are written; anything else in settings keeps the caller's value, and
    // the flags argument has no effect.
    settings.position = {x_, y_};
    settings.pels_width = width_;
    settings.pels_height = height_;
    return true;
  }

 private:
  std::u16string name_;
  // Signed, since a display left of or above the primary has negative coordinates, such as x =
  // -1920.
  std::int32_t x_, y_;
  std::uint32_t width_, height_;
};

}  // namespace lumaro::test_support
