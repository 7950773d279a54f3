// The desktop app's repair and cable set-up running the installed lumaro-setup: `cmake --install`
// puts the helper into an install folder on the simulated computer's drive C, the app beside it
// finds it there and passes its folder as the helper names it, and the helper's steps change the
// simulated computer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lumaro/desktop/setup_helper.h"
#include "lumaro/platform/device_tree.h"
#include "lumaro/platform/elevated_start.h"
#include "lumaro/platform/sandbox.h"
#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

namespace sapi = platform::setup_api;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "C:\\Program Files\\KIVO";
constexpr const char* kAppFolder = "C:\\Program Files\\KIVO\\bin";
constexpr std::string_view kPhone = "USB\\VID_18D1&PID_4EE7\\QK7PW20ZTNM";
constexpr std::string_view kAdb = "USB\\VID_18D1&PID_4EE7&MI_01\\6&2A1B&0&0001";

sapi::DeviceEntry usb_device(std::string id, std::vector<std::string> hardware_ids, std::string parent = {}) {
  sapi::DeviceEntry device;
  device.id = std::move(id);
  device.parent = std::move(parent);
  device.class_guid = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";
  device.class_name = "USBDevice";
  device.hardware_ids = std::move(hardware_ids);
  return device;
}

// A phone with file transfer and its debugging interface.
bool plug_in_phone(const std::string& root) {
  return sapi::change_device_tree(root, [](sapi::DeviceTree& tree) {
    auto whole = usb_device(std::string(kPhone), {"USB\\VID_18D1&PID_4EE7&REV_0440", "USB\\VID_18D1&PID_4EE7"});
    whole.compatible_ids = {"USB\\COMPOSITE"};
    whole.service = "usbccgp";
    auto mtp = usb_device("USB\\VID_18D1&PID_4EE7&MI_00\\6&2A1B&0&0000", {"USB\\VID_18D1&PID_4EE7&MI_00"},
                          std::string(kPhone));
    mtp.compatible_ids = {"USB\\Class_06&SubClass_01&Prot_01"};
    mtp.service = "WUDFRd";
    auto adb = usb_device(std::string(kAdb), {"USB\\VID_18D1&PID_4EE7&MI_01"}, std::string(kPhone));
    adb.compatible_ids = {"USB\\Class_ff&SubClass_42&Prot_01"};
    tree.devices.push_back(whole);
    tree.devices.push_back(mtp);
    tree.devices.push_back(adb);
    return true;
  });
}

class InstalledHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sapi::prepare_computer(root_));
    ASSERT_TRUE(sapi::write_install_folder(root_, kAppFolder));
    platform::sandbox::Sandbox sandbox(root_);
    ASSERT_TRUE(sandbox.set_elevated(true));
    const test_support::ChildResult installed =
        test_support::run_child(LUMARO_CMAKE, {"--install", LUMARO_BUILD_DIR, "--component", "setup", "--prefix",
                                                sandbox.local(kPrefix)});
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    app_folder_ = sandbox.local(kAppFolder);
    ::setenv("LM_SIM_ROOT", root_.c_str(), 1);

    context_.executable = [this]() -> std::expected<fs::path, std::string> { return app_folder_ / "lumaro"; };
    context_.launcher = platform::elevated_start::linux_elevated_launcher();
    context_.log = log_.sink();
    context_.folder_name = [root = root_](const fs::path& folder) {
      return platform::sandbox::Sandbox(root).windows(folder.string()).value_or(folder.string());
    };
    context_.cable_target = [](std::string_view id) -> std::optional<host_app::CableTargetInfo> {
      if (id != "connect:usb:QK7PW20ZTNM") return std::nullopt;
      return host_app::CableTargetInfo{"Pixel 8", std::string(kPhone), false};
    };
    context_.refresh = [this] { ++refreshes_; };
  }
  void TearDown() override { ::unsetenv("LM_SIM_ROOT"); }
  std::string joined() const {
    std::string text;
    for (const std::string& line : log_.lines()) text += line + "\n";
    return text;
  }

  test_support::TempFolder temp_{"lm-installed-helper"};
  std::string root_ = (temp_.path() / "root").string();
  fs::path app_folder_;
  test_support::LogLines log_;
  SetupHelperContext context_;
  int refreshes_ = 0;
};

TEST_F(InstalledHelperTest, RepairAndCableSetUpRunTheInstalledHelper) {
  EXPECT_TRUE(fs::is_regular_file(app_folder_ / "lumaro-setup"));
  EXPECT_TRUE(fs::is_regular_file(app_folder_ / "lumaro-sim-netsh"));

  EXPECT_EQ(repair(context_), RepairOutcome::Done) << joined();
  EXPECT_TRUE(log_.has("ui: repair: the helper exited with code 0")) << joined();
  EXPECT_TRUE(sapi::display_driver_offered(root_)) << "install set the display driver up";

  ASSERT_TRUE(plug_in_phone(root_));
  EXPECT_EQ(run_cable_setup(context_, "connect:usb:QK7PW20ZTNM", CableDirection::Bind), RepairOutcome::Done)
      << joined();
  const sapi::DeviceTree bound = sapi::read_device_tree(root_);
  ASSERT_NE(bound.find(kAdb), nullptr);
  EXPECT_EQ(bound.find(kAdb)->service, "WinUSB");
  EXPECT_EQ(run_cable_setup(context_, "connect:usb:QK7PW20ZTNM", CableDirection::Unbind), RepairOutcome::Done)
      << joined();
  EXPECT_EQ(sapi::read_device_tree(root_).find(kAdb), nullptr);
  EXPECT_EQ(refreshes_, 2);
}

}  // namespace
}  // namespace lumaro::desktop
