// The tray and window steps of the setup on the fake window shell, and the quit thread's body.
#include "lumaro/desktop/app_setup.h"

#include <gtest/gtest.h>

#include "lumaro/desktop/demo_engine.h"
#include "lumaro/desktop/window_shell_fake.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

class AppSetupTest : public testing::Test {
 protected:
  std::shared_ptr<Shell> make_shell() {
    ShellConfig config;
    config.folders = {folder_.path(), folder_.path() / "logs", folder_.path() / "metrics"};
    config.request_quit = [this] { ++quits_; };
    return std::make_shared<Shell>(std::move(config));
  }

  test_support::TempFolder folder_{"lm-app-setup"};
  FakeWindowShell windows_;
  int quits_ = 0;
};

TEST_F(AppSetupTest, TrayFollowsTheShellsWordsAndActions) {
  auto shell = make_shell();
  ASSERT_TRUE(add_app_tray(shell, windows_.tray()));
  ASSERT_EQ(windows_.tray().menu().size(), 4u);
  EXPECT_EQ(windows_.tray().menu()[0].text, "Open KIVO");

  TrayWordsInput words{"KIVO: on", "Open", "Disconnect", std::nullopt, "Quit", std::nullopt, std::nullopt,
                       "Update now", true};
  shell->set_tray_words(words);
  ASSERT_EQ(windows_.tray().menu().size(), 5u);
  EXPECT_EQ(windows_.tray().menu()[3].text, "Update now");
  EXPECT_TRUE(windows_.tray().menu()[1].enabled);

  windows_.tray().choose("quit");
  EXPECT_EQ(quits_, 1);
  shell.reset();
  windows_.tray().choose("quit");  // the tray outlives nothing it points to
}

TEST_F(AppSetupTest, FailuresNameTheirStep) {
  auto shell = make_shell();
  windows_.tray().fail("make_tray_icon", "no status area");
  EXPECT_EQ(add_app_tray(shell, windows_.tray()).error().text, "cannot add the tray icon: no status area");
  windows_.fail("create_window");
  EXPECT_EQ(add_main_window(windows_, false).error().text, "cannot create the window: create_window failed");
}

TEST_F(AppSetupTest, BackgroundStartKeepsTheWindowHidden) {
  ASSERT_TRUE(add_main_window(windows_, true));
  EXPECT_FALSE(windows_.window("main")->visible);
  FakeWindowShell shown;
  ASSERT_TRUE(add_main_window(shown, false));
  EXPECT_TRUE(shown.window("main")->visible);
}

TEST_F(AppSetupTest, QuitThreadStopsTheEngineThenExitsWithZero) {
  auto shell = make_shell();
  ASSERT_EQ(shell->install_engine(std::make_unique<DemoEngine>()), nullptr);
  std::vector<int> codes;
  testing::internal::CaptureStderr();
  quit_thread(*shell, [&](int code) { codes.push_back(code); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "demo: quit\n");
  EXPECT_EQ(codes, std::vector<int>{0});

  auto empty = make_shell();
  quit_thread(*empty, [&](int code) { codes.push_back(code); }, std::chrono::milliseconds(0));
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_TRUE(empty->install_engine(std::make_unique<DemoEngine>())) << "the slot is closed after a quit";
}

}  // namespace
}  // namespace lumaro::desktop
