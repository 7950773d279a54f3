// The topology operations on the simulated computer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumaro/display_topology/display_topology.h"
#include "lumaro/platform/display_config_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"

namespace lumaro::display_topology {
namespace {

namespace sim = platform::sim;

// A desk monitor; the own driver's adapter with two virtual monitors (one reporting its
// manufacturer byte-swapped) and one without valid EDID ids; the outside driver's monitor.
constexpr const char* DESK = R"(
adapter description="GPU" luid=0x10:0 sources=2
output name="\\\\.\\DISPLAY1" width=1920 height=1080 friendly_name="Desk"
adapter description="Lumaro IDD" luid=0x20:0 sources=2
output name="\\\\.\\DISPLAY5" left=1920 width=2560 height=1600 attached=no pnp="VDL" friendly_name="Lumaro Tab \t " refresh_mhz=120000
output name="\\\\.\\DISPLAY6" width=1280 height=800 attached=no edid_manufacturer=0x8C58 friendly_name="Lumaro Phone"
output name="\\\\.\\DISPLAY7" width=640 height=480 attached=no pnp="VDL" edid_valid=no friendly_name="Hidden"
adapter description="VDD" luid=0x30:0 sources=1
output name="\\\\.\\DISPLAY9" width=1920 height=1080 attached=no pnp="HRW" edid_product=0x3713 friendly_name="Any"
)";

// Width, height and refresh rate in thousandths of a hertz: 120 Hz.
constexpr MonitorMode TAB_MODE{2560, 1600, 120000};

// Runs each test on a simulated computer loaded from text. The computer is also installed
// globally, because the DXGI enumeration is called without an API object and has to see the same
// monitors as the display configuration calls.
class TopologyTest : public ::testing::Test {
 protected:
  // May be called again within a test to switch to another scenario; faults and call counts belong
  // to the computer and start afresh with it. A failed ASSERT leaves only this function, not the
  // calling test.
  void load(const char* scenario) {
    auto loaded = sim::load_scenario(scenario);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    computer_ = *loaded;
    sim::SimComputer::install(computer_);
    api_ = platform::display_config::sim::sim_display_config(computer_);
  }
  void SetUp() override { load(DESK); }
  // Uninstalled so that the next test does not find this test's computer.
  void TearDown() override { sim::SimComputer::install(nullptr); }

  // The result is dereferenced unchecked, so the name must exist in the loaded scenario.
  sim::MonitorId id(const char* gdi_name) { return *computer_->find_monitor(gdi_name); }
  // Changes the simulated computer directly, without a SetDisplayConfig call, so the call counts
  // stay as they are.
  void attach(const char* gdi_name) { computer_->set_attached(id(gdi_name), true); }
  MonitorState state(std::string_view name, bool outside = false) {
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the test goes on with a default state.
    auto s = find_monitor_output(*api_, outside, name);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s.value_or(MonitorState{});
  }

  std::shared_ptr<sim::SimComputer> computer_;
  std::shared_ptr<platform::display_config::DisplayConfigApi> api_;
};

TEST_F(TopologyTest, ListsEachFamilyByItsEdidIds) {
  attach("\\\\.\\DISPLAY6");  // on the free source 0 of its adapter, overlapping nothing on its own
  auto own = read_listed_monitors(*api_, false);
  ASSERT_TRUE(own.has_value()) << own.error().text();
  // The active path comes first; the monitor without valid EDID ids and the desk are never listed.
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].name, "Lumaro Phone");
  EXPECT_EQ((*own)[0].source_name, "\\\\.\\DISPLAY6");
  EXPECT_TRUE((*own)[0].duplicate);  // (0, 0) 1280 x 800 overlaps the desk
  EXPECT_EQ((*own)[1].name, "Lumaro Tab");  // trailing white space removed
  // No source name, because none of this monitor's paths is active.
  EXPECT_EQ((*own)[1].source_name, std::nullopt);
  EXPECT_FALSE((*own)[1].duplicate);
  EXPECT_EQ((*own)[1].target.adapter, (platform::win32::Luid{0x20, 0}));

  auto outside = read_listed_monitors(*api_, true);
  ASSERT_TRUE(outside.has_value()) << outside.error().text();
  ASSERT_EQ(outside->size(), 1u);
  // The fixed name replaces the scenario's friendly name "Any". The product code 0x3713 matches
  // because it is 0x1337 with its bytes swapped.
  EXPECT_EQ((*outside)[0].name, "VDD by HRW");
}

