// The setup steps over the Windows implementation on one sandbox computer.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lumaro/windows_setup/report.h"
#include "lumaro/windows_setup/steps.h"
#include "sandbox_computer.h"

namespace lumaro::windows_setup::testing {
namespace {

namespace sapi = platform::setup_api;

class WindowsStepsTest : public SandboxComputer {
 protected:
  void SetUp() override {
    SandboxComputer::SetUp();
    layers_.self_program = LM_VERIFY_CATALOG_HELPER;
  }
  Report run(void (*step)(StepContext&, std::string_view)) {
    Report report;
    StepContext ctx{system_, trust_, report};
    step(ctx, kInstall);
    return report;
  }
  std::size_t lines_in(const std::string& file) {
    std::ifstream in(root_ + "/" + file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::size_t certificates_in(std::string_view store) {
    std::size_t n = 0;
    std::error_code ec;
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
  ASSERT_TRUE(noisy.has_value() && noisy->has_value());
  EXPECT_EQ((*noisy)->text(), "trusted " + last_.thumbprint.text());
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->has_value());

  layers_.self_program = "/nonexistent/lumaro-setup";
  EXPECT_EQ(trust_.verify_catalog_in_new_process(kDisplayCatalog).error().text(),
            "cannot start /nonexistent/lumaro-setup: No such file or directory");
}

}  // namespace
}  // namespace lumaro::windows_setup::testing
