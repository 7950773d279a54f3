// Monitors as display targets: ids, sources, EDID ids, and several changed at once.
#include <gtest/gtest.h>

#include "lumaro/platform/sim_scenario.h"

namespace lumaro::platform::sim {
namespace {

TEST(SimDisplayTarget, ScenarioSetsTargetSettings) {
  auto computer = load_scenario(R"(
adapter description="IDD" luid=1:0 sources=3
output name="A" width=8 height=8 target_id=0x42 source=2 friendly_name="Lumaro 1" pnp="VDL" edid_product=0x1337 technology=17 exact_mode=no
output name="B" width=8 height=8 edid_manufacturer=0x8C58 edid_valid=no
output name="C" width=8 height=8 attached=no
)");
  ASSERT_TRUE(computer.has_value()) << computer.error().text();
  SimComputer& c = **computer;
  const auto ids = c.monitors_of(0);
  const MonitorSpec a = *c.monitor(ids[0]);
  EXPECT_EQ(a.target_id, 0x42u);
  EXPECT_EQ(a.source_id, 2u);
  EXPECT_EQ(a.friendly_name, u"Lumaro 1");
  EXPECT_EQ(a.edid_manufacturer_id, 0x588C);
  EXPECT_EQ(a.edid_product_code_id, 0x1337);
  EXPECT_EQ(a.output_technology, 17u);
  EXPECT_FALSE(a.accepts_target_mode);
  const MonitorSpec b = *c.monitor(ids[1]);
  EXPECT_EQ(b.edid_manufacturer_id, 0x8C58);
  EXPECT_FALSE(b.edid_ids_valid);
  EXPECT_EQ(b.source_id, 0u);  // the lowest free source
  EXPECT_EQ(b.target_id, 0x1100 + ids[1]);
  EXPECT_EQ(c.monitor(ids[2])->source_id, std::nullopt);  // detached: none yet

  const auto snapshot = c.snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].source_count, 3u);
  ASSERT_EQ(snapshot[0].monitors.size(), 3u);
  EXPECT_EQ(snapshot[0].monitors[0].first, ids[0]);
}

TEST(SimDisplayTarget, ScenarioRefusesBadTargetSettings) {
  const char* bad[] = {
      "adapter description=\"G\" luid=1:0 sources=0",
      "adapter description=\"G\" luid=1:0\noutput name=\"A\" width=1 height=1 pnp=\"VD\"",
      "adapter description=\"G\" luid=1:0\noutput name=\"A\" width=1 height=1 pnp=\"vdl\"",
      "adapter description=\"G\" luid=1:0\noutput name=\"A\" width=1 height=1 pnp=\"VDL\" edid_manufacturer=1",
      "adapter description=\"G\" luid=1:0\noutput name=\"A\" width=1 height=1 edid_manufacturer=0x10000",
      "adapter description=\"G\" luid=1:0\noutput name=\"A\" width=1 height=1 source=64",
  };
  for (const char* text : bad) EXPECT_FALSE(load_scenario(text).has_value()) << text;
}

TEST(SimDisplayTarget, AttachingTakesAFreeSource) {
  SimComputer c;
  AdapterSpec spec;
  spec.source_count = 2;
  const AdapterId a = c.add_adapter(spec);
  MonitorSpec m;
  m.rect = {0, 0, 8, 8};
  const MonitorId first = c.add_monitor(a, m);
  m.attached = false;
  m.source_id = 0;  // remembered, but taken by the first monitor when it attaches
  const MonitorId second = c.add_monitor(a, m);
  const MonitorId third = c.add_monitor(a, m);
  c.set_attached(second, true);
  EXPECT_EQ(c.monitor(first)->source_id, 0u);
  EXPECT_EQ(c.monitor(second)->source_id, 1u);
  c.set_attached(third, true);
  EXPECT_EQ(c.monitor(third)->source_id, std::nullopt);  // no source left

  // Clones given in their MonitorSpec keep their shared source.
  MonitorSpec clone;
  clone.source_id = 0;
  EXPECT_EQ(c.monitor(c.add_monitor(a, clone))->source_id, 0u);
}

TEST(SimDisplayTarget, PlacesSeveralMonitorsAtOnce) {
  SimComputer c;
  const AdapterId a = c.add_adapter(AdapterSpec{});
  MonitorSpec m;
  m.rect = {0, 0, 8, 8};
  const MonitorId on = c.add_monitor(a, m);
  m.attached = false;
  const MonitorId off = c.add_monitor(a, m);
  c.place_monitors({{on, false, std::nullopt, std::nullopt, std::nullopt},
                    {off, true, 3u, DesktopRect{8, 0, 24, 16}, 30000u},
                    {999, true, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_FALSE(c.monitor(on)->attached);
  const MonitorSpec placed = *c.monitor(off);
  EXPECT_TRUE(placed.attached);
  EXPECT_EQ(placed.source_id, 3u);
  EXPECT_EQ(placed.rect, (DesktopRect{8, 0, 24, 16}));
  EXPECT_EQ(placed.refresh_mhz, 30000u);
  EXPECT_EQ(c.content(off)->width, 16u);  // drawn again in the new mode
}

}  // namespace
}  // namespace lumaro::platform::sim
