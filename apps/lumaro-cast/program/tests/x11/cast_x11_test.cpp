// lumaro-cast on an X desktop (a private Xvfb named by DISPLAY): the X server's monitors are the
// ones listed, and no virtual display driver adds one to it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cast_process.h"
#include "lumaro/test_support/xvfb_server.h"

namespace lumaro::cast_program::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class CastX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string xvfb = test_support::find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the X desktop is not tested";
    std::string error;
    ASSERT_TRUE(server_.start(xvfb, 800, 600, error)) << error;
  }
  EnvChanges on_x() const { return {{"DISPLAY", server_.display()}}; }

  test_support::XvfbServer server_;
  CastMachine machine_;
};

TEST_F(CastX11Test, ListsTheXMonitors) {
  const Finished f = run_cast(machine_, {"list-monitors"}, on_x());
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_THAT(lines_of(f.out), ElementsAre("0: \\\\.\\DISPLAY1  800x600 at (0, 0)  on X server " + server_.display()));
  EXPECT_THAT(lines_of(f.err), ElementsAre("host: desktop: monitors of the X server " + server_.display()));
}

TEST_F(CastX11Test, NoDriverAddsAMonitorToTheXServer) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"virtual-display", "status"},
        std::vector<std::string>{"virtual-display", "add", "--width", "1280", "--height", "720"}}) {
    SCOPED_TRACE(args[1]);
    const Finished f = run_cast(machine_, args, on_x());
    EXPECT_EQ(f.exit_code, 7) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_THAT(last_line(f.err), StartsWith("error: the Lumaro virtual display driver is not installed (no device "
                                             "offers the driver's interface; it is not installed or its device is "
                                             "disabled)"));
  }
}

}  // namespace
}  // namespace lumaro::cast_program::test
