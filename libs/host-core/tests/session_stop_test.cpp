/*
 * Checks how a session records why it ended. SessionStop keeps the first StopReason it is given
 * and ignores later ones, also when several threads stop it at once. PipelinePanicGuard shares
 * that object and, when an exception unwinds its scope, leaves a reason there unless one was
 * already set.
 */
#include "lumaro/host_core/session_stop.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

TEST(SessionStop, FirstReasonWins) {
  SessionStop stop;
  EXPECT_FALSE(stop.is_stopped());
  EXPECT_EQ(stop.reason(), std::nullopt);
  stop.stop(StopReason::client_goodbye());
  stop.stop(StopReason::text_reason("later"));
  EXPECT_TRUE(stop.is_stopped());
  EXPECT_EQ(stop.reason(), StopReason::client_goodbye());
}

TEST(SessionStop, ReasonNames) {
  struct Case {
    StopReason reason;
    std::string_view name;
    std::string_view text;
  };
  // Name and text differ only for pipeline_failed, whose text is the detail passed in; text_reason
  // uses its own string for both.
  const Case cases[] = {
      {StopReason::stopped(), "stopped", "stopped"},
      {StopReason::client_goodbye(), "client_goodbye", "client_goodbye"},
      {StopReason::control_lost(), "control_lost", "control_lost"},
      {StopReason::client_timeout(), "client_timeout", "client_timeout"},
      {StopReason::pipeline_failed("capture was lost"), "pipeline_failed", "capture was lost"},
      {StopReason::orientation_changed(), "orientation_changed", "orientation_changed"},
      {StopReason::text_reason("socket error: x"), "socket error: x", "socket error: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.name(), c.name);
    EXPECT_EQ(c.reason.text(), c.text);
  }
}

TEST(SessionStop, OneReasonAmongRacingThreads) {
  auto stop = std::make_shared<SessionStop>();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([stop, i] { stop->stop(StopReason::text_reason(std::to_string(i))); });
  }
  // Destroying a jthread joins it, so all eight stop calls have finished before the reason is
  // read.
  threads.clear();
  ASSERT_TRUE(stop->reason());
  // Which thread wins is up to the scheduler, so only the kind can be checked, not the number.
  EXPECT_EQ(stop->reason()->kind, StopReason::Kind::Text);
}

TEST(PipelinePanicGuard, KeepsTheNormalReason) {
  auto stop = std::make_shared<SessionStop>();
  {
    PipelinePanicGuard guard(stop);
    stop->stop(StopReason::stopped());
  }
  EXPECT_EQ(stop->reason(), StopReason::stopped());
}

TEST(PipelinePanicGuard, NamesAnAbnormalEnd) {
  auto stop = std::make_shared<SessionStop>();
  try {
    // The guard needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the throw.
    auto guard = pipeline_panic_error(stop);
    throw std::runtime_error("frame loop broke");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(stop->is_stopped());
  EXPECT_EQ(stop->reason()->text(), "the pipeline panicked");
}

}  // namespace
}  // namespace lumaro::host_core