TEST_F(TopologyTest, NamesAreDecodedAndOnlyValidEdidIdsCount) {
  // A ends in an unpaired surrogate and a wide space, and B's 64 characters fill the name field
  // without a terminator. C has the right ids but they are flagged invalid, D's product code is
  // one too high, and E's maker differs from VDL in the last letter.
  load(R"(
adapter description="IDD" luid=0x20:0
output name="A" width=8 height=8 attached=no pnp="VDL" friendly_name="Broken \u{D800}\u{3000}"
output name="B" width=8 height=8 attached=no pnp="VDL" friendly_name="0123456789012345678901234567890123456789012345678901234567890123"
output name="C" width=8 height=8 attached=no pnp="HRW" edid_product=0x1337 edid_valid=no
output name="D" width=8 height=8 attached=no pnp="HRW" edid_product=0x1338
output name="E" width=8 height=8 attached=no pnp="VDM" friendly_name="Other maker"
)");
  auto own = read_listed_monitors(*api_, false);
  ASSERT_TRUE(own.has_value()) << own.error().text();
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].name, "Broken \xEF\xBF\xBD");  // unpaired surrogate replaced, ideographic space trimmed
  EXPECT_EQ((*own)[1].name, "0123456789012345678901234567890123456789012345678901234567890123");
  auto outside = read_listed_monitors(*api_, true);
  ASSERT_TRUE(outside.has_value()) << outside.error().text();
  EXPECT_TRUE(outside->empty());
}

TEST_F(TopologyTest, DuplicatesShareASourceOrOverlap) {
  auto topology = query_display_config(*api_);
  ASSERT_TRUE(topology.has_value());
  auto listed = read_display_names(*api_, false, *topology);
  ASSERT_TRUE(listed.has_value());
  // With nothing attached on the own adapter the scenario's order holds, so the first entry is
  // Lumaro Tab. Its real key is needed because the topologies below are made by hand, while the
  // names are still asked of the simulated computer.
  const TargetKey tab = (*listed)[0].target;
  // An active path from the given source to the target, both on the target's adapter; mode is an
  // index into the modes of the same case.
  auto path = [](TargetKey t, std::uint32_t source, std::uint32_t mode) {
    platform::display_config::PathInfo p;
    p.source_info = {t.adapter, source, mode, 1};
    p.target_info.adapter_id = t.adapter;
    p.target_info.id = t.id;
    p.flags = platform::display_config::DISPLAYCONFIG_PATH_ACTIVE;
    return p;
  };
  // A 1920 x 1080 source mode whose left edge lies at x, level with the others.
  auto at = [](platform::win32::Luid a, std::uint32_t source, std::int32_t x) {
    return platform::display_config::ModeInfo::source(source, a,
                                                      platform::display_config::SourceMode{1920, 1080, 4, {x, 0}});
  };
  struct Case {
    const char* what;
    DisplayTopology topology;
    bool duplicate;
  };
  // Another target of the own adapter, outside the family, so that the two can share a source.
  const TargetKey other{tab.adapter, 0x1100 + id("\\\\.\\DISPLAY7")};
  // The first display spans x from 0 to 1920, so a second at 1920 only touches it and one at 1919
  // shares a column. The first case lies far apart and can be a duplicate through the shared
  // source alone. In the last case index 9 lies outside an array of one mode, so there is no
  // rectangle to compare.
  const std::vector<Case> cases{
      {"same source, far apart", {{path(other, 0, 0), path(tab, 0, 1)}, {at(tab.adapter, 0, 0), at(tab.adapter, 0, 5000)}}, true},
      {"touching", {{path(other, 0, 0), path(tab, 1, 1)}, {at(tab.adapter, 0, 0), at(tab.adapter, 1, 1920)}}, false},
      {"overlapping by one pixel", {{path(other, 0, 0), path(tab, 1, 1)}, {at(tab.adapter, 0, 0), at(tab.adapter, 1, 1919)}}, true},
      {"no usable mode", {{path(other, 0, 0), path(tab, 1, 9)}, {at(tab.adapter, 0, 0)}}, false},
  };
  for (const Case& c : cases) {
    auto names = read_display_names(*api_, false, c.topology);
    ASSERT_TRUE(names.has_value()) << c.what << ": " << names.error().text();
    // The other target has no valid EDID ids, so only the tablet is listed although both paths are
    // active.
    ASSERT_EQ(names->size(), 1u) << c.what;
    EXPECT_EQ((*names)[0].duplicate, c.duplicate) << c.what;
  }
}

