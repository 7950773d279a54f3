/*
 * Drives the simulated display configuration API against small scenario computers and checks both
 * its answers and the effect on the computer. The fixture loads a fresh computer for each test,
 * and its read helper makes the size call and the query in the order a client would. Several tests
 * then edit paths from such a read and pass them back with the modes they index. Effects are read
 * from the SimComputer directly, so a wrong answer from the API cannot hide a wrong placement. The
 * last test goes through the process-wide instance and the installed computer instead.
 */
#include "lumaro/platform/display_config_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumaro/platform/sim_scenario.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::sim;

namespace lumaro::platform::display_config::sim {
namespace {

// A desk monitor and a detached one on the graphics card, and a virtual monitor (clone of nothing,
// detached) on a second adapter with one source.
constexpr const char* DESK = R"(
adapter description="GPU" luid=0x10:0 sources=2
output name="\\\\.\\DISPLAY1" width=1920 height=1080 target_id=0x101 friendly_name="Desk"
output name="\\\\.\\DISPLAY2" left=1920 width=1280 height=1024 attached=no target_id=0x102
adapter description="IDD" luid=0x20:1 sources=1
output name="\\\\.\\DISPLAY3" width=800 height=600 attached=no target_id=7 pnp="VDL" edid_product=0x4C31 friendly_name="Lumaro 1" technology=17
)";

class DisplayConfigSimTest : public ::testing::Test {
 protected:
  // The API is bound to this very computer, so a fault injected into computer_ reaches api_.
  void SetUp() override {
    auto loaded = load_scenario(DESK);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    computer_ = *loaded;
    api_ = sim_display_config(computer_);
  }

  // One answer: the arrays mean something only when rc is 0.
  struct Read {
    Win32Error rc = 0;
    std::vector<PathInfo> paths;
    std::vector<ModeInfo> modes;
  };
  // Asks for the counts, sizes the arrays and queries. A failed size call returns empty arrays; a
  // failed query leaves default entries in them, since the counts keep their values.
  Read read(std::uint32_t flags = QDC_ALL_PATHS) {
    std::uint32_t np = 0;
    std::uint32_t nm = 0;
    Read r;
    r.rc = api_->get_display_config_buffer_sizes(flags, np, nm);
    if (r.rc != 0) return r;
    r.paths.resize(np);
    r.modes.resize(nm);
    r.rc = api_->query_display_config(flags, r.paths, np, r.modes, nm);
    // Cuts the arrays to what the query actually wrote.
    r.paths.resize(np);
    r.modes.resize(nm);
    return r;
  }

  // Kept beside the API so that tests can inject faults and look at the monitors directly.
  std::shared_ptr<SimComputer> computer_;
  std::shared_ptr<DisplayConfigApi> api_;
};

TEST_F(DisplayConfigSimTest, ListsActivePathsFirstThenEveryOtherSourceOfEachTarget) {
  const Read r = read();
  ASSERT_EQ(r.rc, 0);
  // Active: DISPLAY1 on source 0. Inactive: DISPLAY1 on 1, DISPLAY2 on 0 and 1, DISPLAY3 on 0.
  ASSERT_EQ(r.paths.size(), 5u);
  // One source mode and one target mode, both for the single active path; inactive paths add none.
  ASSERT_EQ(r.modes.size(), 2u);
  const PathInfo& active = r.paths[0];
  EXPECT_EQ(active.flags, DISPLAYCONFIG_PATH_ACTIVE);
  EXPECT_EQ(active.target_info.id, 0x101u);
  EXPECT_EQ(active.source_info.id, 0u);
  // The index is resolved through the mode array of the same read, the only one it is valid for.
  const ModeInfo& source = r.modes.at(active.source_info.mode_info_idx);
  EXPECT_EQ(source.info_type, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE);
  EXPECT_EQ(source.source_mode.width, 1920u);
  EXPECT_EQ(source.source_mode.position, (PointL{0, 0}));
  const ModeInfo& target = r.modes.at(active.target_info.mode_info_idx);
  EXPECT_EQ(target.info_type, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET);
  EXPECT_EQ(target.target_mode.target_video_signal_info.v_sync_freq, (DisplayRational{60000, 1000}));

  std::vector<std::pair<std::uint32_t, std::uint32_t>> inactive;
  for (std::size_t i = 1; i < r.paths.size(); ++i) {
    EXPECT_EQ(r.paths[i].flags, 0u);
    EXPECT_EQ(r.paths[i].source_info.mode_info_idx, DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
    inactive.emplace_back(r.paths[i].target_info.id, r.paths[i].source_info.id);
  }
  // The order is by adapter, then monitor, then source id, with DISPLAY1's own source 0 left out
  // because it is the active path.
  EXPECT_EQ(inactive, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x101, 1}, {0x102, 0}, {0x102, 1}, {7, 0}}));

  const Read only_active = read(QDC_ONLY_ACTIVE_PATHS);
  ASSERT_EQ(only_active.rc, 0);
  EXPECT_EQ(only_active.paths.size(), 1u);
}

