#include "lumaro/virtual_display/display_rect.h"

#include <gtest/gtest.h>

#include "lumaro/test_support/fixed_display_settings.h"

namespace lumaro::virtual_display {
namespace {

using test_support::FixedDisplaySettings;

// The display's current settings (and only those: another mode is never answered).
TEST(DisplayRectTest, CurrentSettingsGiveThePositionAndSize) {
  FixedDisplaySettings display3(u"\\\\.\\DISPLAY3", -1920, 120, 1920, 1200);
  EXPECT_EQ(current_display_rect(display3, u"\\\\.\\DISPLAY3"), (DisplayRect{-1920, 120, 1920, 1200}));
  EXPECT_EQ(current_display_rect(display3, u"\\\\.\\DISPLAY9"), std::nullopt);  // the query fails
  FixedDisplaySettings empty(u"\\\\.\\DISPLAY4", -1920, 120, 1920, 0);
  EXPECT_EQ(current_display_rect(empty, u"\\\\.\\DISPLAY4"), std::nullopt);  // an empty mode
}

}  // namespace
}  // namespace lumaro::virtual_display