TEST_F(TopologyTest, ExtendsToTheRightAndTakesOffAgain) {
  EXPECT_EQ(state("Lumaro Tab").kind, MonitorState::Kind::NotExtended);
  auto extended = extend_monitor(*api_, false, "Lumaro Tab", TAB_MODE);
  ASSERT_TRUE(extended.has_value()) << extended.error().text();
  EXPECT_EQ(*extended, "extended at (1920, 0) on display source 0, 2560x1600 at 120000 mHz");
  // The record holds the latest call, which is the applying one; the validation before it used
  // other flags.
  EXPECT_EQ(computer_->recorded("SetDisplayConfig"), "0x6a0");
  // Two calls were made, but the validation does not save.
  EXPECT_EQ(computer_->calls("SetDisplayConfig saved"), 1u);
  const sim::MonitorSpec tab = *computer_->monitor(id("\\\\.\\DISPLAY5"));
  EXPECT_TRUE(tab.attached);
  // Left edge at the desk's width, right edge at 1920 + 2560 = 4480.
  EXPECT_EQ(tab.rect, (sim::DesktopRect{1920, 0, 4480, 1600}));
  EXPECT_TRUE(computer_->monitor(id("\\\\.\\DISPLAY1"))->attached);
  EXPECT_EQ(state("Lumaro Tab"), (MonitorState{MonitorState::Kind::Shown, "\\\\.\\DISPLAY5"}));
  EXPECT_EQ(check_streamed_monitor("\\\\.\\DISPLAY5"), (StreamedSize{2560, 1600}));

  // A second monitor goes right of the first.
  auto phone = extend_monitor(*api_, false, "Lumaro Phone", MonitorMode{1280, 800, 60000});
  ASSERT_TRUE(phone.has_value()) << phone.error().text();
  EXPECT_EQ(*phone, "extended at (4480, 0) on display source 1, 1280x800 at 60000 mHz");

  auto off = take_off_desktop(*api_, false, "Lumaro Tab");
  ASSERT_TRUE(off.has_value()) << off.error().text();
  EXPECT_EQ(*off, "taken off the desktop");
  EXPECT_EQ(computer_->recorded("SetDisplayConfig"), "0x6a0");
  EXPECT_FALSE(computer_->monitor(id("\\\\.\\DISPLAY5"))->attached);
  // The remaining monitor must survive, since the new configuration lists every other active
  // display.
  EXPECT_TRUE(computer_->monitor(id("\\\\.\\DISPLAY6"))->attached);
  EXPECT_EQ(state("Lumaro Tab").kind, MonitorState::Kind::NotExtended);

  // Repeating the operation succeeds and only the text differs; the same goes for a name that is
  // not listed.
  EXPECT_EQ(take_off_desktop(*api_, false, "Lumaro Tab"), "off the desktop already");
  EXPECT_EQ(take_off_desktop(*api_, false, "Lumaro 9"), "not listed by Windows any more (nothing to take off the desktop)");
}

TEST_F(TopologyTest, OutsideDriversMonitorIsAppliedWithoutSaving) {
  auto extended = extend_monitor(*api_, true, "VDD by HRW", MonitorMode{1920, 1080, 60000});
  ASSERT_TRUE(extended.has_value()) << extended.error().text();
  EXPECT_EQ(*extended, "extended at (1920, 0) on display source 0, 1920x1080 at 60000 mHz");
  // Differs from the 0x6a0 of the own driver's monitor by 0x200, and no call is counted as saved.
  EXPECT_EQ(computer_->recorded("SetDisplayConfig"), "0x4a0");
  EXPECT_EQ(computer_->calls("SetDisplayConfig saved"), 0u);
  EXPECT_EQ(state("VDD by HRW", true).kind, MonitorState::Kind::Shown);
  EXPECT_EQ(take_off_desktop(*api_, true, "VDD by HRW"), "taken off the desktop");
  // Taking the monitor off is saved, although extending it was not.
  EXPECT_EQ(computer_->recorded("SetDisplayConfig"), "0x6a0");
}

