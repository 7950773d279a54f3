// The setup steps over the Windows implementation on one sandbox computer.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lumaro/windows_setup/cable_setup.h"
#include "lumaro/windows_setup/report.h"
#include "lumaro/windows_setup/steps.h"
#include "sandbox_computer.h"

namespace lumaro::windows_setup::test {
namespace {

namespace sapi = platform::setup_api;

// Runs whole setup steps against system_ and trust_, then looks at what they left in the device
// tree, the records and the files under root_. State carries over between runs within one test,
// which is how a repeated install and the uninstall are checked.
class WindowsStepsTest : public SandboxComputer {
 protected:
  void SetUp() override {
    SandboxComputer::SetUp();
    // Set after the base SetUp so that nothing there can overwrite it.
    // verify_catalog_in_new_process starts this program.
    layers_.self_program = LM_VERIFY_CATALOG_HELPER;
  }
  // The report is new for each call, so its exit code and lines belong to that step alone. The
  // argument is fixed to kInstall; steps that take a device id, such as run_bind_usb, need a
  // context built by hand.
  Report run(void (*step)(StepContext&, std::string_view)) {
    Report report;
    StepContext ctx{system_, trust_, report};
    step(ctx, kInstall);
    return report;
  }
  // A missing file counts as 0 lines, so the 0 after uninstall holds whether the file was emptied
  // or removed.
  std::size_t lines_in(const std::string& file) {
    std::ifstream in(root_ + "/" + file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::size_t certificates_in(std::string_view store) {
    std::size_t n = 0;
    std::error_code ec;
    // With the error_code overload, a store folder that does not exist gives the end iterator
    // instead of an exception, and the count stays 0.
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/certificates/LocalMachine/" + std::string(store), ec)) {
      n += e.path().extension() == ".cer" ? 1 : 0;
    }
    return n;
  }
};

TEST_F(WindowsStepsTest, InstallPutsTheDriverWhereTheDisplayLayerFindsItAndUninstallTakesItAway) {
  const Report installed = run(run_install);
  ASSERT_EQ(installed.exit_code(), 0) << installed.lines() << err_.str();
  EXPECT_TRUE(sapi::display_driver_offered(root_));
  EXPECT_EQ(lines_in("firewall.txt"), 6u);
  EXPECT_EQ(certificates_in("Root"), 1u);
  EXPECT_EQ(certificates_in("TrustedPublisher"), 1u);
  ASSERT_EQ(trust_.read_certificate_record()->size(), 1u);
  EXPECT_EQ(sapi::read_device_tree(root_).store.size(), 2u) << "both packages";

  const Report status = run(run_status);
  EXPECT_EQ(status.exit_code(), 0) << status.lines();

  // Repeating the install must succeed without piling up: the device count below stays at 1.
  const Report again = run(run_install);
  ASSERT_EQ(again.exit_code(), 0) << again.lines();
  EXPECT_EQ(system_.devices_with_hardware_id("Root\\LumaroIdd")->size(), 1u) << "the device is reused";
  EXPECT_TRUE(sapi::display_driver_offered(root_));

  const Report removed = run(run_uninstall);
  ASSERT_EQ(removed.exit_code(), 0) << removed.lines() << err_.str();
  EXPECT_FALSE(sapi::display_driver_offered(root_));
  EXPECT_TRUE(sapi::read_device_tree(root_).devices.empty());
  EXPECT_TRUE(sapi::read_device_tree(root_).store.empty());
  EXPECT_EQ(lines_in("firewall.txt"), 0u);
  EXPECT_EQ(certificates_in("Root"), 0u);
  EXPECT_EQ(certificates_in("TrustedPublisher"), 0u);
  EXPECT_TRUE(trust_.read_certificate_record()->empty());
}

TEST_F(WindowsStepsTest, TheNewProcessCheckReadsTheFirstAnswerLine) {
  // The catalog is signed, but its certificate is not in Root yet, hence 0x800B0109,
  // CERT_E_UNTRUSTEDROOT. The outer result tells whether the process could be run, the inner one
  // whether it gave an answer.
  sign_display_catalog();
  auto fresh = trust_.verify_catalog_in_new_process(kDisplayCatalog);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  ASSERT_TRUE(fresh->has_value());
  EXPECT_EQ((*fresh)->text(), "not-trusted 0x800B0109");

  ASSERT_TRUE(trust_.add_certificate(MachineStore::Root, last_).has_value());
  ::setenv("LM_HELPER_MODE", "noise", 1);
  auto noisy = trust_.verify_catalog_in_new_process(kDisplayCatalog);
  ::setenv("LM_HELPER_MODE", "silent", 1);
  auto silent = trust_.verify_catalog_in_new_process(kDisplayCatalog);
  ::unsetenv("LM_HELPER_MODE");
  // The mode variable is unset before these checks, because a failed ASSERT returns at once and
  // would leave it set for later tests.
  ASSERT_TRUE(noisy.has_value() && noisy->has_value());
  EXPECT_EQ((*noisy)->text(), "trusted " + last_.thumbprint.text());
  // Silence is not an error: the outer result has a value and the inner one is empty, so a caller
  // must test both levels.
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->has_value());

