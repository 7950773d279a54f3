#include "lumaro/vdd/vdd_monitor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumaro::vdd {
namespace {

VddSettings built_in() {
  VddSettings s;
  s.modes = built_in_vdd_modes();
  s.built_in = true;
  return s;
}

virtual_monitor::MonitorRequest panel(std::uint16_t w, std::uint16_t h, std::uint32_t mhz = 60000) {
  virtual_monitor::MonitorRequest r;
  r.width = w;
  r.height = h;
  r.refresh_mhz = mhz;
  r.physical_size = protocol::PhysicalSize{200, 120};
  return r;
}

TEST(VddMonitorModeTest, ChosenModeBecomesTheSetup) {
  // The device's physical size is not passed on: the outside driver has its own EDID.
  auto setup = vdd_monitor_mode(built_in(), "C:\\VirtualDisplayDriver", panel(2560, 1600, 59940));
  ASSERT_TRUE(setup.has_value()) << setup.error();
  EXPECT_EQ(setup->name, "VDD by HRW");
  EXPECT_EQ(setup->mode.width, 2560u);
  EXPECT_EQ(setup->mode.height, 1440u);
  EXPECT_EQ(setup->mode.refresh_mhz, 60000u);
  EXPECT_EQ(setup->number, 1u);
  EXPECT_EQ(setup->physical_size, std::nullopt);
}

TEST(VddMonitorModeTest, Refusals) {
  VddSettings two = built_in();
  two.monitor_count = 2;
  VddSettings empty;
  struct Case {
    VddSettings settings;
    virtual_monitor::MonitorRequest request;
    std::string text;
  };
  const Case cases[] = {
      {two, panel(1920, 1080),
       "VDD is set up for 2 monitors in C:\\VDD\\vdd_settings.xml; the host uses VDD only with one "
       "(<monitors><count>1</count></monitors>), so it never takes over a monitor another program set up"},
      {built_in(), panel(1080, 2400),
       "VDD's settings list no portrait mode the host can use for a 1080x2400 panel; add a <resolution> of 1080x2400 "
       "to vdd_settings.xml and restart VDD's device"},
      {empty, panel(1920, 1080),
       "VDD's settings list no landscape mode the host can use for a 1920x1080 panel; add a <resolution> of 1920x1080 "
       "to vdd_settings.xml and restart VDD's device"},
      // A square panel counts as landscape.
      {empty, panel(1000, 1000),
       "VDD's settings list no landscape mode the host can use for a 1000x1000 panel; add a <resolution> of 1000x1000 "
       "to vdd_settings.xml and restart VDD's device"},
  };
  for (const Case& c : cases) {
    auto setup = vdd_monitor_mode(c.settings, "C:\\VDD", c.request);
    ASSERT_FALSE(setup.has_value()) << c.text;
    EXPECT_EQ(setup.error(), c.text);
  }
}

}  // namespace
}  // namespace lumaro::vdd
