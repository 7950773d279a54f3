#include "lumaro/virtual_display/display_rect.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lumaro::virtual_display {
namespace {

namespace p = platform;

// Answers only the current settings of the displays it was given.
class SettingsOnly final : public platform::display_config::DisplayConfigApi {
 public:
  std::map<std::u16string, platform::display_config::DisplaySettings> current;
  std::uint32_t asked_mode = 0;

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
  bool enum_display_settings_ex(std::u16string_view name, std::uint32_t mode,
                                platform::display_config::DisplaySettings& settings, std::uint32_t) override {
    asked_mode = mode;
    auto it = current.find(std::u16string(name));
    if (it == current.end()) return false;
    settings = it->second;
    return true;
  }
};

TEST(DisplayRectTest, CurrentSettingsGiveThePositionAndSize) {
  SettingsOnly api;
  platform::display_config::DisplaySettings s;
  s.position = {-1920, 120};
  s.pels_width = 1920;
  s.pels_height = 1200;
  api.current[u"\\\\.\\DISPLAY3"] = s;
  platform::display_config::DisplaySettings empty = s;
  empty.pels_height = 0;
  api.current[u"\\\\.\\DISPLAY4"] = empty;

  EXPECT_EQ(current_display_rect(api, u"\\\\.\\DISPLAY3"), (DisplayRect{-1920, 120, 1920, 1200}));
  EXPECT_EQ(api.asked_mode, platform::display_config::ENUM_CURRENT_SETTINGS);
  EXPECT_EQ(current_display_rect(api, u"\\\\.\\DISPLAY4"), std::nullopt);  // an empty mode
  EXPECT_EQ(current_display_rect(api, u"\\\\.\\DISPLAY9"), std::nullopt);  // the query fails
}

}  // namespace
}  // namespace lumaro::virtual_display
