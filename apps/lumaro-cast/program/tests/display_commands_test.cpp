// The display commands' own texts: the monitor list, the outside driver's status lines and the
// checks of `add`.

#include "lumaro/cast_program/display_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumaro::cast_program {
namespace {

using ::testing::ElementsAre;

// Fills in the fields the expected lines show and leaves the rest at their defaults. The position
// is given as left, then top, after the size.
capture::MonitorOutput monitor(std::string name, std::uint32_t w, std::uint32_t h, std::int32_t left,
                               std::int32_t top, std::string adapter) {
  capture::MonitorOutput m;
  m.name = std::move(name);
  m.width = w;
  m.height = h;
  m.left = left;
  m.top = top;
  m.adapter_description = std::move(adapter);
  return m;
}

// The leading number runs on across adapters: the one monitor of GPU B is 1, neither restarting at
// 0 nor taken from the 3 in its name. Its negative position stands for a monitor to the left of
// and above the origin.
TEST(MonitorLinesTest, OneLinePerMonitorCountedOverAdapters) {
  EXPECT_THAT(monitor_lines({}), ElementsAre("no monitor is attached to the desktop"));
  EXPECT_THAT(monitor_lines({monitor("\\\\.\\DISPLAY1", 2560, 1440, 0, 0, "GPU A"),
                             monitor("\\\\.\\DISPLAY3", 1080, 1920, -1080, -200, "GPU B")}),
              ElementsAre("0: \\\\.\\DISPLAY1  2560x1440 at (0, 0)  on GPU A",
                          "1: \\\\.\\DISPLAY3  1080x1920 at (-1080, -200)  on GPU B"));
}

// A mode is written as rate numerator, rate denominator, width, height. 60000/1001 and 2997/50
// both come to 59940 mHz, and 0/0 has to give 0 without dividing. Modes that cannot be requested
// still count towards the 9 and keep their place. The last mode has the largest width and height
// allowed, so it shows that the upper size limits are inclusive.
TEST(VddStatusLinesTest, SettingsAndModes) {
  vdd::VddSettings s;
  s.gpu_name = "NVIDIA GeForce RTX 3060";
  s.monitor_count = 1;
  s.modes = {
      {60, 1, 1920, 1080},     // preferred
      {60000, 1001, 1920, 1080},  // 59.940 Hz
      {144, 1, 1366, 768},
      {60, 1, 1365, 768},    // odd width
      {60, 1, 1920, 4400},   // too tall
      {20, 1, 1280, 720},    // too slow
      {241, 1, 1280, 720},   // too fast
      {0, 0, 800, 600},      // no rate at all
      {2997, 50, 7680, 4320},
  };
  EXPECT_THAT(vdd_status_lines(s, "C:\\VirtualDisplayDriver\\vdd_settings.xml"),
              ElementsAre("driver: the Virtual Display Driver, answering on its pipe; settings from "
                          "C:\\VirtualDisplayDriver\\vdd_settings.xml",
                          "  1 monitor(s), GPU \"NVIDIA GeForce RTX 3060\", 9 modes",
                          "  1920x1080 at 60.000 Hz (preferred)", "  1920x1080 at 59.940 Hz",
                          "  1366x768 at 144.000 Hz", "  1365x768 at 60.000 Hz (the host cannot request it)",
                          "  1920x4400 at 60.000 Hz (the host cannot request it)",
                          "  1280x720 at 20.000 Hz (the host cannot request it)",
                          "  1280x720 at 241.000 Hz (the host cannot request it)",
                          "  800x600 at 0.000 Hz (the host cannot request it)", "  7680x4320 at 59.940 Hz"));
}

// The warning belongs between the driver line and the totals, and an empty mode list adds no line
// after them.
TEST(VddStatusLinesTest, MalformedFileAndEmptyList) {
  vdd::VddSettings s;
  s.malformed = true;
  s.monitor_count = 2;
  EXPECT_THAT(vdd_status_lines(s, "C:\\VDD\\vdd_settings.xml"),
              ElementsAre("driver: the Virtual Display Driver, answering on its pipe; settings from "
                          "C:\\VDD\\vdd_settings.xml",
                          "  the settings file ends in malformed XML; VDD uses what comes before it",
                          "  2 monitor(s), GPU \"\", 0 modes"));
  // A preferred mode the host cannot request carries both marks.
  s = {};
  // 641 lies inside the width range and is refused for being odd; 480 and 60 Hz are both allowed,
  // so the width alone earns the mark.
  s.modes = {{60, 1, 641, 480}};
  // With a single mode, the last line is that mode's, and being first it is also the preferred
  // one.
  EXPECT_EQ(vdd_status_lines(s, "x").back(), "  641x480 at 60.000 Hz (preferred) (the host cannot request it)");
}

// The two accepted cases sit on all the lower and all the upper limits at once. Each refused case
// breaks one rule: 638 and 7682 are even but out of range, 1921 is in range but odd, and 23999 and
// 240001 miss the rate limits by 1 mHz. The texts are compared whole because users see them.
TEST(CheckDisplayRequestTest, Limits) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t mhz;
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {640, 480, 24000, ""},
      {7680, 4320, 240000, ""},
      {638, 480, 60000, "a width of 638 pixels is not an even number from 640 to 7680"},
      {1921, 1080, 60000, "a width of 1921 pixels is not an even number from 640 to 7680"},
      {7682, 1080, 60000, "a width of 7682 pixels is not an even number from 640 to 7680"},
      {1920, 1081, 60000, "a height of 1081 pixels is not an even number from 480 to 4320"},
      {1920, 4322, 60000, "a height of 4322 pixels is not an even number from 480 to 4320"},
      {1920, 1080, 23999, "a refresh rate of 23999 mHz is outside 24000 to 240000 mHz"},
      {1920, 1080, 240001, "a refresh rate of 240001 mHz is outside 24000 to 240000 mHz"},
  };
  for (const Case& c : cases) {
    const auto checked = check_display_request(c.w, c.h, c.mhz);
    if (c.text.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.w << "x" << c.h;
    } else {
      // Has to be an ASSERT: reading error() from a result that holds a value is undefined, so the
      // test must stop here.
      ASSERT_FALSE(checked.has_value()) << c.text;
      EXPECT_EQ(checked.error().text(), c.text);
      // The exit code travels with the error, and add returns this result unchanged, so a bad size
      // or rate ends the command with 1.
      EXPECT_EQ(checked.error().exit_code(), 1);
    }
  }
}

}  // namespace
}  // namespace lumaro::cast_program
