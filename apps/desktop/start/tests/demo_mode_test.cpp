// The demonstration mode's state file and its start on a Shell.
#include "lumaro/desktop/demo_mode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

class RecordingWindow final : public WindowActions {
 public:
  void emit(std::string event, std::string payload_json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(event), std::move(payload_json));
  }
  void show_window() override {}
  std::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> copy_text(std::string_view) override { return {}; }
  std::expected<void, std::string> open_target(std::string_view) override { return {}; }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

class DemoModeTest : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = folder_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::unique_ptr<Shell> make_shell() {
    ShellConfig config;
    config.folders = {folder_.path(), folder_.path() / "logs", folder_.path() / "metrics"};
    config.demo = true;
    config.window = window_;
    return std::make_unique<Shell>(std::move(config));
  }

  test_support::TempFolder folder_{"lm-demo-mode"};
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
};

TEST_F(DemoModeTest, StateFileIsTakenAsItStandsOrRefused) {
  const std::string state = " {\"devices\": [], \"n\": 1} \n";
  EXPECT_EQ(read_demo_state(write("state.json", state)), state);

  const auto broken = write("broken.json", "{\"devices\": [");
  EXPECT_EQ(read_demo_state(broken).error(), broken.string() + " is not JSON: unexpected end of text at byte 13");
  const auto missing = folder_.path() / "missing.json";
  EXPECT_EQ(read_demo_state(missing).error(), "cannot read " + missing.string() + ": No such file or directory");
  EXPECT_TRUE(read_demo_state(folder_.path()).error().starts_with("cannot read "));
}

TEST_F(DemoModeTest, DemoEngineTakesTheSlotAndTheStateIsSent) {
  auto shell = make_shell();
  testing::internal::CaptureStderr();
  start_demo_mode(*shell, R"({"x":1})");
  shell->log("app: after");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "demo: log: app: demo mode, no engine; the state comes from the file\ndemo: log: app: after\n");
  EXPECT_EQ(window_->events, (std::vector<std::pair<std::string, std::string>>{{"lm-state", R"("{\"x\":1}")"}}));
  EXPECT_EQ(shell->last_state(), R"({"x":1})");
}

TEST_F(DemoModeTest, ClosedSlotDropsTheEngineAndSendsNothing) {
  auto shell = make_shell();
  shell->close_engine_slot();
  testing::internal::CaptureStderr();
  start_demo_mode(*shell, "{}");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(window_->events.empty());
}

}  // namespace
}  // namespace lumaro::desktop
