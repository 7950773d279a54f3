#include "lumaro/transport/rate_controller.h"

#include <optional>

#include <gtest/gtest.h>

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(BitrateLimits, ForStream) {
  struct Case {
    std::uint32_t min, max;
    std::uint16_t width, height;
    BitrateLimits want;
  } cases[] = {
      {1000, 20000, 1280, 720, {1000, 20000, 8000}},
      {1000, 20000, 1920, 1080, {1000, 20000, 18000}},
      {1000, 20000, 640, 480, {1000, 20000, 2666}},
      {0, 0, 1920, 1080, {1, 1, 1}},
      {1000, 20000, 3840, 2160, {1000, 20000, 20000}},  // start clamped to the maximum
      {1000, 20000, 0, 0, {1000, 20000, 1000}},          // and to the minimum
      {5000, 3000, 1280, 720, {3000, 3000, 3000}},       // minimum cut to the maximum
      {0, 20000, 16, 16, {1, 20000, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BitrateLimits::for_stream(c.min, c.max, c.width, c.height), c.want)
        << c.min << " " << c.max << " " << c.width << "x" << c.height;
  }
}

TEST(RateController, NormalisesItsLimits) {
  const Instant t0{};
  RateController rc({0, 0, 500}, t0);
  EXPECT_EQ(rc.limits(), (BitrateLimits{1, 1, 1}));
  EXPECT_EQ(rc.target_kbps(), 1u);
  EXPECT_EQ(rc.frame_rate_divisor(), 1u);
  ASSERT_EQ(rc.timeline().size(), 1u);
  EXPECT_EQ(rc.timeline()[0], (BitrateTimelineEntry{0, 1, 1}));
}

// Reports are 100 ms apart unless a test says otherwise; bytes for `kbps` over that interval.
constexpr std::uint32_t bytes_for(std::uint32_t kbps) { return kbps * 100000u / 8000u; }

RateReport clean(std::uint32_t receive_kbps = 80000) {
  return {100000, bytes_for(receive_kbps), 100, 0, 0, 0};
}
RateReport lossy(std::uint32_t lost, std::uint32_t expected = 100, std::uint32_t receive_kbps = 80000) {
  return {100000, bytes_for(receive_kbps), expected, lost, 0, 0};
}
RateReport delayed(std::int32_t delay_us, std::uint32_t receive_kbps = 80000) {
  return {100000, bytes_for(receive_kbps), 100, 0, 5, delay_us};
}
// A report that changes nothing: no loss, no receive rate to raise the target against, and a
// delay figure of 1000 us that becomes the baseline of the delay window.
RateReport baseline() { return {100000, 0, 0, 0, 5, 1000}; }

constexpr std::uint64_t kFullLoad = bytes_for(80000);  // sent bytes per report: never encoder-limited

class RateScript : public ::testing::Test {
 protected:
  void start(BitrateLimits limits) { rc.emplace(limits, t0); }
  Instant at(int ms) const { return t0 + milliseconds(ms); }
  RateDecision report(int ms, const RateReport& r, std::uint64_t sent = 0) {
    rc->add_sent_bytes(sent);
    return rc->on_report(r, at(ms));
  }
  RateSummary summary(int ms) const { return rc->summary(at(ms)); }

  const Instant t0 = Instant{} + 1000s;
  std::optional<RateController> rc{std::in_place, BitrateLimits{1000, 20000, 8000}, t0};
};

// One report after an optional baseline, from 8000 kbit/s: the classification and the factor.
TEST_F(RateScript, OneReportTable) {
  struct Case {
    const char* name;
    bool with_baseline;
    RateReport r;
    std::uint64_t sent;
    std::uint32_t want_kbps;
    std::uint64_t decreases;
  } cases[] = {
      {"clean: 8 % step", false, clean(), 0, 8640, 0},
      {"increase capped at 1.5 x receive rate", false, clean(5600), 0, 8400, 0},
      {"no increase above a low receive rate", false, clean(4000), 0, 8000, 0},
      {"6 % loss, no delay samples: 0.85", false, lossy(6), 0, 6800, 1},
      {"60 % loss with low delay: 0.7", false, {100000, bytes_for(80000), 100, 60, 5, 1000}, 0, 5600, 1},
      {"100 % loss: 0.5", false, lossy(100), 0, 4000, 1},
      {"5 % loss holds", false, lossy(5), 0, 8000, 0},
      {"2 % loss holds", false, lossy(20, 1000), 0, 8000, 0},
      {"1.9 % loss increases", false, lossy(19, 1000), 0, 8640, 0},
      {"19 expected all lost: no loss figure", false, lossy(19, 19), 0, 8640, 0},
      {"q 30 ms loaded decreases", true, delayed(31000), kFullLoad, 6800, 1},
      {"q 30 ms at exactly half the target is loaded", true, delayed(31000), bytes_for(4000), 6800, 1},
      {"q 30 ms below half the target holds", true, delayed(31000), bytes_for(4000) - 1, 8000, 0},
      {"q 25001 us decreases", true, delayed(26001), kFullLoad, 6800, 1},
      {"q 25000 us holds", true, delayed(26000), kFullLoad, 8000, 0},
      {"q 10001 us holds", true, delayed(11001), kFullLoad, 8000, 0},
      {"q 10000 us increases", true, delayed(11000), kFullLoad, 8640, 0},
      {"q 100001 us: 0.7", true, delayed(101001), kFullLoad, 5600, 1},
      {"q 100000 us: 0.85", true, delayed(101000), kFullLoad, 6800, 1},
      {"deep delay and total loss: 0.5", true, {100000, bytes_for(80000), 100, 100, 5, 101001}, kFullLoad, 4000, 1},
      {"low receive rate: base is half the target", true, delayed(31000, 2000), kFullLoad, 3400, 1},
      {"receive rate between half and target is the base", true, delayed(31000, 6000), kFullLoad, 5100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({1000, 20000, 8000});
    if (c.with_baseline) {
      EXPECT_EQ(report(100, baseline()), (RateDecision{8000, 1}));
    }
    const RateDecision d = report(200, c.r, c.sent);
    EXPECT_EQ(d, (RateDecision{c.want_kbps, 1}));
    EXPECT_EQ(summary(200).decreases, c.decreases);
  }
}

TEST_F(RateScript, TwoCongestedReportsDecreaseOnce) {
  report(100, baseline());
  EXPECT_EQ(report(200, delayed(31000), kFullLoad).target_kbps, 6800u);
  EXPECT_EQ(report(300, delayed(31000), kFullLoad).target_kbps, 6800u);
  EXPECT_EQ(summary(300).decreases, 1u);
  // 500 ms after the first decrease the next one may come.
  EXPECT_EQ(report(700, delayed(31000), kFullLoad).target_kbps, 5780u);
  EXPECT_EQ(summary(700).decreases, 2u);
  EXPECT_EQ(summary(700).reports, 4u);
}

TEST_F(RateScript, FallingQueueingDelayCancelsADecrease) {
  struct Case {
    std::int32_t first_q, second_q;
    std::uint32_t want_kbps;
  } cases[] = {
      {33000, 30000, 8000},  // fell by 3 ms: hold
      {32000, 30000, 6800},  // fell by exactly 2 ms: still a decrease
      {20000, 30000, 6800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_q);
    start({1000, 20000, 8000});
    report(100, baseline());
    // Not loaded: holds, but its q still becomes the previous q.
    EXPECT_EQ(report(200, delayed(1000 + c.first_q)).target_kbps, 8000u);
    EXPECT_EQ(rc->last_queueing_delay_us(), c.first_q);
    EXPECT_EQ(report(300, delayed(1000 + c.second_q), kFullLoad).target_kbps, c.want_kbps);
  }
}

TEST_F(RateScript, DelayWindowForgetsSamplesOlderThan15s) {
  report(0, {100000, 0, 0, 0, 5, 1000});
  report(1000, {100000, 0, 0, 0, 5, 5000});  // q 4000
  EXPECT_EQ(rc->last_queueing_delay_us(), 4000);
  // Exactly 15 s after the first sample it still counts.
  report(15000, {100000, 0, 0, 0, 5, 5000});
  EXPECT_EQ(rc->last_queueing_delay_us(), 4000);
  // Just over 15 s it is gone; the 5000 us samples are the new floor.
  report(15001, {100000, 0, 0, 0, 5, 5000});
  EXPECT_EQ(rc->last_queueing_delay_us(), 0);
  // Fewer than 3 samples give no figure and leave the last one standing.
  report(15100, {100000, 0, 0, 0, 2, 90000});
  EXPECT_EQ(rc->last_queueing_delay_us(), 0);
}

TEST_F(RateScript, DivisorAndFloorBelowTheMinimum) {
  start({1000, 20000, 1000});
  // Receive rate 0: base = target / 2 = 500; 40 % loss: factor 0.8.
  EXPECT_EQ(report(100, lossy(40, 100, 0)), (RateDecision{400, 3}));
  // 100 % loss: 200 x 0.5 = 100 is below the floor of 250.
  EXPECT_EQ(report(700, lossy(100, 100, 0)), (RateDecision{250, 4}));
  // At the floor nothing decreases any more.
  EXPECT_EQ(report(1300, lossy(100, 100, 0)), (RateDecision{250, 4}));
  const RateSummary s = summary(1300);
  EXPECT_EQ(s.decreases, 2u);
  EXPECT_EQ(s.frame_rate_reductions, 2u);
  EXPECT_EQ(s.lowest_kbps, 250u);
  EXPECT_EQ(s.highest_frame_rate_divisor, 4u);
  EXPECT_EQ(rc->timeline(), (std::vector<BitrateTimelineEntry>{{0, 1000, 1}, {100, 400, 3}, {700, 250, 4}}));
}

TEST_F(RateScript, NoIncreaseWithin1sOfADecreaseThenCautiousSteps) {
  EXPECT_EQ(report(100, lossy(6)).target_kbps, 6800u);  // rate at the decrease: 8000
  for (int ms = 200; ms < 1100; ms += 100) EXPECT_EQ(report(ms, clean()).target_kbps, 6800u) << ms;
  // 3 % steps while the target is within 0.85 .. 1.1 of 8000, then 8 % again.
  const std::uint32_t want[] = {7004, 7214, 7430, 7652, 7881, 8117, 8360, 8610, 8868, 9577};
  int ms = 1100;
  for (std::uint32_t kbps : want) {
    EXPECT_EQ(report(ms, clean()).target_kbps, kbps) << ms;
    ms += 100;
  }
  EXPECT_EQ(summary(ms).increases, 10u);
}

TEST_F(RateScript, RecoveryWindowEndsAfter10s) {
  EXPECT_EQ(report(100, lossy(6)).target_kbps, 6800u);
  EXPECT_EQ(report(10100, clean()).target_kbps, 7004u);  // exactly 10 s: still cautious
  start({1000, 20000, 8000});
  EXPECT_EQ(report(100, lossy(6)).target_kbps, 6800u);
  EXPECT_EQ(report(10101, clean()).target_kbps, 7344u);
}

TEST_F(RateScript, IncreasesStopAtTheMaximum) {
  start({1000, 9000, 8000});
  EXPECT_EQ(report(100, clean()).target_kbps, 8640u);
  EXPECT_EQ(report(200, clean()).target_kbps, 9000u);
  EXPECT_EQ(report(300, clean()).target_kbps, 9000u);
  EXPECT_EQ(summary(300).increases, 2u);
  EXPECT_EQ(summary(300).highest_kbps, 9000u);
}

// Divisor 3 steps back to 2 and to 1 once the target has carried the margin for 1 s.
TEST_F(RateScript, RestoresTheFrameRateWithTheFullMargin) {
  start({1000, 20000, 1000});
  EXPECT_EQ(report(100, lossy(40, 100, 0)), (RateDecision{400, 3}));
  // 10 % steps below the minimum from 1100 ms; 643 x 2 >= 1200 starts the restore timer at 1500.
  const std::uint32_t want[] = {440, 484, 532, 585, 643, 707, 777, 854, 939, 1032, 1132, 1232, 1332, 1438};
  int ms = 1100;
  for (int i = 200; i < 1100; i += 100) EXPECT_EQ(report(i, clean(), kFullLoad), (RateDecision{400, 3})) << i;
  for (std::uint32_t kbps : want) {
    EXPECT_EQ(report(ms, clean(), kFullLoad), (RateDecision{kbps, 3})) << ms;
    ms += 100;
  }
  EXPECT_EQ(report(2500, clean(), kFullLoad), (RateDecision{1553, 2}));
  for (ms = 2600; ms < 3500; ms += 100) EXPECT_EQ(report(ms, clean(), kFullLoad).frame_rate_divisor, 2u) << ms;
  EXPECT_EQ(report(3500, clean(), kFullLoad).frame_rate_divisor, 1u);
  const RateSummary s = summary(3500);
  EXPECT_EQ(s.frame_rate_restores, 2u);
  EXPECT_EQ(s.frame_rate_probes, 0u);
  EXPECT_EQ(s.highest_frame_rate_divisor, 3u);
}

// A maximum too low for the full margin: the last step back is a probe, undone by congestion
// within 2 s (doubling its back-off) and standing once 2 s passed quietly.
TEST_F(RateScript, RestoreProbeFailsThenHolds) {
  start({1000, 1100, 1000});
  EXPECT_EQ(report(100, lossy(40, 100, 0)), (RateDecision{400, 3}));
  for (int ms = 200; ms < 2500; ms += 100) report(ms, clean(), kFullLoad);
  EXPECT_EQ(rc->target_kbps(), 1100u);
  EXPECT_EQ(rc->frame_rate_divisor(), 3u);
  EXPECT_EQ(report(2500, clean(), kFullLoad), (RateDecision{1100, 2}));  // full margin: no probe
  for (int ms = 2600; ms < 3500; ms += 100) EXPECT_EQ(report(ms, clean(), kFullLoad).frame_rate_divisor, 2u);
  EXPECT_EQ(report(3500, clean(), kFullLoad), (RateDecision{1100, 1}));  // need 1100 <= have < margin: probe
  EXPECT_TRUE(rc->probe_running(at(3500)));
  EXPECT_EQ(summary(3500).frame_rate_probes, 1u);

  EXPECT_EQ(report(3700, lossy(6), kFullLoad), (RateDecision{1100, 2}));  // the probe failed
  EXPECT_FALSE(rc->probe_running(at(3700)));
  EXPECT_EQ(rc->probe_backoff(2), 2s);
  RateSummary s = summary(3700);
  EXPECT_EQ(s.failed_frame_rate_probes, 1u);
  EXPECT_EQ(s.frame_rate_reductions, 2u);
  EXPECT_EQ(s.decreases, 1u);  // the target went back to where it already was

  // The restore timer starts again at 3800 and now waits the doubled back-off.
  for (int ms = 3800; ms < 5800; ms += 100) EXPECT_EQ(report(ms, clean(), kFullLoad).frame_rate_divisor, 2u) << ms;
  EXPECT_EQ(report(5800, clean(), kFullLoad), (RateDecision{1100, 1}));
  for (int ms = 5900; ms < 7800; ms += 100) report(ms, clean(), kFullLoad);
  EXPECT_EQ(rc->probe_backoff(2), 2s);
  report(7800, clean(), kFullLoad);  // 2 s without congestion: the probe stands
  EXPECT_FALSE(rc->probe_running(at(7800)));
  EXPECT_EQ(rc->probe_backoff(2), 1s);
  EXPECT_EQ(rc->frame_rate_divisor(), 1u);
  s = summary(7800);
  EXPECT_EQ(s.frame_rate_probes, 2u);
  EXPECT_EQ(s.frame_rate_restores, 3u);
  EXPECT_EQ(s.failed_frame_rate_probes, 1u);
}

// The sender uses less than 3/4 of the target: after the back-off the frame rate steps up with
// the target raised to what the new rate needs. Receive rate 0 keeps the target from rising.
TEST_F(RateScript, EncoderLimitedProbe) {
  start({1000, 20000, 1000});
  EXPECT_EQ(report(100, lossy(40, 100, 0)), (RateDecision{400, 3}));
  for (int ms = 200; ms < 1200; ms += 100) EXPECT_EQ(report(ms, clean(0)), (RateDecision{400, 3})) << ms;
  EXPECT_EQ(report(1200, clean(0)), (RateDecision{500, 2}));  // timer since 200
  EXPECT_TRUE(rc->probe_running(at(1200)));
  for (int ms = 1300; ms < 3200; ms += 100) EXPECT_EQ(report(ms, clean(0)), (RateDecision{500, 2})) << ms;
  // The probe stands at 3200; the encoder-limited timer starts over at 3200 for divisor 2.
  EXPECT_EQ(report(3200, clean(0)), (RateDecision{500, 2}));
  EXPECT_FALSE(rc->probe_running(at(3200)));
  for (int ms = 3300; ms < 4200; ms += 100) EXPECT_EQ(report(ms, clean(0)).frame_rate_divisor, 2u) << ms;
  EXPECT_EQ(report(4200, clean(0)), (RateDecision{1000, 1}));
  const RateSummary s = summary(4200);
  EXPECT_EQ(s.frame_rate_probes, 2u);
  EXPECT_EQ(s.frame_rate_restores, 2u);
  EXPECT_EQ(s.increases, 2u);
  EXPECT_EQ(s.failed_frame_rate_probes, 0u);
}

TEST_F(RateScript, FailedEncoderLimitedProbeDoublesItsBackoff) {
  start({1000, 20000, 1000});
  report(100, lossy(40, 100, 0));
  for (int ms = 200; ms <= 1400; ms += 100) report(ms, clean(0));
  EXPECT_EQ(rc->frame_rate_divisor(), 2u);
  EXPECT_EQ(report(1500, lossy(6, 100, 0)), (RateDecision{400, 3}));
  EXPECT_EQ(rc->probe_backoff(3), 2s);
  RateSummary s = summary(1500);
  EXPECT_EQ(s.failed_frame_rate_probes, 1u);
  EXPECT_EQ(s.decreases, 2u);  // back from 500 to 400
  EXPECT_EQ(s.frame_rate_reductions, 2u);
  // The timer restarts at 1600 and now needs 2 s.
  for (int ms = 1600; ms < 3600; ms += 100) EXPECT_EQ(report(ms, clean(0)).frame_rate_divisor, 3u) << ms;
  EXPECT_EQ(report(3600, clean(0)), (RateDecision{500, 2}));
  EXPECT_EQ(summary(3600).frame_rate_probes, 2u);
}

// A restore short of the full margin is itself a probe, so it waits for a running probe to end.
TEST_F(RateScript, RestoreProbeWaitsForTheRunningProbe) {
  start({1000, 1100, 1000});
  report(100, lossy(40, 100, 0));
  for (int ms = 200; ms <= 1200; ms += 100) report(ms, clean(0));
  ASSERT_EQ(rc->frame_rate_divisor(), 2u);  // encoder-limited probe from 1200
  const std::uint32_t want[] = {550, 605, 665, 731, 804, 884, 972, 1069, 1100};
  int ms = 1300;
  for (std::uint32_t kbps : want) {
    EXPECT_EQ(report(ms, clean(), kFullLoad), (RateDecision{kbps, 2})) << ms;
    ms += 100;
  }
  // The restore timer runs from 2100 and has its 1 s at 3100, but the probe runs until 3200.
  for (ms = 2200; ms < 3200; ms += 100) EXPECT_EQ(report(ms, clean(), kFullLoad).frame_rate_divisor, 2u) << ms;
  EXPECT_EQ(report(3200, clean(), kFullLoad), (RateDecision{1100, 1}));
  EXPECT_EQ(summary(3200).frame_rate_probes, 2u);
  EXPECT_TRUE(rc->probe_running(at(3200)));
}

TEST_F(RateScript, ProbeCountsAsLoadEvenWhenTheSenderIsIdle) {
  start({1000, 20000, 1000});
  report(100, lossy(40, 100, 0));
  for (int ms = 200; ms <= 1200; ms += 100) report(ms, clean(0));
  ASSERT_TRUE(rc->probe_running(at(1300)));
  report(1300, {100000, 0, 0, 0, 5, 1000});
  // No bytes sent, yet the probe makes the sender loaded: the delay undoes it.
  EXPECT_EQ(report(1400, {100000, 0, 0, 0, 5, 31000}), (RateDecision{400, 3}));
  EXPECT_EQ(summary(1400).failed_frame_rate_probes, 1u);
}

TEST_F(RateScript, MeanIsTimeWeighted) {
  EXPECT_EQ(summary(0).mean_kbps, 8000u);  // no time has passed
  report(1000, lossy(6));                  // 6800 from 1 s
  RateSummary s = summary(2000);
  EXPECT_EQ(s.start_kbps, 8000u);
  EXPECT_EQ(s.final_kbps, 6800u);
  EXPECT_EQ(s.lowest_kbps, 6800u);
  EXPECT_EQ(s.highest_kbps, 8000u);
  EXPECT_EQ(s.mean_kbps, 7400u);
  EXPECT_EQ(summary(5000).mean_kbps, 7040u);
}

TEST_F(RateScript, TimelineStopsAt1024EntriesWhileTheSummaryCounts) {
  start({1, 20000, 8000});  // a minimum of 1 keeps the divisor at 1 and every step a change
  int ms = 0;
  for (int cycle = 0; cycle < 250; ++cycle) {
    report(ms += 500, lossy(6));
    report(ms += 1000, clean());
    report(ms += 100, clean());
    report(ms += 100, clean());
    report(ms += 100, clean());
  }
  const RateSummary s = summary(ms);
  EXPECT_EQ(s.reports, 1250u);
  EXPECT_EQ(s.decreases, 250u);
  EXPECT_EQ(s.increases, 1000u);
  ASSERT_EQ(rc->timeline().size(), RateController::TIMELINE_CAPACITY);
  EXPECT_EQ(rc->timeline().front(), (BitrateTimelineEntry{0, 8000, 1}));
  EXPECT_LT(rc->timeline().back().at_ms, static_cast<std::uint64_t>(ms));
}

TEST(RateController, SendRateComesFromBytesSinceThePreviousReport) {
  const Instant t0 = Instant{} + 10s;
  RateController rc({1000, 20000, 8000}, t0);
  rc.on_report(baseline(), t0 + 100ms);
  // 50000 bytes in two parts over 100 ms: 4000 kbit/s, half the target, so loaded.
  rc.add_sent_bytes(20000);
  rc.add_sent_bytes(30000);
  EXPECT_EQ(rc.on_report(delayed(31000), t0 + 200ms).target_kbps, 6800u);
  // The count was cleared: the next congested report 500 ms later is not loaded and holds.
  EXPECT_EQ(rc.on_report(delayed(31000), t0 + 700ms).target_kbps, 6800u);
  EXPECT_EQ(rc.summary(t0 + 700ms).decreases, 1u);
}

TEST(RateController, FromReceiverReport) {
  protocol::ReceiverReport r;
  r.interval_us = 1;
  r.bytes_received = 2;
  r.fragments_expected = 3;
  r.fragments_lost = 4;
  r.delay_samples = 5;
  r.lowest_delay_us = -6;
  r.highest_delay_us = 7;
  const RateReport got = RateReport::from(r);
  EXPECT_EQ(got.interval_us, 1u);
  EXPECT_EQ(got.bytes_received, 2u);
  EXPECT_EQ(got.fragments_expected, 3u);
  EXPECT_EQ(got.fragments_lost, 4u);
  EXPECT_EQ(got.delay_samples, 5u);
  EXPECT_EQ(got.lowest_delay_us, -6);
}

}  // namespace
}  // namespace lumaro::transport