  // This is a host path, so the text ends in the POSIX wording for ENOENT and not in a Windows
  // message.
  layers_.self_program = "/nonexistent/lumaro-setup";
  EXPECT_EQ(trust_.verify_catalog_in_new_process(kDisplayCatalog).error().text(),
            "cannot start /nonexistent/lumaro-setup: No such file or directory");
}

TEST_F(WindowsStepsTest, BindingACompositePhoneGivesItsAdbNodeWinUsbAndUnbindingGivesItBack) {
  constexpr std::string_view phone = "USB\\VID_18D1&PID_4EE7\\QK7PW20ZTNM";
  constexpr std::string_view adb = "USB\\VID_18D1&PID_4EE7&MI_01\\6&2A1B&0&0001";
  // The phone is the parent of two interface nodes. Class_ff, SubClass_42, Prot_01 marks the ADB
  // one, which starts without a service, while the MTP one already has WUDFRd.
  sapi::DeviceTree tree;
  auto whole = device(std::string(phone), {"USB\\VID_18D1&PID_4EE7&REV_0440", "USB\\VID_18D1&PID_4EE7"});
  whole.compatible_ids = {"USB\\COMPOSITE"};
  whole.service = "usbccgp";
  auto mtp = device("USB\\VID_18D1&PID_4EE7&MI_00\\6&2A1B&0&0000", {"USB\\VID_18D1&PID_4EE7&MI_00"},
                    std::string(phone));
  mtp.compatible_ids = {"USB\\Class_06&SubClass_01&Prot_01"};
  mtp.service = "WUDFRd";
  auto adb_node = device(std::string(adb), {"USB\\VID_18D1&PID_4EE7&MI_01"}, std::string(phone));
  adb_node.compatible_ids = {"USB\\Class_ff&SubClass_42&Prot_01"};
  tree.devices = {whole, mtp, adb_node};
  ASSERT_TRUE(sapi::write_device_tree(root_, tree));

  Report bound;
  StepContext ctx{system_, trust_, bound};
  run_bind_usb(ctx, phone);
  ASSERT_EQ(bound.exit_code(), 0) << bound.lines();
  // find returns a pointer, so the tree stays in a named variable while its results are used.
  const sapi::DeviceTree after = sapi::read_device_tree(root_);
  ASSERT_NE(after.find(adb), nullptr);
  EXPECT_EQ(after.find(adb)->driver_inf, "winusb.inf");
  EXPECT_EQ(after.find(adb)->service, "WinUSB");
  auto record = system_.read_cable_record();
  ASSERT_TRUE(record.has_value());
  // The record ties the phone to its ADB node alone; the MTP node is not in it.
  EXPECT_EQ(record->nodes_of(phone), std::vector<std::string>{std::string(adb)});

  Report unbound;
  StepContext again{system_, trust_, unbound};
  run_unbind_usb(again, phone);
  ASSERT_EQ(unbound.exit_code(), 0) << unbound.lines();
  EXPECT_TRUE(system_.read_cable_record()->empty());
  EXPECT_EQ(sapi::read_device_tree(root_).find(adb), nullptr) << "removed, for Windows to find it afresh";
}

}  // namespace
}  // namespace lumaro::windows_setup::test
