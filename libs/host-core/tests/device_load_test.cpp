#include "lumaro/host_core/device_load.h"

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;

constexpr Duration P60 = 16666666ns;

// Feeds a DeviceLoad with display reports once a second.
class Device {
 public:
  explicit Device(std::uint32_t rate_mhz = 60000) : load(rate_mhz, Instant{}) {}

  void report(std::uint32_t delivered, std::uint32_t dropped, Duration interval = P60) {
    ++current.sequence;
    current.delivered += delivered;
    current.dropped += dropped;
    load.evaluate(current, interval, now);
    now += 1s;
  }
  // The first report (kept as the previous one) and the one that opens the first window at 5 s.
  void start(Duration interval = P60) {
    report(0, 0, interval);
    now = Instant{} + 5s;
    report(0, 0, interval);
  }
  // One five-second window carrying these counts.
  void window(std::uint32_t delivered, std::uint32_t dropped, Duration interval = P60) {
    for (int i = 0; i < 5; ++i) report(delivered / 5, dropped / 5, interval);
  }
  void windows(int count, std::uint32_t delivered, std::uint32_t dropped, Duration interval = P60) {
    for (int i = 0; i < count; ++i) window(delivered, dropped, interval);
  }

  DeviceLoad load;
  DisplayReport current;
  Instant now{};
};