TEST_F(TopologyTest, FallsBackToATargetModeChosenByWindows) {
  // With exact_mode=no the simulated monitor refuses a configuration that brings its own target
  // mode.
  load(R"(
adapter description="GPU" luid=0x10:0
output name="\\\\.\\DISPLAY1" width=1920 height=1080
adapter description="IDD" luid=0x20:0
output name="\\\\.\\DISPLAY5" width=2560 height=1600 attached=no pnp="VDL" friendly_name="Lumaro Tab" exact_mode=no
)");
  auto extended = extend_monitor(*api_, false, "Lumaro Tab", TAB_MODE);
  ASSERT_TRUE(extended.has_value()) << extended.error().text();
  EXPECT_EQ(*extended, "extended at (1920, 0) on display source 0, 2560x1600 at 120000 mHz, target mode chosen by Windows");
  // The refused validation, the accepted validation of the second choice, and the applying call.
  EXPECT_EQ(computer_->calls("SetDisplayConfig"), 3u);
  // The path carries the wanted refresh rate even when it has no target mode.
  EXPECT_EQ(computer_->monitor(id("\\\\.\\DISPLAY5"))->refresh_mhz, 120000u);
}

TEST_F(TopologyTest, ExtendFailuresNameTheirCause) {
  // The fault hits the named call with the given code as often as times says, after letting the
  // first skip calls through. The last field is the number of SetDisplayConfig calls expected by
  // the end.
  struct Case {
    const char* what;
    std::string op;
    std::uint32_t code;
    std::uint32_t times;
    std::uint32_t skip;
    std::string text;
    std::uint64_t set_calls;
  };
  // Two faults refuse the validation of both target modes, hence two calls. Skipping one call lets
  // the first validation pass and makes the applying call fail; the other target mode is then not
  // tried, so there are two calls again. The reading failures come before any call that could
  // change the desktop.
  const std::vector<Case> cases{
      {"both validations refused", "SetDisplayConfig", 31, 2, 0,
       "Exact target mode refused: SetDisplayConfig (flags 0x460) failed: Win32 error 31; ChosenByWindows target "
       "mode refused: SetDisplayConfig (flags 0x460) failed: Win32 error 31",
       2},
      {"apply refused", "SetDisplayConfig", 5, 1, 1, "SetDisplayConfig (flags 0x6a0) failed: Win32 error 5", 2},
      {"sizes", "GetDisplayConfigBufferSizes", 31, 1, 0, "GetDisplayConfigBufferSizes failed: Win32 error 31", 0},
      {"read", "QueryDisplayConfig", 87, 1, 0, "QueryDisplayConfig failed: Win32 error 87", 0},
      {"target name", "DisplayConfigGetDeviceInfo.target_name", 1610, 1, 0,
       "DisplayConfigGetDeviceInfo (target name) failed: Win32 error 1610", 0},
  };
  for (const Case& c : cases) {
    // A fresh computer for each case, so that counts and leftover faults do not carry over.
    load(DESK);
    computer_->inject_fault(c.op, c.code, c.times, c.skip);
    auto extended = extend_monitor(*api_, false, "Lumaro Tab", TAB_MODE);
    ASSERT_FALSE(extended.has_value()) << c.what;
    EXPECT_EQ(extended.error().text(), c.text) << c.what;
    EXPECT_EQ(computer_->calls("SetDisplayConfig"), c.set_calls) << c.what;
    // Whatever the step that failed, the monitor must still be off the desktop.
    EXPECT_FALSE(computer_->monitor(id("\\\\.\\DISPLAY5"))->attached) << c.what;
  }

  load(DESK);
  EXPECT_EQ(extend_monitor(*api_, false, "Lumaro 9", TAB_MODE).error().text(),
            "Windows does not list it among the displays");
  attach("\\\\.\\DISPLAY6");
  attach("\\\\.\\DISPLAY7");  // both sources of the own adapter are taken
  EXPECT_EQ(extend_monitor(*api_, false, "Lumaro Tab", TAB_MODE).error().text(),
            "every display source of the monitor's adapter is in use");
  // Neither the missing monitor nor the missing source gets as far as a validation.
  EXPECT_EQ(computer_->calls("SetDisplayConfig"), 0u);
}

