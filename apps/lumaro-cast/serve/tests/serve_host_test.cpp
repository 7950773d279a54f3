// ServeHost's platform operations and its per-codec bookkeeping: the busy gate over its window
// on a manual clock, the refused list, kept monitors, the health rule, the verdicts,
// the decisions and their texts.
#include <gtest/gtest.h>

#include <limits>

#include "lumaro/host_core/test_image.h"
#include "lumaro/serve/serve_host.h"
#include "serve_fixture.h"

namespace lumaro::serve {
namespace {

using host_core::PrepareOutcome;
using host_core::SessionOutcome;
using test::HostLines;
using test::ManualClock;

// Builds the probe result by hand, without any encoder. The preference is the same for each test,
// so offered_now() can list codecs in another order than the one passed in.
ProbedEncoders probed(std::vector<VideoCodec> offered) {
  ProbedEncoders p;
  p.offered = offered;
  p.preference = {VideoCodec::av1, VideoCodec::hevc, VideoCodec::h264};
  return p;
}

// Builds hosts around a manual clock and captured log lines. Tests set the gate's fields directly
// in place of opening encoders, then call prepare() and compare the outcome and the lines. Each
// host is a local of its test, so it is gone before the clock it points to and before the log hook
// is taken out.
class HostOperations : public ::testing::Test {
 protected:
  std::unique_ptr<ServeHost> make(HostSource source, std::vector<VideoCodec> offered = {VideoCodec::hevc}) {
    ServeEnvironment env;
    // The host gets a pointer to the fixture's clock, so advance() in a test also moves the host's
    // time. The start time passed below is read from the same clock.
    env.clock = &clock_;
    cli::ServeArgs args;
    return std::make_unique<ServeHost>(args, clock_.now(), nullptr, env, std::move(source), probed(offered), 4);
  }
  static HostSource pattern() { return HostSource{HostSource::TestPattern{"\\\\.\\DISPLAY1"}}; }
  static host_core::SecuredClient device(std::string name, std::uint8_t key) {
    host_core::SecuredClient c;
    c.device_name = std::move(name);
    transport::KeyBytes bytes{};
    // Filling the whole key with one byte lets a test tell devices apart by a single number, such
    // as 3 for the tablet.
    bytes.fill(key);
    c.device_key = transport::PublicKey(bytes);
    return c;
  }
  // Asks for the same 2000x1200 display each time, with a fresh StopFlag, so differing outcomes
  // come from the host's state and the device.
  PrepareOutcome prepare(ServeHost& host, const host_core::SecuredClient& c) {
    host_core::DisplayRequest r;
    r.stream_width = 2000;
    r.stream_height = 1200;
    r.refresh_mhz = 60000;
    return host.prepare_display(r, c, host_core::StopFlag());
  }
  // Writes the count of open encoders that the host consults. The gate's mutex must be held for
  // it, and it is released again before the caller goes on to prepare().
  static void set_running(ServeHost& host, std::uint64_t n) {
    std::lock_guard lock(host.gate()->mutex);
    host.gate()->open_encoders = n;
  }

