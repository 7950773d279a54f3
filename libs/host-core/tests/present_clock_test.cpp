/*
 * Checks frame pacing arithmetic in two parts. PresentDeadline is fed present times and asked when
 * the next present is expected and when capture should begin, a quarter of the interval earlier.
 * PresentClock maps a microsecond time to a frame index on a grid set by an origin and a rate in
 * millihertz, and mark_produced moves it on to the following index. Times are passed in as plain
 * values, so the tests neither sleep nor read a real clock.
 */
#include "lumaro/host_core/present_clock.h"

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;

constexpr Duration P60 = 16666666ns;
const Instant T0 = Instant{} + 1000s;

TEST(PresentDeadline, FirstCaptureIsImmediate) {
  PresentDeadline deadline(T0);
  // Before a present is recorded the reference is the construction time itself, so capture falls
  // P60 / 4 before it; a zero interval leaves no lead.
  EXPECT_LT(deadline.capture_deadline(P60), T0);
  EXPECT_EQ(deadline.capture_deadline(P60), T0 - P60 / 4);
  EXPECT_EQ(deadline.capture_deadline(0ns), T0);
}

TEST(PresentDeadline, RealPresentTimesRunOnePercentFast) {
  PresentDeadline deadline(T0);
  deadline.record_present(T0, P60, true);
  // With the last argument true the interval is divided by 1.01: 16666666 / 1.01 = 16501649.5, cut
  // to whole nanoseconds.
  EXPECT_EQ(deadline.reference_deadline(P60), T0 + 16501649ns);
  PresentDeadline plain(T0);
  plain.record_present(T0, P60, false);
  EXPECT_EQ(plain.reference_deadline(P60), T0 + P60);
  EXPECT_EQ(plain.capture_deadline(P60), T0 + P60 - 4166666ns);  // a quarter, nanoseconds exact
}

// Both cases fit one rule: the later of the present time and the old deadline, plus one shortened
// interval.
TEST(PresentDeadline, EarlyFramesKeepTheGridLateOnesMoveIt) {
  constexpr Duration S = 16501649ns;
  PresentDeadline deadline(T0);
  deadline.record_present(T0, P60, true);
  const Instant expected = T0 + S;
  // Presented 5 ms early: the next deadline follows the old one.
  deadline.record_present(expected - 5ms, P60, true);
  EXPECT_EQ(deadline.reference_deadline(P60), expected + S);
  // Presented 3 ms late: the grid moves to the present.
  const Instant late = expected + S + 3ms;
  deadline.record_present(late, P60, true);
  EXPECT_EQ(deadline.reference_deadline(P60), late + S);
}

TEST(PresentDeadline, ChangedIntervalCountsFromTheLastPresent) {
  PresentDeadline deadline(T0);
  deadline.record_present(T0, P60, false);
  EXPECT_EQ(deadline.reference_deadline(2 * P60), T0 + 2 * P60);
  EXPECT_EQ(deadline.capture_deadline(2 * P60), T0 + 2 * P60 - P60 / 2);
  // The same interval again uses the kept deadline.
  EXPECT_EQ(deadline.reference_deadline(P60), T0 + P60);
  // Recording at the new interval measures from the recomputed reference.
  deadline.record_present(T0 + 1ms, 2 * P60, false);
  // The reference for 2 * P60 is T0 + 2 * P60, which is later than the present at T0 + 1 ms, so
  // another 2 * P60 is added to it. Counting from the kept T0 + P60 would give T0 + 3 * P60.
  EXPECT_EQ(deadline.reference_deadline(2 * P60), T0 + 4 * P60);
}

TEST(PresentDeadline, ExtremesSaturate) {
  const Instant earliest = Instant(Duration::min());
  PresentDeadline deadline(earliest);
  EXPECT_EQ(deadline.capture_deadline(P60), earliest);
  const Instant latest = Instant(Duration::max()) - 1ms;
  PresentDeadline late(latest);
  // Only 1 ms is left before the largest Instant, so adding 1 s has to stop at the limit; plain
  // signed addition would overflow.
  late.record_present(latest, 1s, false);
  EXPECT_EQ(late.reference_deadline(1s), Instant(Duration::max()));
  late.record_present(latest, Duration::max(), true);
  EXPECT_EQ(late.reference_deadline(Duration::max()), Instant(Duration::max()));
}

TEST(PresentClock, GridAt60Hz) {
  auto clock = PresentClock::paced(0, 60000);
  EXPECT_EQ(clock.index_at(1000000), 60u);
  // 61 x 1000000 / 60 = 1016666.67, cut to 1016666, which also gives the 16666 us delay below.
  EXPECT_EQ(clock.present_us(61), 1016666u);
  EXPECT_EQ(clock.present_us(60), 1000000u);
  EXPECT_TRUE(clock.is_due(1000000));
  EXPECT_EQ(clock.delay_to_next(0), 0us);
  clock.mark_produced(60);
  EXPECT_EQ(clock.mode(), PresentClock::Mode::Started);
  EXPECT_EQ(clock.delay_to_next(1000000), 16666us);
  EXPECT_FALSE(clock.is_due(1016665));
  EXPECT_TRUE(clock.is_due(1016667));
  EXPECT_EQ(clock.delay_to_next(2000000), 0us);
}

TEST(PresentClock, OriginAndRate) {
  auto clock = PresentClock::paced(5000, 30000);
  EXPECT_EQ(clock.index_at(0), 0u);
  EXPECT_EQ(clock.index_at(4999), 0u);
  EXPECT_FALSE(clock.is_due(4999));
  EXPECT_TRUE(clock.is_due(5000));
  EXPECT_EQ(clock.delay_to_next(1000), 4000us);
  EXPECT_EQ(clock.present_us(1), 5000u + 33333u);
  // Rate 0 runs at 1 millihertz: one frame every 1000 s.
  auto slow = PresentClock::paced(0, 0);
  EXPECT_EQ(slow.rate_mhz(), 1u);
  EXPECT_EQ(slow.present_us(1), 1000000000u);
  EXPECT_EQ(slow.index_at(999999999), 0u);
  // A late call skips indices instead of producing each one.
  clock.mark_produced(clock.index_at(5000));
  EXPECT_EQ(clock.index_at(5000 + 100000), 3u);
}

TEST(PresentClock, Saturates) {
  const std::uint64_t max = UINT64_MAX;
  auto fast = PresentClock::paced(0, max);
  EXPECT_EQ(fast.index_at(max), max);
  auto clock = PresentClock::paced(10, 1);
  EXPECT_EQ(clock.present_us(max), max);
  clock.mark_produced(max);
  // The delay is capped at the most whole microseconds that a signed 64-bit nanosecond count can
  // hold.
  EXPECT_EQ(clock.delay_to_next(0), std::chrono::microseconds(INT64_MAX / 1000));
  EXPECT_FALSE(clock.is_due(max));
}

TEST(PresentClock, FreeRunning) {
  auto clock = PresentClock::free_running();
  EXPECT_EQ(clock.mode(), PresentClock::Mode::FreeRunning);
  EXPECT_TRUE(clock.is_due(0));
  clock.mark_produced(5);
  EXPECT_EQ(clock.mode(), PresentClock::Mode::FreeRunning);
}

}  // namespace
}  // namespace lumaro::host_core
