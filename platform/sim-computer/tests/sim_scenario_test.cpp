#include "lumaro/platform/sim_scenario.h"

#include <gtest/gtest.h>

namespace lumaro::platform::sim {
namespace {

TEST(SimScenario, BuildsAdaptersMonitorsCursorAndFaults) {
  auto computer = load_scenario(R"(
# two cards
adapter description="GPU \"A\"" luid=0x1234:-2 vendor=0x10de memory_mb=64 output5=no
output name="\\\\.\\DISPLAY1" left=-1920 top=0 width=1920 height=1080 refresh_mhz=59940 format=24
output name="\\\\.\\DISPLAY2" right=100 bottom=50 attached=no content=none

adapter description="GPU B" luid=7:0
output name="X\u{D800}" width=8 height=8 content=animated
cursor x=5 y=6 visible=no
fault op="DuplicateOutput" code=0x887A0022 times=2 skip=1
)");
  ASSERT_TRUE(computer.has_value()) << computer.error().text();
  SimComputer& c = **computer;
  ASSERT_EQ(c.adapter_count(), 2u);
  const auto a = *c.adapter(0);
  EXPECT_EQ(a.description, u"GPU \"A\"");
  EXPECT_EQ(a.luid, (win32::Luid{0x1234, -2}));
  EXPECT_EQ(a.vendor_id, 0x10deu);
  EXPECT_EQ(a.memory_bytes, 64u << 20);
  EXPECT_FALSE(a.output5);

  const auto first = c.monitors_of(0);
  ASSERT_EQ(first.size(), 2u);
  const auto m1 = *c.monitor(first[0]);
  EXPECT_EQ(m1.device_name, u"\\\\.\\DISPLAY1");
  EXPECT_EQ(m1.rect, (DesktopRect{-1920, 0, 0, 1080}));
  EXPECT_EQ(m1.refresh_mhz, 59940u);
  EXPECT_EQ(m1.format, 24u);
  const auto m2 = *c.monitor(first[1]);
  EXPECT_EQ(m2.rect, (DesktopRect{0, 0, 100, 50}));
  EXPECT_FALSE(m2.attached);
  EXPECT_EQ(m2.content, MonitorContent::None);
  const auto m3 = *c.monitor(c.monitors_of(1).at(0));
  EXPECT_EQ(m3.device_name, (std::u16string{u'X', static_cast<char16_t>(0xD800)}));
  EXPECT_EQ(m3.content, MonitorContent::Animated);

  EXPECT_EQ(c.cursor().x, 5);
  EXPECT_FALSE(c.cursor().showing);
  EXPECT_FALSE(c.take_fault("DuplicateOutput").has_value());
  EXPECT_EQ(c.take_fault("DuplicateOutput"), 0x887A0022u);
  EXPECT_EQ(c.take_fault("DuplicateOutput"), 0x887A0022u);
  EXPECT_FALSE(c.take_fault("DuplicateOutput").has_value());
}

TEST(SimScenario, AcceptsDegenerateAndHugeRectanglesButNotOverflow) {
  auto computer = load_scenario(R"(
adapter description="G" luid=1:0
output name="ZERO" width=0 height=0
output name="HUGE" left=-2147483648 top=-2147483648 right=2147483647 bottom=2147483647
)");
  ASSERT_TRUE(computer.has_value()) << computer.error().text();
  const auto huge = *(*computer)->monitor((*computer)->monitors_of(0).at(1));
  EXPECT_EQ(rect_width(huge.rect), 4294967295u);
  EXPECT_EQ(rect_height(huge.rect), 4294967295u);
  // Neither can be duplicated, and nothing is allocated for them.
  EXPECT_EQ((*computer)->begin_duplication((*computer)->monitors_of(0).at(0)).code, 0x887A0004u);
  EXPECT_EQ((*computer)->begin_duplication((*computer)->monitors_of(0).at(1)).code, 0x887A0004u);
  EXPECT_EQ((*computer)->content((*computer)->monitors_of(0).at(1)), nullptr);
}

TEST(SimScenario, RefusesBadInputWithTheLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string many_adapters = [] {
    std::string s;
    for (int i = 0; i < 65; ++i) s += "adapter description=\"G\" luid=1:0\n";
    return s;
  }();
  const Case cases[] = {
      {"output name=\"X\" width=1 height=1", "scenario line 1: an output needs an adapter above it"},
      {"\nmonitor x=1", "scenario line 2: unknown keyword monitor"},
      {"adapter luid=1:0", "scenario line 1: an adapter needs description and luid"},
      {"adapter description=G luid=1:0", "scenario line 1: description must be \"quoted\""},
      {"adapter description=\"G\" luid=12", "scenario line 1: luid must be low:high"},
      {"adapter description=\"G\" luid=1:0 colour=red", "scenario line 1: unknown setting colour"},
      {"adapter description=\"G\" luid=1:0 luid=2:0", "scenario line 1: luid given twice"},
      {"adapter description=\"G luid=1:0", "scenario line 1: unterminated text"},
      {"adapter description=\"G\\q\" luid=1:0", "scenario line 1: unknown escape \\q"},
      {"adapter description=\"\\u{110000}\" luid=1:0", "scenario line 1: bad \\u{...} escape"},
      {"adapter description=\"G\" luid=1:0\noutput name=\"X\" left=2147483000 width=1000 height=1",
       "scenario line 2: left + width does not fit 32 bits"},
      {"adapter description=\"G\" luid=1:0\noutput name=\"X\" width=-1 height=1",
       "scenario line 2: width -1 is out of range (0 to 4294967295)"},
      {"adapter description=\"G\" luid=1:0\noutput name=\"X\" width=1e3 height=1",
       "scenario line 2: width is not a number: 1e3"},
      {"adapter description=\"G\" luid=1:0\noutput name=\"X\" width=1 right=1 height=1",
       "scenario line 2: an output needs width or right, and height or bottom"},
      {"adapter description=\"G\" luid=1:0\noutput name=\"X\" width=1 height=1 attached=maybe",
       "scenario line 2: attached must be yes or no"},
      {"fault op=\"X\" code=0x1 times=0", "scenario line 1: times 0 is out of range (1 to 4294967294)"},
      {"cursor x=1", "scenario line 1: a cursor needs x and y"},
      {"adapter description=\"G\" luid=1:0 =3", "scenario line 1: expected name=value, found \"\""},
      {many_adapters, "scenario line 65: more than 64 adapters"},
      {std::string(5000, '#'), "scenario line 1: the line is longer than 4096 bytes"},
      {std::string((1 << 20) + 1, '\n'), "scenario: the file is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    auto computer = load_scenario(c.text);
    ASSERT_FALSE(computer.has_value()) << c.error;
    EXPECT_EQ(computer.error().text(), c.error);
  }
}

TEST(SimScenario, MissingFileIsAnError) {
  auto computer = load_scenario_file("/nonexistent/scenario.txt");
  ASSERT_FALSE(computer.has_value());
  EXPECT_EQ(computer.error().text(), "scenario: cannot open /nonexistent/scenario.txt");
}

TEST(SimComputer, MonitorsArriveDetachAndChangeMode) {
  SimComputer c;
  const AdapterId a = c.add_adapter(AdapterSpec{});
  const MonitorId m = c.add_monitor(a, MonitorSpec{u"ONE", {0, 0, 640, 480}});
  auto begun = c.begin_duplication(m);
  ASSERT_EQ(begun.code, 0u);
  EXPECT_TRUE(c.duplication_valid(begun.ticket));

  c.set_mode(m, {0, 0, 800, 600});  // a mode change loses the duplication
  EXPECT_FALSE(c.duplication_valid(begun.ticket));
  EXPECT_EQ(c.take_update(begun.ticket).code, 0x887A0026u);
  begun = c.begin_duplication(m);
  ASSERT_EQ(begun.code, 0u);
  EXPECT_EQ(begun.ticket.width, 800u);

  c.set_attached(m, false);
  EXPECT_FALSE(c.duplication_valid(begun.ticket));
  EXPECT_EQ(c.begin_duplication(m).code, 0x887A0022u);
  c.set_attached(m, true);
  const MonitorId second = c.add_monitor(a, MonitorSpec{u"TWO", {800, 0, 1024, 768}});
  EXPECT_EQ(c.monitors_of(a), (std::vector<MonitorId>{m, second}));
  c.remove_monitor(m);
  EXPECT_EQ(c.monitors_of(a), std::vector<MonitorId>{second});
  EXPECT_FALSE(c.monitor(m).has_value());
  EXPECT_EQ(c.find_monitor("TWO"), second);
}

TEST(SimComputer, MemoryBudgetPerAdapter) {
  SimComputer c;
  AdapterSpec spec;
  spec.memory_bytes = 1000;
  const AdapterId a = c.add_adapter(spec);
  EXPECT_TRUE(c.reserve_memory(a, 600));
  EXPECT_FALSE(c.reserve_memory(a, 401));
  EXPECT_FALSE(c.reserve_memory(a, ~std::uint64_t{0}));
  c.release_memory(a, 600);
  EXPECT_TRUE(c.reserve_memory(a, 1000));
  EXPECT_EQ(c.memory_in_use(a), 1000u);
}

}  // namespace
}  // namespace lumaro::platform::sim
