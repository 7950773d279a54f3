// Fitting a monitor to a panel, naming it, and the pool's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumaro/virtual_monitor/monitor_name.h"
#include "lumaro/virtual_monitor/virtual_monitor_pool.h"

namespace lumaro::virtual_monitor {
namespace {

namespace dc = display_topology;

// Width and height are scaled by one common factor to keep the aspect, then clamped and made even.
// 12000x8000 is too high, so the factor is 4320 / 8000 = 0.54, which gives 6480x4320.
TEST(OwnMonitorSetupTest, KeepsThePanelsAspectWithinTheDriversLimits) {
  struct Case {
    std::uint16_t w, h;
    std::uint32_t mhz;
    std::uint32_t want_w, want_h, want_mhz;
  };
  // For 100x4000 the minimum width asks for a factor of 6.4, which would make the height 25600.
  // The maximum height allows only 1.08, giving 108x4320, and the width is then raised to 640 at
  // the cost of the aspect. Refresh rates are in mHz and held between 24000 and 240000, so 0
  // becomes 24000 while 59940 passes unrounded.
  const std::vector<Case> cases{
      {1080, 2400, 60000, 1080, 2400, 60000},   // inside the limits: unchanged
      {1081, 2401, 60000, 1080, 2400, 60000},   // odd sides round down to even
      {320, 240, 60000, 640, 480, 60000},       // scaled up to both minimums
      {12000, 8000, 60000, 6480, 4320, 60000},  // scaled down to both maximums
      {0, 0, 60000, 640, 640, 60000},           // 0 counts as 1
      {100, 4000, 60000, 640, 4320, 60000},     // a maximum wins over a minimum, then clamped
      {1920, 1080, 0, 1920, 1080, 24000},      {1920, 1080, 500000, 1920, 1080, 240000},
      {1920, 1080, 59940, 1920, 1080, 59940},
  };
  for (const Case& c : cases) {
    MonitorRequest r;
    r.width = c.w;
    r.height = c.h;
    r.refresh_mhz = c.mhz;
    const MonitorSetup s = own_monitor_setup(r);
    EXPECT_EQ(s.mode.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.mode.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(s.mode.refresh_mhz, c.want_mhz) << c.mhz;
    // No case above sets a physical size, and the setup must not make one up from the pixels.
    EXPECT_FALSE(s.physical_size.has_value());
  }
  // A size given by the panel passes through in millimetres, unchanged by the mode's limits.
  MonitorRequest sized;
  sized.width = 2560;
  sized.height = 1600;
  sized.physical_size = protocol::PhysicalSize{250, 160};
  const auto s = own_monitor_setup(sized);
  ASSERT_TRUE(s.physical_size.has_value());
  EXPECT_EQ(s.physical_size->width_mm, 250);
  EXPECT_EQ(s.physical_size->height_mm, 160);
}

// Index 1 adds no number; from 2 on, a space and the number use up part of the 13 characters.
// "KIVO " goes in front only if the whole name still fits, and otherwise the device's own name is
// shortened.
TEST(MonitorNameTest, NamesFitThirteenAsciiCharacters) {
  struct Case {
    const char* device;
    std::uint32_t index;
    const char* want;
  };
  // "KIVO Pixel 7" has 12 characters: it fits at index 1, but " 2" leaves only 11, so the prefix
  // goes. The suffix " 1000000000" takes 11 and leaves "iP". Some literals are split after a hex
  // escape, because in "\x9Fe" the letter e would be read as a further hex digit.
  const std::vector<Case> cases{
      {"Pixel 7", 1, "KIVO Pixel 7"},
      {"Pixel 7", 2, "Pixel 7 2"},  // "KIVO Pixel 7" exceeds the budget of 11
      {"Galaxy Tab S9 Ultra", 1, "Galaxy Tab S9"},
      {"\xE2\x98\x83\xF0\x9F\x98\x80", 1, "KIVO Display"},  // only dropped characters
      {"", 2, "KIVO 2"},
      {"Abcdefghijklmnopqrst", 1, "Abcdefghijklm"},  // one long word: its first 13 letters
      {"Stra\xC3\x9F"
       "e",
       1, "KIVO Strasse"},
      {"\xC5\x92uvre", 1, "KIVO OEuvre"},
      {"Tab\xC2\xA0S9", 1, "KIVO Tab S9"},  // U+00A0 becomes one space
      {"\tiPad", 1, "KIVO iPad"},           // a tab at the start disappears
      {"  A   B  ", 1, "KIVO A B"},         // words joined by single spaces
      {"Zo\xC3\xAB\xE2\x80\x93\xE2\x80\x99s", 1, "KIVO Zoe-'s"},
      {"Tab\xFF"
       "X",
       1, "KIVO TabX"},                       // a malformed byte is dropped
      {"iPad", 1000000000, "iP 1000000000"},  // a long suffix leaves a budget of 2
  };
  for (const Case& c : cases) EXPECT_EQ(monitor_display_name(c.device, c.index), c.want) << c.device;
}

// Whole words are kept as long as they fit: "Galaxy Tab S9" has 13 characters, so a budget of 12
// drops "S9". Only when the first word alone is too long is it cut, as in "Gal". The last case
// explains the name "KIVO 2" for an empty device name.
TEST(MonitorNameTest, ShortenNameKeepsLeadingWords) {
  EXPECT_EQ(shorten_name("Galaxy Tab", 10), "Galaxy Tab");
  EXPECT_EQ(shorten_name("Galaxy Tab S9", 12), "Galaxy Tab");
  EXPECT_EQ(shorten_name("Galaxy Tab", 3), "Gal");
  EXPECT_EQ(shorten_name("KIVO Display", 11), "KIVO");
}

// A backend error puts "virtual monitor: " before the driver's text, while the other two forms
// build their sentence around the monitor's name.
TEST(MonitorErrorTest, TextsOfEveryForm) {
  EXPECT_EQ(MonitorError::backend(virtual_display::DriverError::refused(21)).text(),
            "virtual monitor: the driver's display adapter is not ready yet");
  EXPECT_EQ(MonitorError(MonitorError::SetUpOutside{"VDD by HRW"}).text(),
            "the virtual monitor \"VDD by HRW\" is on the desktop already, set up outside KIVO (by another program or "
            "in Settings), so it is left as it is; choose \"Disconnect this display\" for it in Settings > System > "
            "Display to let KIVO use it");
  EXPECT_EQ(MonitorError(MonitorError::DidNotAppear{"KIVO Pixel 7", "why"}).text(),
            "the virtual monitor \"KIVO Pixel 7\" did not appear: why");
}

// Covers the failed read and each kind the switch handles. Only Shown carries a source name, as
// the other texts don't print one.
TEST(MonitorErrorTest, ExplainsEveryMonitorState) {
  using K = dc::MonitorState::Kind;
  const std::vector<std::pair<std::expected<dc::MonitorState, base::TextError>, std::string>> cases{
      {std::unexpected(base::TextError{"boom"}), "cannot read the display configuration: boom"},
      {dc::MonitorState{K::Shown, "\\\\.\\DISPLAY5"}, "Windows shows it as \\\\.\\DISPLAY5"},
      {dc::MonitorState{K::NotExtended, {}},
       "Windows lists it but does not show the desktop on it; choose \"Extend these displays\" for it in Settings > "
       "System > Display"},
      {dc::MonitorState{K::Duplicate, {}},
       "Windows shows a copy of another display on it (\"Duplicate these displays\"); choose \"Extend these "
       "displays\" for it in Settings > System > Display"},
      {dc::MonitorState{K::NotInDxgi, {}}, "Windows shows the desktop on it, but DXGI does not list it (yet)"},
      {dc::MonitorState{K::NotListed, {}}, "Windows does not list it among the displays"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(explain_monitor_state(state), text);
}

}  // namespace
}  // namespace lumaro::virtual_monitor
