// Every operation of the demonstration engine: the line it writes and its answer.
#include "lumaro/desktop/demo_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace lumaro::desktop {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr std::string_view ID = "ed25519:Zm9vYmFyYmF6cXV4";

struct Case {
  std::function<std::optional<bool>(DemoEngine&)> call;  // the answer, nothing for none
  std::string line;
  std::optional<bool> answer;
};

std::string written(const std::function<void()>& body) {
  CaptureStderr();
  body();
  return GetCapturedStderr();
}

TEST(DemoEngineTest, EachOperationWritesItsLineAndAnswers) {
  const std::string id(ID);
  const std::vector<Case> cases = {
      {[](DemoEngine& e) { return e.connect("no-such-device"); }, "connect no-such-device", true},
      {[](DemoEngine& e) { e.disconnect(); return std::nullopt; }, "disconnect", std::nullopt},
      {[&](DemoEngine& e) { return e.disconnect_device(id); }, "disconnect_device " + id, true},
      {[](DemoEngine& e) { e.refresh(); return std::nullopt; }, "refresh", std::nullopt},
      {[](DemoEngine& e) { e.allow_input(false); return std::nullopt; }, "allow_input false", std::nullopt},
      {[](DemoEngine& e) { e.allow_input(true); return std::nullopt; }, "allow_input true", std::nullopt},
      {[](DemoEngine& e) { e.pair_new_device(); return std::nullopt; }, "pair_new_device", std::nullopt},
      {[](DemoEngine& e) { e.cancel_pairing(); return std::nullopt; }, "cancel_pairing", std::nullopt},
      {[&](DemoEngine& e) { return e.forget(id); }, "forget " + id, true},
      {[&](DemoEngine& e) { return e.choose_orientation(id, "portrait", false); },
       "choose_orientation " + id + " portrait remember false", true},
      {[&](DemoEngine& e) { return e.set_device_orientation(id, "auto"); }, "set_device_orientation " + id + " auto",
       true},
      {[&](DemoEngine& e) { return e.turn_device(id, "landscape"); }, "turn_device " + id + " landscape", true},
      {[&](DemoEngine& e) { return e.set_follow_rotation(id, true); }, "set_follow_rotation " + id + " true", true},
      {[&](DemoEngine& e) { return e.set_nickname(id, "Tablet 2"); }, "set_nickname " + id + " (8 characters)", true},
      {[&](DemoEngine& e) { return e.set_nickname(id, "Élodie’s 📱"); }, "set_nickname " + id + " (10 characters)",
       true},
      {[&](DemoEngine& e) { return e.set_favorite(id, false); }, "set_favorite " + id + " false", true},
      {[&](DemoEngine& e) { return e.set_device_video(id, "h265"); }, "set_device_video " + id + " h265", true},
      {[&](DemoEngine& e) { return e.set_device_frame_rate(id, "120"); }, "set_device_frame_rate " + id + " 120",
       true},
      {[](DemoEngine& e) { e.log_line("app: started"); return std::nullopt; }, "log: app: started", std::nullopt},
      {[](DemoEngine& e) { e.stop(); return std::nullopt; }, "quit", std::nullopt},
  };
  DemoEngine engine;
  for (const Case& c : cases) {
    std::optional<bool> answer;
    EXPECT_EQ(written([&] { answer = c.call(engine); }), "demo: " + c.line + "\n");
    EXPECT_EQ(answer, c.answer) << c.line;
  }
}

TEST(DemoEngineTest, NicknameTextNeverAppears) {
  DemoEngine engine;
  const std::string line = written([&] { EXPECT_TRUE(engine.set_nickname(ID, "Secret Pad")); });
  EXPECT_EQ(line.find("Secret"), std::string::npos);
}

TEST(DemoEngineTest, CableTargetGivesNoFactsAndDroppingWritesNothing) {
  const std::string lines = written([] {
    auto engine = std::make_unique<DemoEngine>();
    EXPECT_FALSE(engine->cable_target(ID));
    EXPECT_FALSE(engine->cable_target(""));
    engine.reset();
  });
  EXPECT_EQ(lines, "demo: cable_target " + std::string(ID) + "\ndemo: cable_target \n");
}

TEST(DemoEngineTest, LinesFromThreadsDoNotInterleave) {
  constexpr int PER_THREAD = 200;
  const std::string id(300, 'x');
  const std::string lines = written([&] {
    DemoEngine engine;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < PER_THREAD; ++i) (void)engine.forget(id);
      });
    }
  });
  std::istringstream in(lines);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) ASSERT_EQ(line, "demo: forget " + id);
  EXPECT_EQ(count, 4 * PER_THREAD);
}

}  // namespace
}  // namespace lumaro::desktop
