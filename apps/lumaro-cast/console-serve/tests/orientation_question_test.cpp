// The orientation policies and the console's orientation question, with the operator's answers
// written into a pipe: a device is asked once, its answer turns its running session and
// opens its later sessions; a wrong answer is asked again; a closed input leaves it in
// landscape; the question threads end with the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "lumaro/console_serve/orientation_policy.h"
#include "lumaro/test_support/log_lines.h"

namespace lumaro::console_serve {
namespace {

using namespace std::chrono_literals;
using host_core::OrientationRequest;
using host_core::SessionOrientation;
using protocol::OrientationSetting;

const DeviceKey TAB = [] {
  DeviceKey k{};
  k.fill(7);
  return k;
}();
const DeviceKey PHONE = [] {
  DeviceKey k{};
  k.fill(9);
  return k;
}();

SessionOrientation landscape(bool follow = false) { return {SessionOrientation::Choice::Landscape, follow}; }
SessionOrientation portrait(bool follow = false) { return {SessionOrientation::Choice::Portrait, follow}; }

std::shared_ptr<OrientationRequest> session_cell(Orientation running) {
  return std::make_shared<OrientationRequest>(OrientationSetting{running, false},
                                              [](Orientation) { return std::nullopt; });
}

class OrientationQuestion : public ::testing::Test {
 protected:
  OrientationQuestion() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    questions_ = std::make_unique<OrientationQuestions>(fd_line_input(read_fd_), lines_.sink());
    policy_ = OrientationPolicy::asking(false, questions_->hook());
  }
  ~OrientationQuestion() override {
    questions_.reset();
    close_input();
    ::close(read_fd_);
  }
  void type(std::string_view text) { ASSERT_EQ(::write(write_fd_, text.data(), text.size()), ssize_t(text.size())); }
  void close_input() {
    if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  }
  // Ends the input and waits until the question threads are done with it.
  void finish() {
    close_input();
    questions_->wait();
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  test_support::LogLines lines_;  // written by the question threads
  std::unique_ptr<OrientationQuestions> questions_;
  std::shared_ptr<OrientationPolicy> policy_;
};

TEST(OrientationAnswer, ParsesLettersAndWordsInAnyCase) {
  const std::pair<const char*, std::optional<Orientation>> cases[] = {
      {"l", Orientation::landscape},  {"  P  ", Orientation::portrait}, {"Landscape\r", Orientation::landscape},
      {"PORTRAIT", Orientation::portrait}, {"", std::nullopt},          {"x", std::nullopt},
      {"port", std::nullopt},         {"l p", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(parse_orientation_answer(line), expected) << line;
}

TEST(OrientationAnswer, TheFixedKindFollowsTheTurnADeviceTookLast) {
  auto fixed = OrientationPolicy::fixed(Orientation::landscape, false);
  EXPECT_EQ(fixed->orientation_for("Tab", TAB), landscape());

  auto following = OrientationPolicy::fixed(Orientation::landscape, true);
  EXPECT_EQ(following->orientation_for("Tab", TAB), landscape(true));
  auto cell = session_cell(Orientation::landscape);
  following->session_started(TAB, cell);
  ASSERT_TRUE(cell->request(OrientationSetting{Orientation::portrait, true}));  // the device turned
  ASSERT_TRUE(cell->take_pending().has_value());
  EXPECT_EQ(following->orientation_for("Tab", TAB), portrait(true));
  EXPECT_EQ(following->orientation_for("Phone", PHONE), landscape(true));
}

TEST_F(OrientationQuestion, PWithSpacesAnswersPortraitAndTurnsTheRunningSession) {
  EXPECT_EQ(policy_->orientation_for("Tab", TAB), landscape());
  auto cell = session_cell(Orientation::landscape);
  policy_->session_started(TAB, cell);
  type("  P  \n");
  ASSERT_TRUE(lines_.wait_for("", 1));
  finish();
  EXPECT_EQ(lines_.lines(), std::vector<std::string>{
                              "orientation: Tab streams in landscape for now; type l (landscape) or p (portrait), then "
                              "Enter"});
  EXPECT_EQ(policy_->recorded(TAB), Orientation::portrait);
  EXPECT_EQ(cell->take_pending(), (OrientationSetting{Orientation::portrait, false}));

  // The device reconnects: it is not asked again and opens in portrait.
  EXPECT_EQ(policy_->orientation_for("Tab", TAB), portrait());
  auto next = session_cell(Orientation::portrait);
  policy_->session_started(TAB, next);
  EXPECT_FALSE(next->take_pending().has_value());  // already in the answer's orientation
  EXPECT_EQ(lines_.lines().size(), 1u);
}

TEST_F(OrientationQuestion, AnythingElseIsAskedAgain) {
  (void)policy_->orientation_for("Tab", TAB);
  type("x\n\n");
  ASSERT_TRUE(lines_.wait_for("", 3));
  EXPECT_FALSE(policy_->recorded(TAB).has_value());
  type("landscape\n");
  finish();
  const auto lines = lines_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "orientation: type l or p for Tab");
  EXPECT_EQ(lines[2], "orientation: type l or p for Tab");
  EXPECT_EQ(policy_->recorded(TAB), Orientation::landscape);
}

TEST_F(OrientationQuestion, AClosedInputLeavesTheDeviceInLandscapeAndItIsNotAskedAgain) {
  EXPECT_EQ(policy_->orientation_for("Tab", TAB), landscape());
  close_input();
  ASSERT_TRUE(lines_.wait_for("", 1));
  finish();
  EXPECT_FALSE(policy_->recorded(TAB).has_value());
  EXPECT_EQ(policy_->orientation_for("Tab", TAB), landscape());
  EXPECT_EQ(lines_.lines().size(), 1u);
}

TEST_F(OrientationQuestion, AWaitingQuestionEndsWithTheRunAndAnAnswerAfterThePolicyIsGoneIsDropped) {
  (void)policy_->orientation_for("Tab", TAB);
  (void)policy_->orientation_for("Phone", PHONE);
  ASSERT_TRUE(lines_.wait_for("", 2));
  const std::weak_ptr<OrientationPolicy> weak = policy_;
  policy_.reset();
  EXPECT_TRUE(weak.expired());  // the question threads do not keep it alive
  type("p\n");
  questions_->stop();  // one thread may have taken the line and found no policy; the other was stopped waiting
  EXPECT_EQ(lines_.lines().size(), 2u);
}

}  // namespace
}  // namespace lumaro::console_serve
