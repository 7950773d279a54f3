#include "lumaro/virtual_display/display_rect.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lumaro::virtual_display {
namespace {

namespace p = platform;

// Answers only the current settings of the displays it was given.
class SettingsOnly final : public p::DisplayConfigApi {
 public:
  std::map<std::u16string, p::DisplaySettings> current;
  std::uint32_t asked_mode = 0;

  p::Win32Error get_display_config_buffer_sizes(std::uint32_t, std::uint32_t&, std::uint32_t&) override {
    return p::ERROR_NOT_SUPPORTED;
  }
  p::Win32Error query_display_config(std::uint32_t, std::span<p::PathInfo>, std::uint32_t&, std::span<p::ModeInfo>,
                                     std::uint32_t&) override {
    return p::ERROR_NOT_SUPPORTED;
  }
  p::Win32Error get_target_name(p::TargetDeviceName&) override { return p::ERROR_NOT_SUPPORTED; }
  p::Win32Error get_source_name(p::SourceDeviceName&) override { return p::ERROR_NOT_SUPPORTED; }
  p::Win32Error set_display_config(std::span<const p::PathInfo>, std::span<const p::ModeInfo>, std::uint32_t) override {
    return p::ERROR_NOT_SUPPORTED;
  }
  bool enum_display_settings_ex(std::u16string_view name, std::uint32_t mode, p::DisplaySettings& settings,
                                std::uint32_t) override {
    asked_mode = mode;
    auto it = current.find(std::u16string(name));
    if (it == current.end()) return false;
    settings = it->second;
    return true;
  }
};

TEST(DisplayRectTest, CurrentSettingsGiveThePositionAndSize) {
  SettingsOnly api;
  p::DisplaySettings s;
  s.position = {-1920, 120};
  s.pels_width = 1920;
  s.pels_height = 1200;
  api.current[u"\\\\.\\DISPLAY3"] = s;
  p::DisplaySettings empty = s;
  empty.pels_height = 0;
  api.current[u"\\\\.\\DISPLAY4"] = empty;

  EXPECT_EQ(current_display_rect(api, u"\\\\.\\DISPLAY3"), (DisplayRect{-1920, 120, 1920, 1200}));
  EXPECT_EQ(api.asked_mode, p::ENUM_CURRENT_SETTINGS);
  EXPECT_EQ(current_display_rect(api, u"\\\\.\\DISPLAY4"), std::nullopt);  // an empty mode
  EXPECT_EQ(current_display_rect(api, u"\\\\.\\DISPLAY9"), std::nullopt);  // the query fails
}

}  // namespace
}  // namespace lumaro::virtual_display
