// lumaro-setup and lumaro-cast on one simulated computer: what `lumaro-setup install` puts into
// the sandbox (the display driver's device, its driver-store package, the certificate) is what
// `lumaro-cast serve --monitor virtual` finds, and `uninstall` takes it away again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cast_process.h"
#include "lumaro/platform/device_tree.h"
#include "lumaro/platform/sandbox.h"

namespace lumaro::cast_program::test {
namespace {

constexpr const char* kInstall = "C:\\Program Files\\Lumaro";

const std::vector<std::string> kServe = {"serve", "--listen", "127.0.0.1:0", "--mux-listen", "off", "--discovery",
                                         "off", "--usb", "off", "--monitor", "virtual"};

class SetupAcrossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (machine_.path() / "root").string();
    ASSERT_TRUE(platform::setup_api::prepare_computer(root_));
    ASSERT_TRUE(platform::setup_api::write_install_folder(root_, kInstall));
    platform::sandbox::Sandbox sandbox(root_);
    ASSERT_TRUE(sandbox.set_elevated(true));
    // The helper works only on its own folder: it runs from the install folder, as installed.
    setup_ = sandbox.local(std::string(kInstall) + "\\lumaro-setup.exe");
    std::filesystem::copy_file(LUMARO_SETUP, setup_);
  }

  Finished setup(const std::string& command) {
    return CastRun(machine_, setup_.c_str(), {command, "--app-dir", kInstall}).wait();
  }

  CastMachine machine_;
  std::string root_;
  std::string setup_;
};

TEST_F(SetupAcrossTest, TheVirtualMonitorNeedsWhatInstallPutsThere) {
  const Finished before = run_cast(machine_, kServe);
  EXPECT_EQ(before.exit_code, 7) << before.err;
  EXPECT_NE(last_line(before.err).find("the Lumaro virtual display driver is not installed"), std::string::npos)
      << before.err;

  const Finished installed = setup("install");
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  {
    CastRun serve(machine_, kServe);
    EXPECT_TRUE(serve.wait_for_err_line("host: virtual monitor mode: the Lumaro driver")) << serve.err();
    serve.signal(SIGINT);
    const Finished served = serve.wait();
    EXPECT_EQ(served.exit_code, 0) << served.err;
  }

  const Finished status = setup("status");
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  const Finished removed = setup("uninstall");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  const Finished after = run_cast(machine_, kServe);
  EXPECT_EQ(after.exit_code, 7) << after.err;
}

}  // namespace
}  // namespace lumaro::cast_program::test