  ManualClock clock_;
  HostLines lines_;
};

// Two encoders run and the window says two is the most, opened at the current time. The tablet is
// refused at 0 s and at 29 s and admitted at 30 s. The count of open encoders stays 2 throughout,
// so the passing of time alone lets it in.
TEST_F(HostOperations, TheBusyGateRefusesDuringItsWindowUnlessASlotFrees) {
  auto host = make(pattern());
  set_running(*host, 2);
  {
    // The extra scope gives the gate's mutex back before prepare() runs on this same thread.
    std::lock_guard lock(host->gate()->mutex);
    host->gate()->window = encode::EncoderCapacity::Window{2, clock_.now()};
  }
  const auto tablet = device("Tablet", 3);
  auto busy = prepare(*host, tablet);
  EXPECT_EQ(busy.kind, PrepareOutcome::Kind::Refused);
  EXPECT_EQ(busy.reason, protocol::RejectReason::Busy);
  EXPECT_FALSE(host->deadline_passed());
  EXPECT_EQ(lines_.all(), std::vector<std::string>{
                              "host: Tablet is told the PC is busy: the GPU runs no more than 2 hardware encoder(s) at "
                              "once now"});
  // 29 s is still inside the window; the one second added below makes 30 s, where the refusal ends
  // and deadline_passed() turns true.
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(prepare(*host, tablet).kind, PrepareOutcome::Kind::Refused);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(host->deadline_passed());
  auto admitted = prepare(*host, tablet);
  ASSERT_EQ(admitted.kind, PrepareOutcome::Kind::Prepared);
  // The expected size comes from the same helper for the requested 2000x1200, so a change to the
  // pattern's size rule does not break this test.
  const auto size = host_core::test_pattern_size(2000, 1200);
  EXPECT_EQ(admitted.display->width(), size.width);
  EXPECT_EQ(admitted.display->height(), size.height);
}

// Follows one device from repeated failures to refusal and back. The refusal rests on another
// encoder being open: set_running(1) stands for the other device, and set_running(0) for its
// leaving.
TEST_F(HostOperations, ARefusedDeviceComesBackOnceNobodyStreams) {
  auto host = make(pattern());
  const auto tablet = device("Tablet", 3);
  set_running(*host, 1);
  // The only codec keeps failing while another device streams: the device is refused.
  for (int i = 0; i < 2; ++i) (void)host->record_failure(VideoCodec::hevc, true);
  // The loop has already counted two failures, each of which gives Retrying, so this third one in
  // a row reaches KeepsFailing.
  auto third = host->record_failure(VideoCodec::hevc, true);
  ASSERT_EQ(third, EncoderDecision::KeepsFailing);
  EXPECT_EQ(host->encoder_failure_text(tablet, VideoCodec::hevc, "failed: x", *third),
            SessionOutcome::session_error("the hevc encoder of Tablet keeps failing (failed: x) while other devices "
                                          "stream; Tablet is refused until they stop"));
  // encoder_failure_text() does more than build a text: with KeepsFailing while an encoder is
  // open, it also puts the device on the refused list. The repeated call below must not add the
  // same device twice.
  EXPECT_EQ(host->refused().size(), 1u);
  (void)host->encoder_failure_text(tablet, VideoCodec::hevc, "failed: x", *third);
  EXPECT_EQ(host->refused().size(), 1u);  // once

  auto refused = prepare(*host, tablet);
  EXPECT_EQ(refused.kind, PrepareOutcome::Kind::Refused);
  EXPECT_EQ(refused.reason, protocol::RejectReason::NoCommonCodec);
  EXPECT_EQ(lines_.with("is refused").size(), 1u);
  EXPECT_EQ(lines_.with("is refused").front(),
            "host: Tablet is refused: its encoder keeps failing while other devices stream; it can try again once "
            "they stop");
  // Nothing tells the host that streaming has ended. The next prepare() sees the count at zero,
  // empties the refused list and admits the device.
  set_running(*host, 0);
  EXPECT_EQ(prepare(*host, tablet).kind, PrepareOutcome::Kind::Prepared);
  EXPECT_TRUE(host->refused().empty());
  // With nobody streaming, the only codec failing again is fatal to the host.
  EXPECT_EQ(host->encoder_failure_text(tablet, VideoCodec::hevc, "stalled: y", EncoderDecision::KeepsFailing),
            SessionOutcome::host_error("the hevc encoder keeps failing: stalled: y"));
}

TEST_F(HostOperations, ReleaseKeptMonitorsLogsNothingWhenNothingExpired) {
  // Mirroring and test-pattern hosts have nothing to release.
  make(pattern())->release_kept_monitors();
  EXPECT_TRUE(lines_.all().empty());

  // The pool starts without monitors, so the release finds nothing that has expired. It shares the
  // fixture's clock, which does not move in this test.
  auto pool = std::make_unique<virtual_monitor::VirtualMonitorPool>(std::make_unique<test::StubDriver>(4),
                                                                    virtual_monitor::PoolSettings{}, nullptr, nullptr,
                                                                    clock_);
  HostSource source;
  source.value = std::make_unique<VirtualSource>(std::move(pool), clock_);
  auto host = make(std::move(source));
  host->release_kept_monitors();
  EXPECT_TRUE(lines_.all().empty());
}

// Feeds verdicts for hevc into a fresh record and compares both the decision for each one and the
// codecs still offered at the end. With hevc alone, the third failure in a row gives KeepsFailing
// and hevc stays offered; with h264 beside it, hevc can be dropped instead.
TEST(ProbedEncodersTest, DecisionsFollowTheOfferAndTheCount) {
  struct Case {
    const char* name;
    std::vector<VideoCodec> offered;
    std::vector<EncoderVerdict> verdicts;  // for hevc, in order
    std::vector<std::optional<EncoderDecision>> decisions;
    std::vector<VideoCodec> offered_after;
  };
  using D = EncoderDecision;
  using V = EncoderVerdict;
  const std::vector<Case> cases = {
      {"only codec: retry, retry, keeps failing", {VideoCodec::hevc}, {V::FailedRetry, V::FailedRetry, V::FailedRetry},
       {D::Retrying, D::Retrying, D::KeepsFailing}, {VideoCodec::hevc}},
      {"only codec, no retry allowed counts the same", {VideoCodec::hevc}, {V::Failed, V::Failed, V::Failed},
       {D::Retrying, D::Retrying, D::KeepsFailing}, {VideoCodec::hevc}},
      {"a working session clears the count", {VideoCodec::hevc}, {V::FailedRetry, V::FailedRetry, V::Worked, V::Failed},
       {D::Retrying, D::Retrying, std::nullopt, D::Retrying}, {VideoCodec::hevc}},
      {"no news changes nothing", {VideoCodec::hevc}, {V::NoNews, V::Failed}, {std::nullopt, D::Retrying},
       {VideoCodec::hevc}},
      {"another codec offered: dropped at once without retry", {VideoCodec::hevc, VideoCodec::h264}, {V::Failed},
       {D::NoLongerOffered}, {VideoCodec::h264}},
      {"another codec offered: healthy sessions retry twice", {VideoCodec::hevc, VideoCodec::h264},
       {V::FailedRetry, V::FailedRetry, V::FailedRetry}, {D::Retrying, D::Retrying, D::NoLongerOffered},
       {VideoCodec::h264}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, because the failure count and the dropped codecs live inside it
    // and would carry over.
    ProbedEncoders p = probed(c.offered);
    std::vector<std::optional<EncoderDecision>> got;
    for (V v : c.verdicts) got.push_back(p.record_outcome(VideoCodec::hevc, v));
    EXPECT_EQ(got, c.decisions);
    EXPECT_EQ(p.offered_now(), c.offered_after);
  }
  // An AV1 fault in an unhealthy session with HEVC offered too: later devices get HEVC first.
  ProbedEncoders p = probed({VideoCodec::hevc, VideoCodec::av1});
  // Passed in as hevc, av1 but returned as av1, hevc: the order comes from the preference list.
  EXPECT_EQ(p.offered_now(), (std::vector<VideoCodec>{VideoCodec::av1, VideoCodec::hevc}));
  // 50 in 5 seconds is not healthy, so a fault without a loss gives the verdict Failed. As hevc is
  // offered too, the first such fault drops av1 with no retry.
  EXPECT_EQ(p.record_outcome(VideoCodec::av1, encoder_verdict(true, false, session_was_healthy(50, 5.0))),
            D::NoLongerOffered);
  EXPECT_EQ(p.offered_now(), std::vector<VideoCodec>{VideoCodec::hevc});
}

// A session counts as healthy through a high enough count or a long enough time: 100 in 1 s
// passes, and so does 1 in 10 s, while 60 in 5 s reaches neither. A count of zero fails even after
// 60 s.
TEST(SessionBookkeeping, HealthAndVerdicts) {
  EXPECT_FALSE(session_was_healthy(60, 5.0));
  EXPECT_TRUE(session_was_healthy(100, 1.0));
  EXPECT_TRUE(session_was_healthy(1, 10.0));
  EXPECT_FALSE(session_was_healthy(0, 60.0));
  // Comparisons with NaN are false, so an undefined time must not pass as a long one.
  EXPECT_FALSE(session_was_healthy(5, std::numeric_limits<double>::quiet_NaN()));
  struct Case {
    bool fault, lost, healthy;
    EncoderVerdict verdict;
  };
  // The first row has both a fault and a loss: the loss wins and nothing is held against the
  // encoder. Without a fault, a healthy session gives Worked, which clears the count, and an
  // unhealthy one gives NoNews.
  for (const Case& c : std::vector<Case>{{true, true, true, EncoderVerdict::NoNews},
                                         {true, false, true, EncoderVerdict::FailedRetry},
                                         {true, false, false, EncoderVerdict::Failed},
                                         {false, false, true, EncoderVerdict::Worked},
                                         {false, false, false, EncoderVerdict::NoNews}}) {
    EXPECT_EQ(encoder_verdict(c.fault, c.lost, c.healthy), c.verdict) << c.fault << c.lost << c.healthy;
  }
}

// NoLongerOffered and Retrying end the session with a session error, not a host error, and their
// texts name the codec but not the device.
TEST_F(HostOperations, DecisionTexts) {
  auto host = make(pattern());
  const auto tablet = device("Tablet", 1);
  EXPECT_EQ(host->encoder_failure_text(tablet, VideoCodec::av1, "failed: e", EncoderDecision::NoLongerOffered),
            SessionOutcome::session_error("the av1 encoder failed (failed: e); av1 is no longer offered"));
  EXPECT_EQ(host->encoder_failure_text(tablet, VideoCodec::h264, "failed: e", EncoderDecision::Retrying),
            SessionOutcome::session_error("the h264 encoder failed (failed: e); retrying"));
  EXPECT_EQ(orientation_text(protocol::Orientation::landscape, false), "landscape");
  EXPECT_EQ(orientation_text(protocol::Orientation::portrait, true), "portrait, following the device's rotation");
}

}  // namespace
}  // namespace lumaro::serve