TEST_F(TopologyTest, TakeOffLeavesTheLastDisplayOn) {
  // The tablet is the only monitor and it is attached, so taking it off would leave an empty
  // desktop.
  load(R"(
adapter description="IDD" luid=0x20:0
output name="\\\\.\\DISPLAY5" width=2560 height=1600 pnp="VDL" friendly_name="Lumaro Tab"
)");
  auto off = take_off_desktop(*api_, false, "Lumaro Tab");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().text(), "it is the only display on the desktop, so it is left on (no display would remain)");
  EXPECT_TRUE(computer_->monitor(id("\\\\.\\DISPLAY5"))->attached);
  // The plan itself is refused, before Windows is asked to validate anything.
  EXPECT_EQ(computer_->calls("SetDisplayConfig"), 0u);

  // A failed validation changes nothing and is not applied.
  load(DESK);
  ASSERT_TRUE(extend_monitor(*api_, false, "Lumaro Tab", TAB_MODE).has_value());
  computer_->inject_fault("SetDisplayConfig", 87);
  // The flags in the text are those of the validation, which shows that the applying call was not
  // the one that failed.
  EXPECT_EQ(take_off_desktop(*api_, false, "Lumaro Tab").error().text(),
            "SetDisplayConfig (flags 0x460) failed: Win32 error 87");
  EXPECT_TRUE(computer_->monitor(id("\\\\.\\DISPLAY5"))->attached);
}

TEST_F(TopologyTest, MonitorStatesInTheirOrder) {
  EXPECT_EQ(state("Lumaro 9").kind, MonitorState::Kind::NotListed);
  // Exists on the own adapter, but its EDID ids are not valid, so it is treated like an unknown
  // name.
  EXPECT_EQ(state("Hidden").kind, MonitorState::Kind::NotListed);
  EXPECT_EQ(state("Lumaro Tab").kind, MonitorState::Kind::NotExtended);
  attach("\\\\.\\DISPLAY6");  // lies over the desk
  // It sits at (0, 0) with 1280 x 800, inside the desk's 1920 x 1080. The overlap is reported
  // before DXGI is asked.
  EXPECT_EQ(state("Lumaro Phone").kind, MonitorState::Kind::Duplicate);
  attach("\\\\.\\DISPLAY5");  // right of the desk
  EXPECT_EQ(state("Lumaro Tab"), (MonitorState{MonitorState::Kind::Shown, "\\\\.\\DISPLAY5"}));
  // Windows names a source that DXGI does not list (yet).
  computer_->inject_fault("DisplayConfigGetDeviceInfo.source_name", 0, 2);
  // Code 0 lets the call succeed but with a name that matches no output. The fault is set for two
  // calls because both own monitors are active by now and each has its source name read.
  EXPECT_EQ(state("Lumaro Tab").kind, MonitorState::Kind::NotInDxgi);

  // With a real error code the same call fails, and the result is an error instead of a state.
  computer_->inject_fault("DisplayConfigGetDeviceInfo.source_name", 5);
  EXPECT_EQ(find_monitor_output(*api_, false, "Lumaro Tab").error().text(),
            "DisplayConfigGetDeviceInfo (source name) failed: Win32 error 5");
  // This call comes last in find_monitor_output, so the fault only shows for a monitor that is
  // listed, extended and no duplicate.
  computer_->inject_fault("EnumOutputs", platform::win32::DXGI_ERROR_INVALID_CALL);
  EXPECT_EQ(find_monitor_output(*api_, false, "Lumaro Tab").error().text(),
            platform::win32::failed_text("EnumOutputs", platform::win32::DXGI_ERROR_INVALID_CALL));
}

