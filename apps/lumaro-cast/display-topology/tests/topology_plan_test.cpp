// Planning on configurations built by hand.
#include <gtest/gtest.h>

#include <vector>

#include "lumaro/display_topology/display_topology.h"

namespace lumaro::display_topology {
namespace {

using platform::display_config::DISPLAYCONFIG_PATH_ACTIVE;
using platform::display_config::ModeInfo;
using platform::display_config::PathInfo;
using platform::win32::Luid;
// A path holding this index has no mode attached. The builders use it as their default, and the
// plan must return it for the monitor's target when Windows is left to choose the mode.
constexpr std::uint32_t NONE = platform::display_config::DISPLAYCONFIG_PATH_MODE_IDX_INVALID;

// Target ids are compared together with their adapter, so the monitor is the pair of IDD and 7,
// and GPU plays the unrelated adapter whose displays must be left alone.
constexpr Luid GPU{0x10, 0};
constexpr Luid IDD{0x20, -1};
constexpr TargetKey MONITOR{IDD, 7};
// The third value is in millihertz: 120000 stands for 120 Hz and comes back as the fraction
// 120000/1000.
constexpr MonitorMode MODE{2560, 1600, 120000};

// Source and target share one adapter. The active argument sets three places at once, the two
// status flags and the path flag, so a built path never contradicts itself about being active.
PathInfo path(Luid adapter, std::uint32_t source, std::uint32_t target, bool active, std::uint32_t source_mode = NONE,
              std::uint32_t target_mode = NONE) {
  PathInfo p;
  p.source_info = {adapter, source, source_mode, active ? 1u : 0u};
  p.target_info.adapter_id = adapter;
  p.target_info.id = target;
  p.target_info.mode_info_idx = target_mode;
  // The tests below expect this same value in the path planned for the monitor, so changing it
  // here means changing it there.
  p.target_info.output_technology = 17;
  p.target_info.target_available = 1;
  p.target_info.status_flags = active ? 1u : 0u;
  p.flags = active ? DISPLAYCONFIG_PATH_ACTIVE : 0;
  return p;
}

// Also serves as the expected value for the planned source mode, compared as a whole, so the fixed
// 4 must equal what the planner writes.
ModeInfo source_mode(Luid adapter, std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return ModeInfo::source(id, adapter, platform::display_config::SourceMode{w, h, 4, {x, y}});
}

// The id is what tells these modes apart when the tests check which ones were carried over; the
// signal is otherwise the same for each.
ModeInfo target_mode(Luid adapter, std::uint32_t id) {
  platform::display_config::VideoSignalInfo s;
  s.active_size = {1920, 1080};
  return ModeInfo::target(id, adapter, s);
}

// The monitor on both sources of its adapter, inactive.
std::vector<PathInfo> monitor_paths() { return {path(IDD, 0, 7, false), path(IDD, 1, 7, false)}; }

struct PositionCase {
  const char* what;
  DisplayTopology topology;
  std::int32_t x;
  std::int32_t y;
};

TEST(PlanTopology, PlacesTheMonitorRightOfTheRightmostDisplay) {
  std::vector<PositionCase> cases;
  {
    // Two displays with right edges 1920: the higher one wins.
    DisplayTopology t;
    // Right edges are 0 + 1920 and -1280 + 3200, both 1920. On the tie the smaller y wins, so the
    // expected y is -200 and not 0.
    t.modes = {source_mode(GPU, 0, 0, 0, 1920, 1080), source_mode(GPU, 1, -1280, -200, 3200, 1024)};
    t.paths = {path(GPU, 0, 1, true, 0), path(GPU, 1, 2, true, 1)};
    for (const PathInfo& p : monitor_paths()) t.paths.push_back(p);
    cases.push_back({"equal right edges", t, 1920, -200});
  }
  {
    DisplayTopology t;
    // Right edges are 1920 and 1920 + 1280 = 3200. The edge decides before the height does, so y
    // is 300 although the other display sits higher.
    t.modes = {source_mode(GPU, 0, 0, 0, 1920, 1080), source_mode(GPU, 1, 1920, 300, 1280, 1024)};
    t.paths = {path(GPU, 0, 1, true, 0), path(GPU, 1, 2, true, 1)};
    for (const PathInfo& p : monitor_paths()) t.paths.push_back(p);
    cases.push_back({"rightmost wins over higher", t, 3200, 300});
  }
  {
    // The only other display has no source mode.
    DisplayTopology t;
    // An active display without a source mode gives no edge to measure from, so the monitor falls
    // back to the origin and planning still succeeds.
    t.paths = {path(GPU, 0, 1, true, NONE)};
    for (const PathInfo& p : monitor_paths()) t.paths.push_back(p);
    cases.push_back({"no usable source mode", t, 0, 0});
  }
  {
    // A source mode index that names a target mode is not a usable source mode.
    DisplayTopology t;
    // Index 0 is within the list, so the path is not refused as referring to a missing mode; the
    // mode's type is what rules it out for placement.
    t.modes = {target_mode(GPU, 1)};
    t.paths = {path(GPU, 0, 1, true, 0)};
    for (const PathInfo& p : monitor_paths()) t.paths.push_back(p);
    cases.push_back({"source index on a target mode", t, 0, 0});
  }
  {
    DisplayTopology t;
    t.paths = monitor_paths();
    cases.push_back({"no active display", t, 0, 0});
  }
  {
    DisplayTopology t;
    // The right edge is (2147483647 - 1920) + 1920 = 2147483647, the largest 32-bit signed
    // coordinate, which is still accepted. One pixel further is refused, as the test of the
    // refusal texts shows.
    t.modes = {source_mode(GPU, 0, 2147483647 - 1920, 0, 1920, 1080)};
    t.paths = {path(GPU, 0, 1, true, 0)};
    for (const PathInfo& p : monitor_paths()) t.paths.push_back(p);
    cases.push_back({"right edge at the end of the coordinates", t, 2147483647, 0});
  }
  for (const PositionCase& c : cases) {
    auto plan = plan_topology(c.topology, MONITOR, MODE, TargetModeChoice::Exact);
    ASSERT_TRUE(plan.has_value()) << c.what << ": " << plan.error().text();
    EXPECT_EQ(plan->x, c.x) << c.what;
    EXPECT_EQ(plan->y, c.y) << c.what;
    // The monitor's path comes last in the plan, and its source index points into the plan's own
    // mode list. The position is checked here too, since plan->x and plan->y could agree while the
    // mode itself held something else.
    const ModeInfo& placed = plan->modes.at(plan->paths.back().source_info.mode_info_idx);
    EXPECT_EQ(placed.source_mode.position, (platform::display_config::PointL{c.x, c.y})) << c.what;
  }
}

TEST(PlanTopology, ChoosesAFreeSourceOfTheMonitorsAdapter) {
  struct Case {
    const char* what;
    std::vector<PathInfo> paths;
    std::uint32_t source;  // the chosen source
  };
  // Order of choice: a source used by another active display is ruled out, even if the monitor is
  // active on it; then the monitor's active path wins over inactive ones; then list order decides,
  // not the lowest id. That is why "first free path" expects 1, listed before 0.
  const std::vector<Case> cases{
      // Another display uses IDD source 0: the monitor's inactive path on source 1.
      {"active path on a used source", {path(IDD, 0, 3, true), path(IDD, 0, 7, true), path(IDD, 1, 7, false)}, 1},
      {"first free path", {path(GPU, 0, 1, true), path(IDD, 1, 7, false), path(IDD, 0, 7, false)}, 1},
      {"its own active path first", {path(GPU, 0, 1, true), path(IDD, 0, 7, false), path(IDD, 1, 7, true)}, 1},
      {"alone: first active path", {path(IDD, 0, 7, false), path(IDD, 1, 7, true)}, 1},
      {"alone and inactive: first path", {path(IDD, 1, 7, false), path(IDD, 0, 7, false)}, 1},
  };
  for (const Case& c : cases) {
    const DisplayTopology t{c.paths, {}};
    auto plan = plan_topology(t, MONITOR, MODE, TargetModeChoice::Exact);
    ASSERT_TRUE(plan.has_value()) << c.what << ": " << plan.error().text();
    EXPECT_EQ(plan->source_id, c.source) << c.what;
    EXPECT_EQ(plan->paths.back().source_info.id, c.source) << c.what;
  }
}

TEST(PlanTopology, RefusesWithItsTexts) {
  struct Case {
    DisplayTopology topology;
    std::string text;
  };
  // In the second case targets 3 and 4 occupy sources 0 and 1, leaving none for target 7. In the
  // third, the bad index 5 belongs to another display's target, yet it refuses the whole plan. In
  // the last, the right edge is 2147483647 + 1, one past the coordinate range.
  const std::vector<Case> cases{
      {{{path(GPU, 0, 1, true)}, {}}, "no display path leads to the monitor"},
      {{{path(IDD, 0, 3, true), path(IDD, 1, 4, true), path(IDD, 0, 7, false), path(IDD, 1, 7, false)}, {}},
       "every display source of the monitor's adapter is in use"},
      {{{path(GPU, 0, 1, true, 0, 5), path(IDD, 0, 7, false)}, {source_mode(GPU, 0, 0, 0, 1920, 1080)}},
       "a display path refers to mode 5, but there are only 1 modes"},
      {{{path(GPU, 0, 1, true, 0), path(IDD, 0, 7, false)}, {source_mode(GPU, 0, 2147483647, 0, 1, 1)}},
       "the monitor would lie outside the desktop's coordinates"},
  };
  for (const Case& c : cases) {
    auto plan = plan_topology(c.topology, MONITOR, MODE, TargetModeChoice::Exact);
    ASSERT_FALSE(plan.has_value()) << c.text;
    EXPECT_EQ(plan.error().text(), c.text);
  }
}

TEST(PlanTopology, KeepsTheOthersAndMapsTheirModesOnce) {
  // Two clones share source mode 1; the monitor's own old modes are dropped.
  DisplayTopology t;
  // Index 0 is the monitor's old target mode and gets dropped, so every kept index shifts: 1
  // becomes 0, 2 becomes 1 and 3 becomes 2.
  t.modes = {target_mode(IDD, 7), source_mode(GPU, 0, 0, 0, 1920, 1080), target_mode(GPU, 1), target_mode(GPU, 2)};
  t.paths = {path(GPU, 0, 1, true, 1, 2), path(GPU, 0, 2, true, 1, 3), path(IDD, 0, 7, false, NONE, 0),
             path(GPU, 1, 9, false)};
  t.paths[1].target_info.rotation = 2;  // copied unchanged

  auto plan = plan_topology(t, MONITOR, MODE, TargetModeChoice::Exact);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  // The two clones and the monitor remain; the inactive path to target 9 is left out. These sizes
  // are asserted because the indexing below relies on them.
  ASSERT_EQ(plan->paths.size(), 3u);
  ASSERT_EQ(plan->modes.size(), 5u);
  PathInfo first = t.paths[0];
  first.source_info.mode_info_idx = 0;
  first.target_info.mode_info_idx = 1;
  EXPECT_EQ(plan->paths[0], first);
  PathInfo second = t.paths[1];
  // The same new index as the first clone: a shared source mode is copied once and both paths keep
  // pointing at it, which preserves the cloning.
  second.source_info.mode_info_idx = 0;
  second.target_info.mode_info_idx = 2;
  EXPECT_EQ(plan->paths[1], second);
  EXPECT_EQ(plan->modes[0], t.modes[1]);
  EXPECT_EQ(plan->modes[1], t.modes[2]);
  EXPECT_EQ(plan->modes[2], t.modes[3]);

  const PathInfo& added = plan->paths[2];
  EXPECT_EQ(added.flags, DISPLAYCONFIG_PATH_ACTIVE);
  EXPECT_EQ(added.source_info.adapter_id, IDD);
  // New modes are appended after the three kept ones, source first and target second, giving 3 and
  // 4.
  EXPECT_EQ(added.source_info.mode_info_idx, 3u);
  EXPECT_EQ(added.target_info.mode_info_idx, 4u);
  EXPECT_EQ(added.target_info.id, 7u);
  EXPECT_EQ(added.target_info.output_technology, 17u);
  EXPECT_EQ(added.target_info.rotation, 1u);
  EXPECT_EQ(added.target_info.scaling, 1u);
  EXPECT_EQ(added.target_info.refresh_rate, (platform::display_config::DisplayRational{120000, 1000}));
  EXPECT_EQ(added.target_info.scan_line_ordering, 1u);
  // x is 1920, the right edge of the cloned desktop (0 + 1920), and y is that desktop's 0.
  EXPECT_EQ(plan->modes[3], source_mode(IDD, 0, 1920, 0, 2560, 1600));

  const ModeInfo& exact = plan->modes[4];
  EXPECT_EQ(exact.info_type, platform::display_config::DISPLAYCONFIG_MODE_INFO_TYPE_TARGET);
  EXPECT_EQ(exact.id, 7u);
  EXPECT_EQ(exact.adapter_id, IDD);
  const platform::display_config::VideoSignalInfo& s = exact.target_mode.target_video_signal_info;
  // Total size equals active size, so no blanking is counted: 2560 * 1600 * 120 = 491520000 pixels
  // per second, and 1600 lines * 120 = 192000 lines per second, written as 192000000/1000.
  EXPECT_EQ(s.pixel_rate, 2560ull * 1600 * 120);
  EXPECT_EQ(s.h_sync_freq, (platform::display_config::DisplayRational{1600 * 120000, 1000}));
  EXPECT_EQ(s.v_sync_freq, (platform::display_config::DisplayRational{120000, 1000}));
  EXPECT_EQ(s.active_size, (platform::display_config::Region2D{2560, 1600}));
  EXPECT_EQ(s.total_size, (platform::display_config::Region2D{2560, 1600}));
  EXPECT_EQ(s.video_standard, 0x000100FFu);
  EXPECT_EQ(s.scan_line_ordering, 1u);

  // Only a source mode is added for the monitor this time, so the count is 3 + 1 and its target
  // index stays empty.
  auto chosen = plan_topology(t, MONITOR, MODE, TargetModeChoice::ChosenByWindows);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->modes.size(), 4u);
  EXPECT_EQ(chosen->paths.back().target_info.mode_info_idx, NONE);
}

TEST(PlanTopology, HugeModesKeepTheirSignalInRange) {
  const DisplayTopology t{{path(IDD, 0, 7, false)}, {}};
  // The pixel product needs about 96 bits and the line rate about 64, so both hit their limits.
  // With no other display the monitor sits at the origin, and its own far edge is not held to the
  // coordinate range.
  const MonitorMode huge{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  auto plan = plan_topology(t, MONITOR, huge, TargetModeChoice::Exact);
  ASSERT_TRUE(plan.has_value());
  const platform::display_config::VideoSignalInfo& s = plan->modes.back().target_mode.target_video_signal_info;
  EXPECT_EQ(s.pixel_rate, 0xFFFFFFFFFFFFFFFFull);  // saturated, not wrapped
  EXPECT_EQ(s.h_sync_freq, (platform::display_config::DisplayRational{0xFFFFFFFF, 1}));

  // 65535 lines at 240 Hz: 15.7 MHz, which fits once the fraction is coarser.
  auto tall = plan_topology(t, MONITOR, MonitorMode{4000, 65535, 240000}, TargetModeChoice::Exact);
  // 65535 * 240000 = 15728400000 exceeds 32 bits, so a denominator of 1000 cannot be kept. The
  // test accepts any fraction within 0.1 percent of 15728400 Hz instead of fixing one.
  ASSERT_TRUE(tall.has_value());
  const platform::display_config::DisplayRational h =
      tall->modes.back().target_mode.target_video_signal_info.h_sync_freq;
  ASSERT_NE(h.denominator, 0u);
  EXPECT_NEAR(double(h.numerator) / h.denominator, 65535.0 * 240, 65535.0 * 240 * 1e-3);
}

TEST(PlanTakeOff, LeavesTheMonitorOut) {
  DisplayTopology t;
  t.modes = {source_mode(IDD, 0, 1920, 0, 800, 600), source_mode(GPU, 0, 0, 0, 1920, 1080)};
  t.paths = {path(IDD, 0, 7, true, 0), path(GPU, 0, 1, true, 1), path(IDD, 1, 7, false)};
  auto plan = plan_take_off(t, MONITOR);
  // Two layers: the outer one fails with a refusal text, the inner one is empty when there is
  // nothing to change.
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  ASSERT_EQ((*plan)->paths.size(), 1u);
  EXPECT_EQ((*plan)->paths[0].target_info.id, 1u);
  // The monitor's mode at index 0 is gone, so the remaining display's index moves from 1 to 0.
  EXPECT_EQ((*plan)->paths[0].source_info.mode_info_idx, 0u);
  EXPECT_EQ((*plan)->modes, (std::vector<ModeInfo>{t.modes[1]}));

  struct Case {
    const char* what;
    std::vector<PathInfo> paths;
    std::string refusal;  // empty: nothing to do
  };
  // A monitor that has a path but is inactive is a success with no plan, unlike one with no path
  // at all. An inactive GPU path does not count as a remaining display, so the third case is
  // refused.
  const std::vector<Case> cases{
      {"no path", {path(GPU, 0, 1, true)}, "no display path leads to the monitor"},
      {"inactive", {path(GPU, 0, 1, true), path(IDD, 0, 7, false)}, ""},
      {"the only display", {path(IDD, 0, 7, true), path(GPU, 0, 1, false)},
       "it is the only display on the desktop, so it is left on (no display would remain)"},
      {"another display with a bad mode", {path(IDD, 0, 7, true), path(GPU, 0, 1, true, 4)},
       "a display path refers to mode 4, but there are only 0 modes"},
  };
  for (const Case& c : cases) {
    auto r = plan_take_off(DisplayTopology{c.paths, {}}, MONITOR);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what;
      EXPECT_FALSE(r->has_value()) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().text(), c.refusal) << c.what;
    }
  }
}

TEST(FindListedMonitor, OneNameTwiceCannotBeToldApart) {
  const std::vector<ListedMonitor> list{{"Lumaro 1", std::nullopt, {IDD, 1}, false},
                                        {"VDD by HRW", std::nullopt, {IDD, 2}, false},
                                        {"VDD by HRW", std::nullopt, {IDD, 3}, false}};
  // The duplicate name further down the list does not disturb a lookup of a unique one.
  auto one = find_listed_monitor(list, "Lumaro 1");
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->target, (TargetKey{IDD, 1}));
  // Names match by exact case, and finding no match is an empty success, not an error.
  auto none = find_listed_monitor(list, "lumaro 1");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Two matches are an error and not a first-match pick, because the targets 2 and 3 differ and
  // the wrong monitor could be changed.
  auto two = find_listed_monitor(list, "VDD by HRW");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().text(),
            "Windows lists 2 monitors named \"VDD by HRW\", which cannot be told apart; set the Virtual Display "
            "Driver to one monitor");
}

}  // namespace
}  // namespace lumaro::display_topology
