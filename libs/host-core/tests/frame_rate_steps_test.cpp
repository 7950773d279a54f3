#include "lumaro/host_core/frame_rate_steps.h"

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr Duration P60 = 16666666ns;

// Drives a FrameRateSteps with windows of 30 samples spread over exactly one second.
class Governor {
 public:
  explicit Governor(Duration period = P60) : steps(period) {
    for (std::uint32_t i = 0; i < FrameRateSteps::SKIPPED_SAMPLES; ++i) steps.sample(1s, period, now);
  }

  // One judged window: `high` of the 30 samples at `high_us`, the rest at `low_us`.
  void window(std::uint64_t low_us, Duration interval, std::uint64_t high_us = 0, int high = 0) {
    constexpr int n = 30;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t us = i < n - high ? low_us : high_us;
      steps.sample(microseconds(us), interval, i == n - 1 ? now + 1s : now + i * (1s / (n - 1)));
    }
    now += 1s + 10ms;
  }
  void windows(int count, std::uint64_t latency_us, Duration interval = P60) {
    for (int i = 0; i < count; ++i) window(latency_us, interval);
  }

  FrameRateSteps steps;
  Instant now{};
};

TEST(FrameRateSteps, SmallWindowsAreThrownAway) {
  Governor g;
  for (int i = 0; i < 19; ++i) g.steps.sample(40ms, P60, g.now + i * 60ms);  // 1.08 s
  EXPECT_EQ(g.steps.summary().windows, 0u);
  g.now += 2s;
  g.windows(1, 40000);
  EXPECT_EQ(g.steps.summary().windows, 1u);
}

TEST(FrameRateSteps, IntervalChangeStartsAFreshWindow) {
  Governor g;
  for (int i = 0; i < 25; ++i) g.steps.sample(40ms, P60, g.now + i * 20ms);
  // 19 samples at the new interval, the last one more than a second after the change.
  const Instant change = g.now + 500ms;
  for (int i = 0; i < 19; ++i) g.steps.sample(40ms, 2 * P60, change + i * 60ms);
  EXPECT_EQ(g.steps.summary().windows, 0u);
}

TEST(FrameRateSteps, OverloadMarks) {
  struct Case {
    Duration period;
    std::uint64_t latency_us;
    std::uint32_t divisor_after_two;
  };
  const Case cases[] = {
      {P60, 33333, 1},  // the mark at 60 fps is 33333 us
      {P60, 33334, 2},
      {5ms, 25000, 1},  // the mark never falls below 25000 us
      {5ms, 25001, 2},
  };
  for (const auto& c : cases) {
    Governor g(c.period);
    g.windows(2, c.latency_us, c.period);
    EXPECT_EQ(g.steps.divisor(), c.divisor_after_two) << c.latency_us;
  }
}

TEST(FrameRateSteps, JudgesTheNinetiethPercentile) {
  // 30 samples: the percentile is the 28th smallest (index 27).
  Governor three_high;
  three_high.window(1000, P60, 50000, 3);
  three_high.window(1000, P60, 50000, 3);
  EXPECT_EQ(three_high.steps.divisor(), 2u);

  Governor two_high;
  two_high.window(1000, P60, 50000, 2);
  two_high.window(1000, P60, 50000, 2);
  EXPECT_EQ(two_high.steps.divisor(), 1u);
}

TEST(FrameRateSteps, OneOverloadedWindowIsNotEnough) {
  Governor g;
  g.windows(1, 40000);
  g.windows(1, 20000);  // neither over- nor underloaded: the bad run is broken
  g.windows(1, 40000);
  EXPECT_EQ(g.steps.divisor(), 1u);
  g.windows(1, 40000);
  EXPECT_EQ(g.steps.divisor(), 2u);
  EXPECT_TRUE(g.steps.controller().on_probation());
}

TEST(FrameRateSteps, UndoneReductionHoldsOffWithDoublingBackoff) {
  Governor g;
  g.windows(2, 40000);  // load 2.4: 1 -> 2
  ASSERT_EQ(g.steps.divisor(), 2u);
  g.windows(1, 32000);  // load 1.92 >= 0.75 x 2.4: undone
  EXPECT_EQ(g.steps.divisor(), 1u);
  EXPECT_EQ(g.steps.summary().reductions_undone, 1u);
  const Instant first_hold = *g.steps.controller().hold_until();
  EXPECT_EQ(first_hold, g.now - 10ms + 30s);  // 30 s from the undoing window's close
  EXPECT_EQ(g.steps.controller().backoff(), 60s);

  // No reduction while held.
  g.windows(20, 40000);
  EXPECT_EQ(g.steps.divisor(), 1u);
  EXPECT_EQ(g.steps.summary().frame_rate_reductions, 1u);
  // The bad windows counted while held: the first window after the hold reduces.
  g.now = first_hold;
  g.windows(1, 40000);
  ASSERT_EQ(g.steps.divisor(), 2u);

  // A second undo holds for 60 s.
  g.windows(1, 40000);
  EXPECT_EQ(g.steps.divisor(), 1u);
  EXPECT_EQ(*g.steps.controller().hold_until(), g.now - 10ms + 60s);
  EXPECT_EQ(g.steps.controller().backoff(), 120s);
}