TEST_F(DisplayConfigSimTest, QueryIntoArraysTooSmallAsksForMore) {
  std::vector<PathInfo> paths(4);  // five are needed
  // More than the two modes needed, so the path array alone causes the refusal.
  std::vector<ModeInfo> modes(8);
  std::uint32_t np = 4;
  std::uint32_t nm = 8;
  EXPECT_EQ(api_->query_display_config(QDC_ALL_PATHS, paths, np, modes, nm), ERROR_INSUFFICIENT_BUFFER);
  // The refused call must not report a count.
  EXPECT_EQ(np, 4u);
  // The flags are checked before the sizes: the same short array now gives the parameter error.
  EXPECT_EQ(api_->query_display_config(0, paths, np, modes, nm), ERROR_INVALID_PARAMETER);
}

TEST_F(DisplayConfigSimTest, NamesTargetsAndSources) {
  TargetDeviceName t;
  // The low and high parts of the second adapter's luid, written 0x20:1 in the scenario.
  t.header.adapter_id = {0x20, 1};
  t.header.id = 7;
  ASSERT_EQ(api_->get_target_name(t), 0);
  EXPECT_EQ(t.flags, TARGET_NAME_EDID_IDS_VALID | TARGET_NAME_FRIENDLY_NAME_FROM_EDID);
  // The three letters VDL packed as EDID does, five bits each with A as 1: 22, 4 and 12 give
  // 0x5800 + 0x80 + 0x0C = 0x588C.
  EXPECT_EQ(t.edid_manufacture_id, 0x588C);
  EXPECT_EQ(t.edid_product_code_id, 0x4C31);
  EXPECT_EQ(t.output_technology, 17u);
  EXPECT_EQ(std::u16string(t.monitor_friendly_device_name.data()), u"Lumaro 1");

  t.header.id = 8;
  EXPECT_EQ(api_->get_target_name(t), ERROR_INVALID_PARAMETER);
  TargetDeviceName wrong_size;
  // 84 is the size that get_source_name expects, so the target call must refuse it although
  // adapter and target exist.
  wrong_size.header = {DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, 84, {0x20, 1}, 7};
  EXPECT_EQ(api_->get_target_name(wrong_size), ERROR_INVALID_PARAMETER);

  SourceDeviceName s;
  s.header.adapter_id = {0x10, 0};
  s.header.id = 0;
  ASSERT_EQ(api_->get_source_name(s), 0);
  EXPECT_EQ(std::u16string(s.view_gdi_device_name.data()), u"\\\\.\\DISPLAY1");
  s.header.id = 2;  // the adapter has two sources
  EXPECT_EQ(api_->get_source_name(s), ERROR_INVALID_PARAMETER);
}

