// The tray and window steps of the setup on the fake window toolkit, and the quit thread's body.
#include "lumaro/desktop/app_setup.h"

#include <gtest/gtest.h>

#include <future>

#include "lumaro/desktop/demo_engine.h"
#include "lumaro/desktop/window_toolkit_fake.h"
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
  FakeWindowToolkit windows_;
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
  FakeWindowToolkit shown;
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

TEST_F(AppSetupTest, QuitRequestHidesTheWindowAndQuitsOnItsThread) {
  ASSERT_TRUE(add_main_window(windows_, false));
  std::promise<int> exited;
  ShellConfig config;
  config.folders = {folder_.path(), folder_.path() / "logs", folder_.path() / "metrics"};
  std::weak_ptr<Shell> weak;
  config.request_quit = [&] { quit_request(weak, windows_, [&](int code) { exited.set_value(code); })(); };
  auto shell = std::make_shared<Shell>(std::move(config));
  weak = shell;
  ASSERT_EQ(shell->install_engine(std::make_unique<DemoEngine>()), nullptr);

  testing::internal::CaptureStderr();
  on_second_instance(shell, windows_, {"--background"}, nullptr);
  EXPECT_TRUE(windows_.window("main")->visible);
  on_second_instance(shell, windows_, {"--quit"}, nullptr);
  on_second_instance(shell, windows_, {"--quit"}, nullptr);  // a quit under way is not repeated
  EXPECT_EQ(exited.get_future().get(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "demo: log: app: quit requested\ndemo: quit\n");
  EXPECT_FALSE(windows_.window("main")->visible);
}

TEST_F(AppSetupTest, SecondStartShowsTheWindowOrQuitsBeforeAShell) {
  ASSERT_TRUE(add_main_window(windows_, true));
  on_second_instance(nullptr, windows_, {"--demo"}, nullptr);
  EXPECT_TRUE(windows_.window("main")->visible);
  EXPECT_EQ(windows_.events(), (std::vector<std::pair<std::string, std::string>>{{"lm-shown", "null"}}));
  std::vector<int> codes;
  on_second_instance(nullptr, windows_, {"--quit"}, [&](int code) { codes.push_back(code); });
  EXPECT_EQ(codes, std::vector<int>{0});
}

}  // namespace
}  // namespace lumaro::desktop