TEST(FrameRateSteps, BackoffStopsAtTenMinutes) {
  Governor g;
  for (int round = 0; round < 8; ++round) {
    g.now = g.steps.controller().hold_until().value_or(g.now);
    g.windows(2, 40000);
    g.windows(1, 40000);
  }
  EXPECT_EQ(g.steps.summary().reductions_undone, 8u);
  EXPECT_EQ(g.steps.controller().backoff(), 600s);
}

TEST(FrameRateSteps, ConfirmedReductionResetsTheBackoff) {
  Governor g;
  g.windows(2, 40000);
  g.windows(1, 40000);  // undone, back-off 60 s
  g.now = *g.steps.controller().hold_until();
  g.windows(2, 40000);
  g.windows(1, 15000);  // load 0.9 < 1.8: kept
  EXPECT_EQ(g.steps.divisor(), 2u);
  EXPECT_EQ(g.steps.controller().backoff(), 30s);
}

TEST(FrameRateSteps, FailedRestoreReducesAtOnceAndDoublesTheGoodWindows) {
  Governor g;
  g.windows(2, 40000);
  ASSERT_EQ(g.steps.divisor(), 2u);
  g.windows(3, 10000);  // below 0.7 x 16666: kept, then three underloaded windows restore
  ASSERT_EQ(g.steps.divisor(), 1u);
  EXPECT_EQ(g.steps.summary().frame_rate_restores, 1u);

  g.windows(1, 40000);  // within 3 s of the restore
  EXPECT_EQ(g.steps.divisor(), 2u);
  EXPECT_EQ(g.steps.summary().failed_restores, 1u);
  EXPECT_EQ(g.steps.controller().good_windows_needed(), 6u);

  g.windows(1, 10000);  // confirms the reduction (load fell)
  g.windows(4, 10000);
  EXPECT_EQ(g.steps.divisor(), 2u);
  g.windows(1, 10000);  // the sixth underloaded window
  EXPECT_EQ(g.steps.divisor(), 1u);
}

TEST(FrameRateSteps, QuietRestoreResetsTheGoodWindowsNeeded) {
  Governor g;
  g.windows(2, 40000);
  g.windows(3, 10000);
  g.windows(1, 40000);  // failed restore: 6 needed now
  g.windows(7, 10000);  // kept, then six good windows: restored again
  ASSERT_EQ(g.steps.divisor(), 1u);
  ASSERT_EQ(g.steps.controller().good_windows_needed(), 6u);
  g.now += 3s;
  g.windows(1, 20000);  // a plain window after the quiet period
  EXPECT_EQ(g.steps.controller().good_windows_needed(), 3u);
  g.windows(2, 40000);  // two bad windows needed again
  EXPECT_EQ(g.steps.divisor(), 2u);
  EXPECT_EQ(g.steps.summary().failed_restores, 1u);
}

TEST(FrameRateSteps, StartsFromTheIntervalInForce) {
  // Another governor halved the rate: the interval is twice the period.
  Governor g;
  g.windows(2, 70000, 2 * P60);
  EXPECT_EQ(g.steps.divisor(), 3u);
  EXPECT_EQ(g.steps.summary().highest_divisor, 3u);
}

TEST(FrameRateSteps, TopDivisorStays) {
  Governor g;
  g.windows(2, 140000, 4 * P60);  // wanted 4: straight to the top
  ASSERT_EQ(g.steps.divisor(), 4u);
  g.windows(1, 50000, 4 * P60);  // load fell: kept
  g.windows(3, 140000, 4 * P60);
  EXPECT_EQ(g.steps.divisor(), 4u);
  EXPECT_EQ(g.steps.summary().frame_rate_reductions, 1u);
}

TEST(FrameRateSteps, ResetWindowDropsSamples) {
  Governor g;
  for (int i = 0; i < 25; ++i) g.steps.sample(40ms, P60, g.now + i * 20ms);
  g.steps.reset_window();
  for (int i = 0; i < 19; ++i) g.steps.sample(40ms, P60, g.now + 600ms + i * 60ms);
  EXPECT_EQ(g.steps.summary().windows, 0u);
}

TEST(FrameRateSteps, SummaryAndTinyPeriod) {
  EXPECT_EQ(FrameRateStepsSummary{}.highest_divisor, 1u);
  Governor g;
  EXPECT_EQ(g.steps.summary(), FrameRateStepsSummary{});
  EXPECT_EQ(FrameRateSteps(0ns).period(), 1us);
  EXPECT_EQ(FrameRateSteps(1000ns).period(), 1us);
  EXPECT_EQ(FrameRateSteps(1001ns).period(), 1001ns);
}

}  // namespace
}  // namespace lumaro::host_core