// Validates first and applies the same configuration second, so that the unchanged state in
// between shows that validation moved nothing.
TEST_F(DisplayConfigSimTest, ApplyAttachesMovesAndDetachesAtOnceAndValidateChangesNothing) {
  const MonitorId desk = *computer_->find_monitor("\\\\.\\DISPLAY1");
  const MonitorId virt = *computer_->find_monitor("\\\\.\\DISPLAY3");
  const Read r = read();
  // The virtual monitor on source 0 of its adapter at (1920, 0), 1024 x 768 at 75 Hz; the desk
  // monitor left out.
  std::vector<ModeInfo> modes{ModeInfo::source(0, {0x20, 1}, SourceMode{1024, 768, 4, {1920, 0}})};
  // The last path of a full read is the virtual monitor on its adapter's only source, because
  // inactive paths come last and its adapter is the second one.
  PathInfo p = r.paths.back();
  ASSERT_EQ(p.target_info.id, 7u);
  p.flags = DISPLAYCONFIG_PATH_ACTIVE;
  // Index 0 refers to the one-element mode list built above, not to the modes that were read.
  p.source_info.mode_info_idx = 0;
  // No target mode is supplied, so the path's own rate applies: 75/1 becomes 75000 mHz.
  p.target_info.refresh_rate = {75, 1};
  const std::vector<PathInfo> paths{p};

  // 0x460 is the supplied configuration (0x20), validate (0x40) and allow changes (0x400).
  ASSERT_EQ(api_->set_display_config(paths, modes, 0x460), 0);
  EXPECT_FALSE(computer_->monitor(virt)->attached);
  EXPECT_EQ(computer_->recorded("SetDisplayConfig"), "0x460");

  // 0x6A0 replaces validate with apply (0x80) and adds saving to the database (0x200).
  ASSERT_EQ(api_->set_display_config(paths, modes, 0x6A0), 0);
  const MonitorSpec now = *computer_->monitor(virt);
  EXPECT_TRUE(now.attached);
  // The right edge is position plus width: 1920 + 1024 = 2944.
  EXPECT_EQ(now.rect, (DesktopRect{1920, 0, 2944, 768}));
  EXPECT_EQ(now.refresh_mhz, 75000u);
  EXPECT_EQ(now.source_id, 0u);
  // Detached only because no path names it; nothing in the call asks for it explicitly.
  EXPECT_FALSE(computer_->monitor(desk)->attached);
  // One save for two calls, since the validating call did not count.
  EXPECT_EQ(computer_->calls("SetDisplayConfig saved"), 1u);

  DisplaySettings settings;
  ASSERT_TRUE(api_->enum_display_settings_ex(u"\\\\.\\DISPLAY3", ENUM_CURRENT_SETTINGS, settings, 0));
  EXPECT_EQ(settings.position, (PointL{1920, 0}));
  EXPECT_EQ(settings.pels_width, 1024u);
  EXPECT_EQ(settings.display_frequency, 75u);
  // The same settings object is passed again, so this also shows that the call clears the values
  // left from DISPLAY3.
  ASSERT_TRUE(api_->enum_display_settings_ex(u"\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, settings, 0));
  EXPECT_EQ(settings.pels_width, 0u);  // detached: no current mode
  EXPECT_FALSE(api_->enum_display_settings_ex(u"\\\\.\\NONE", ENUM_CURRENT_SETTINGS, settings, 0));
}

TEST_F(DisplayConfigSimTest, RefusesConfigurationsThatNameNothing) {
  const Read r = read();
  const PathInfo desk = r.paths[0];
  PathInfo second = r.paths[2];  // DISPLAY2 on source 0, given the desk's target mode as its source mode
  second.flags = DISPLAYCONFIG_PATH_ACTIVE;
  // The index lies within the modes, so only the check of the mode's type can refuse it.
  second.source_info.mode_info_idx = desk.target_info.mode_info_idx;
  PathInfo bad_mode = desk;
  bad_mode.source_info.mode_info_idx = 9;
  PathInfo bad_target = desk;
  bad_target.target_info.id = 0x999;
  PathInfo inactive = desk;
  inactive.flags = 0;

  struct Case {
    const char* what;
    std::vector<PathInfo> paths;
    std::uint32_t flags;
    Win32Error rc;
  };
  // Each case departs from the accepted first one in a single respect. For the flags, 0x420 lacks
  // validate, 0x4E0 has apply (0x80) as well, and 0x1460 adds the unknown bit 0x1000.
  const std::vector<Case> cases{
      {"as read", {desk}, 0x460, 0},
      {"a mode index beyond the modes", {bad_mode}, 0x460, ERROR_INVALID_PARAMETER},
      {"an unknown target", {bad_target}, 0x460, ERROR_INVALID_PARAMETER},
      {"one target on two paths", {desk, desk}, 0x460, ERROR_INVALID_PARAMETER},
      {"no active path", {inactive}, 0x460, ERROR_INVALID_PARAMETER},
      {"neither validate nor apply", {desk}, 0x420, ERROR_INVALID_PARAMETER},
      {"validate and apply", {desk}, 0x4E0, ERROR_INVALID_PARAMETER},
      {"an unknown flag", {desk}, 0x1460, ERROR_INVALID_PARAMETER},
      {"a source mode index on a target mode", {second}, 0x460, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // All cases use the modes of the one read, which the indices in the edited paths refer to.
    EXPECT_EQ(api_->set_display_config(c.paths, r.modes, c.flags), c.rc) << c.what;
  }
}

// The scenario's exact_mode=no is what makes the monitor refuse target modes. The path as read
// carries one and fails; the same path without its index passes.
TEST_F(DisplayConfigSimTest, MonitorThatTakesNoTargetModeRefusesOne) {
  auto picky = load_scenario(R"(
adapter description="GPU" luid=1:0
output name="\\\\.\\DISPLAY1" width=640 height=480 exact_mode=no
)");
  ASSERT_TRUE(picky.has_value()) << picky.error().text();
  computer_ = *picky;
  api_ = sim_display_config(computer_);
  // Not const, because the path is edited below for the second attempt.
  Read r = read();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(api_->set_display_config(r.paths, r.modes, 0x460), ERROR_GEN_FAILURE);
  r.paths[0].target_info.mode_info_idx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  EXPECT_EQ(api_->set_display_config(r.paths, r.modes, 0x460), 0);
}

TEST_F(DisplayConfigSimTest, InjectedFailuresAnswerTheirCodes) {
  computer_->inject_fault("GetDisplayConfigBufferSizes", 31);
  EXPECT_EQ(read().rc, 31);
  computer_->inject_fault("QueryDisplayConfig", 122);
  EXPECT_EQ(read().rc, 122);
  // Each fault answers one call only, so the third read succeeds without any clearing.
  EXPECT_EQ(read().rc, 0);

  TargetDeviceName t;
  t.header.adapter_id = {0x10, 0};
  t.header.id = 0x101;
  computer_->inject_fault("DisplayConfigGetDeviceInfo.target_name", 1610);
  EXPECT_EQ(api_->get_target_name(t), 1610);
  // Code 0 is a fault of its own kind: the call reports success but fills in no names or flags.
  computer_->inject_fault("DisplayConfigGetDeviceInfo.target_name", 0);
  EXPECT_EQ(api_->get_target_name(t), 0);
  EXPECT_EQ(t.flags, 0u);  // succeeds, names nothing

  SourceDeviceName s;
  s.header.adapter_id = {0x10, 0};
  computer_->inject_fault("DisplayConfigGetDeviceInfo.source_name", 0);
  EXPECT_EQ(api_->get_source_name(s), 0);
  EXPECT_EQ(s.view_gdi_device_name[0], u'\0');
  computer_->inject_fault("DisplayConfigGetDeviceInfo.source_name", 5);
  EXPECT_EQ(api_->get_source_name(s), 5);

  // Read before the fault is injected, so that the paths are acceptable and the code can come only
  // from the fault.
  const Read r = read();
  computer_->inject_fault("SetDisplayConfig", 1610);
  EXPECT_EQ(api_->set_display_config(r.paths, r.modes, 0x6A0), 1610);

  DisplaySettings settings;
  // The code does not matter here, as this call can only answer true or false.
  computer_->inject_fault("EnumDisplaySettingsExW", 1);
  EXPECT_FALSE(api_->enum_display_settings_ex(u"\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, settings, 0));
}

TEST(DisplayConfigSystem, FollowsTheInstalledComputer) {
  auto loaded = load_scenario(DESK);
  ASSERT_TRUE(loaded.has_value());
  // Installed after loading and before the first call; the system instance has no computer of its
  // own and looks this one up each time.
  SimComputer::install(*loaded);
  std::uint32_t np = 0;
  std::uint32_t nm = 0;
  ASSERT_EQ(system_display_config().get_display_config_buffer_sizes(QDC_ONLY_ACTIVE_PATHS, np, nm), 0);
  // The desk monitor is the only attached one in the scenario.
  EXPECT_EQ(np, 1u);
  // The installed computer is shared by the whole process, so it is removed again before other
  // tests run.
  SimComputer::install(nullptr);
}

}  // namespace
}  // namespace lumaro::platform::display_config::sim