TEST_F(TopologyTest, QueryRetriesWhileTheConfigurationChanges) {
  // Code 122 is the answer for a buffer that is too small, the one failure that is retried. Two
  // faults leave the third and last try to succeed.
  computer_->inject_fault("QueryDisplayConfig", 122, 2);
  auto twice = query_display_config(*api_);
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  // One path for each pairing of source and output on an adapter: 2 x 1 for the GPU, 2 x 3 for the
  // own driver and 1 x 1 for the outside driver, 9 in all.
  EXPECT_EQ(twice->paths.size(), 1u + 1 + 2 + 2 + 2 + 1);  // the desk active, then every other source path
  // Only the desk is active, and it brings one source mode and one target mode.
  EXPECT_EQ(twice->modes.size(), 2u);

  computer_->inject_fault("QueryDisplayConfig", 122, 3);
  auto thrice = query_display_config(*api_);
  ASSERT_FALSE(thrice.has_value());
  EXPECT_EQ(thrice.error().text(), "the display configuration kept changing while it was read");
  // Three tries in each of the two queries, and each try asks for the sizes again.
  EXPECT_EQ(computer_->calls("GetDisplayConfigBufferSizes"), 6u);
}

TEST_F(TopologyTest, OutsideDriverSetToTwoMonitorsCannotBeToldApart) {
  // The second monitor reports its maker as 0x5722, which is 0x2257 with the bytes swapped, so
  // both belong to the family and both get the fixed name.
  load(R"(
adapter description="GPU" luid=0x10:0
output name="\\\\.\\DISPLAY1" width=1920 height=1080
adapter description="VDD" luid=0x30:0
output name="\\\\.\\DISPLAY9" width=1920 height=1080 attached=no pnp="HRW" edid_product=0x1337
output name="\\\\.\\DISPLAY10" width=1920 height=1080 attached=no edid_manufacturer=0x5722 edid_product=0x1337
)");
  const std::string text =
      "Windows lists 2 monitors named \"VDD by HRW\", which cannot be told apart; set the Virtual Display Driver to "
      "one monitor";
  // All three operations look the name up in the same way, so each must stop with this text
  // instead of picking one of the two.
  EXPECT_EQ(extend_monitor(*api_, true, "VDD by HRW", TAB_MODE).error().text(), text);
  EXPECT_EQ(take_off_desktop(*api_, true, "VDD by HRW").error().text(), text);
  EXPECT_EQ(find_monitor_output(*api_, true, "VDD by HRW").error().text(), text);
}

TEST_F(TopologyTest, StreamedMonitorMustBeAttachedAndOfAStreamableSize) {
  // OK has the largest allowed width and the smallest allowed height, which shows that both limits
  // are inclusive. The next three each break one limit by a single pixel, once too small and twice
  // too large.
  load(R"(
adapter description="GPU" luid=0x10:0
output name="OK" width=8192 height=2
output name="NARROW" left=9000 width=1 height=600
output name="WIDE" left=20000 width=8193 height=600
output name="TALL" top=20000 width=600 height=8193
output name="OFF" width=600 height=600 attached=no
)");
  struct Case {
    const char* name;
    std::string error;  // empty: the size below
  };
  // OFF exists but is detached, while GONE does not exist at all. Only attached outputs are
  // searched, so both give the same text.
  const std::vector<Case> cases{
      {"OK", ""},
      {"NARROW", "the monitor is 1 pixels across; the protocol allows 2 to 8192"},
      {"WIDE", "the monitor is 8193 pixels across; the protocol allows 2 to 8192"},
      {"TALL", "the monitor is 8193 pixels across; the protocol allows 2 to 8192"},
      {"OFF", "monitor OFF is no longer attached"},
      {"GONE", "monitor GONE is no longer attached"},
  };
  for (const Case& c : cases) {
    auto size = check_streamed_monitor(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(size, (StreamedSize{8192, 2})) << c.name;
    } else {
      ASSERT_FALSE(size.has_value()) << c.name;
      EXPECT_EQ(size.error().text(), c.error) << c.name;
    }
  }
  // A failed enumeration must come through with its own text and not be reported as a detached
  // monitor.
  computer_->inject_fault("EnumOutputs", platform::win32::DXGI_ERROR_INVALID_CALL);
  EXPECT_EQ(check_streamed_monitor("OK").error().text(),
            platform::win32::failed_text("EnumOutputs", platform::win32::DXGI_ERROR_INVALID_CALL));
}

}  // namespace
}  // namespace lumaro::display_topology