TEST(DeviceLoad, RateLadder) {
  using L = std::vector<std::uint32_t>;
  struct Case {
    std::uint32_t rate;
    L ladder;
  };
  const Case cases[] = {
      {120000, {120000, 60000, 30000}}, {60000, {60000, 30000}}, {50000, {50000, 30000}},
      {30000, {30000}},                 {64000, {64000, 30000}}, {66667, {66667, 60000, 30000}},
      {66666, {66666, 30000}},          {1000, {1000}},          {0, {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_rate_ladder(c.rate), c.ladder) << c.rate;
}

TEST(DeviceLoad, SequenceNumbersModulo32Bits) {
  struct Case {
    std::uint32_t next, previous;
    bool newer;
  };
  const Case cases[] = {
      {1, 0, true},           {0, 0, false},          {0x7FFFFFFE, 0, true}, {0x7FFFFFFF, 0, false},
      {0x80000000, 0, false}, {0, 1, false},          {0, 0xFFFFFFFF, true}, {5, 0xFFFFFFFB, true},
      {0xFFFFFFFF, 0, false}, {10, 0x8000000B, false}, {10, 0x8000000C, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sequence_is_newer(c.next, c.previous), c.newer) << c.next << " " << c.previous;
}

TEST(DeviceLoad, RepeatedOldAndJumpingReportsAreIgnored) {
  Device d;
  d.start();
  d.report(60, 0);
  EXPECT_EQ(d.load.summary().reports, 2u);
  // The same sequence again, and an older one.
  d.load.evaluate(d.current, P60, d.now);
  auto old = d.current;
  old.sequence -= 1;
  old.delivered += 100;
  d.load.evaluate(old, P60, d.now);
  EXPECT_EQ(d.load.summary().reports, 2u);
  EXPECT_EQ(d.load.summary().frames_delivered, 60u);
  // A jump of more than 4800 frames becomes the new base without being counted.
  d.report(4801, 0);
  EXPECT_EQ(d.load.summary().reports, 2u);
  d.report(4800, 4800);
  EXPECT_EQ(d.load.summary().reports, 3u);
  EXPECT_EQ(d.load.summary().frames_delivered, 4860u);
  EXPECT_EQ(d.load.summary().frames_dropped, 4800u);
}

TEST(DeviceLoad, CountersWrap) {
  Device d;
  d.current = {0xFFFFFFFF, 0xFFFFFF00, 0xFFFFFFF0};
  d.load.evaluate(d.current, P60, d.now);
  d.report(0x200, 0x20);  // both counters wrap past 2^32
  EXPECT_EQ(d.load.summary().frames_delivered, 0x200u);
  EXPECT_EQ(d.load.summary().frames_dropped, 0x20u);
  EXPECT_EQ(d.current.sequence, 0u);
}

TEST(DeviceLoad, NothingIsJudgedInTheFirstFiveSeconds) {
  Device d;
  for (int i = 0; i < 5; ++i) d.report(10, 100);
  EXPECT_EQ(d.load.summary().reports, 4u);
  EXPECT_EQ(d.load.summary().frames_dropped, 400u);
  d.windows(2, 300, 100);  // opens the window at 5 s, closes it at 10 s
  EXPECT_EQ(d.load.summary().windows, 1u);
}

TEST(DeviceLoad, SmallWindowIsNotJudged) {
  Device d;
  d.start();
  d.window(40, 10);  // 8 + 2 per report: 40 delivered, 10 dropped, 50 in all
  EXPECT_EQ(d.load.summary().windows, 1u);
  Device small;
  small.start();
  for (int i = 0; i < 4; ++i) small.report(10, 2);
  small.report(0, 1);  // 40 delivered, 9 dropped: 49 in all
  EXPECT_EQ(small.load.summary().windows, 0u);
}

TEST(DeviceLoad, DropRatioMarks) {
  struct Case {
    std::uint32_t delivered, dropped;
    std::uint32_t rate_after_two;
  };
  const Case cases[] = {
      {300, 20, 30000},  // 0.0625: overloaded
      {300, 15, 60000},  // 0.0476: neither
      {300, 0, 60000},
  };
  for (const auto& c : cases) {
    Device d;
    d.start();
    d.windows(2, c.delivered, c.dropped);
    EXPECT_EQ(d.load.step_rate(), c.rate_after_two) << c.dropped;
  }
}

TEST(DeviceLoad, StepsDownConfirmsAndRestores) {
  constexpr Duration P120 = 8333333ns;
  Device d(120000);
  d.start(P120);
  d.windows(2, 300, 20, P120);
  ASSERT_EQ(d.load.step_rate(), 60000u);
  d.window(300, 5, P120);  // 0.016 < 0.75 x 0.0625: kept
  EXPECT_EQ(d.load.step_rate(), 60000u);
  // 300 and 3 give 0.0099: six underloaded windows move one rung up (the confirming window
  // was not underloaded).
  d.windows(5, 300, 3, P120);
  EXPECT_EQ(d.load.step_rate(), 60000u);
  d.window(300, 3, P120);
  EXPECT_EQ(d.load.step_rate(), 120000u);
  const auto s = d.load.summary();
  EXPECT_EQ(s.frame_rate_reductions, 1u);
  EXPECT_EQ(s.frame_rate_restores, 1u);
  EXPECT_EQ(s.lowest_frame_rate_millihertz, 60000u);
  EXPECT_EQ(s.windows, 9u);
}

TEST(DeviceLoad, UndoneStepHoldsOff) {
  Device d;
  d.start();
  d.windows(2, 300, 20);
  ASSERT_EQ(d.load.step_rate(), 30000u);
  d.window(300, 20);  // no better: undone
  EXPECT_EQ(d.load.step_rate(), 60000u);
  EXPECT_EQ(d.load.summary().reductions_undone, 1u);
  d.windows(5, 300, 20);  // 25 s: still held
  EXPECT_EQ(d.load.step_rate(), 60000u);
  d.window(300, 20);  // 30 s after the undo
  EXPECT_EQ(d.load.step_rate(), 30000u);
}

TEST(DeviceLoad, StartsFromTheRateInForce) {
  // The encoder governor doubled the interval: 30 fps are in force, which is rung 1.
  Device d;
  d.start(2 * P60);
  d.windows(2, 300, 20, 2 * P60);
  EXPECT_EQ(d.load.controller().current(), 1u);
  EXPECT_EQ(d.load.step_rate(), 30000u);
}

TEST(DeviceLoad, IntervalChangePausesForASecond) {
  Device d;
  d.start();
  d.report(60, 4);
  d.report(60, 4, 2 * P60);  // closes the window unjudged, ignores the next second
  d.report(60, 4, 2 * P60);  // within the second: counted, not windowed
  d.report(60, 4, 2 * P60);  // opens a new window
  d.windows(1, 300, 20, 2 * P60);
  EXPECT_EQ(d.load.summary().windows, 1u);
  EXPECT_EQ(d.load.summary().reports, 10u);
}

TEST(DeviceLoad, SingleRungNeverMoves) {
  Device d(30000);
  d.start();
  d.windows(6, 300, 100);
  EXPECT_EQ(d.load.step_rate(), 30000u);
  EXPECT_EQ(d.load.summary().frame_rate_reductions, 0u);
  EXPECT_EQ(d.load.summary().lowest_frame_rate_millihertz, 30000u);
}

TEST(DeviceLoad, Describe) {
  EXPECT_EQ(describe_display_reports(std::nullopt), std::nullopt);
  EXPECT_EQ(describe_display_reports(DeviceLoadSummary{}),
            "the device sent no display reports (an app from before them): its frame rate was not followed");
  DeviceLoadSummary quiet{.reports = 5, .frames_delivered = 300};
  EXPECT_EQ(describe_display_reports(quiet), std::nullopt);

  Device d;
  d.start();
  d.windows(2, 300, 20);
  d.window(300, 20);
  EXPECT_EQ(describe_display_reports(d.load.summary()),
            "the device dropped frames: 1 frame-rate reductions (1 undone), 0 restores (0 failed), down to 30 "
            "fps; 60 of 960 frames dropped");
  DeviceLoadSummary odd{.reports = 1, .frame_rate_reductions = 1, .lowest_frame_rate_millihertz = 59940};
  EXPECT_EQ(describe_display_reports(odd),
            "the device dropped frames: 1 frame-rate reductions (0 undone), 0 restores (0 failed), down to 60 "
            "fps; 0 of 0 frames dropped");
}

}  // namespace
}  // namespace lumaro::host_core
