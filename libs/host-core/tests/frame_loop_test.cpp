/*
 * Tests run_pipeline, the loop that takes images from a FrameSource, gives them to a FrameEncoder
 * and sends the encoded frames through a FrameSender. Harness shares one FakeClock between the
 * fakes, the sender and the loop, so time moves only when something waits on or advances that
 * clock. DrainHarness runs on real time with an encoder that is pumped from a second thread, so
 * its shared state sits behind a mutex. In both, a stop callback ends the run, and the test then
 * reads the report and the public fields of the fakes.
 */
#include "lumaro/host_core/frame_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lumaro/protocol/media_datagram.h"
#include "lumaro/test_support/fake_clock.h"

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using test_support::FakeClock;
using ::testing::ElementsAre;

// Replaces the network. Once fail is set it stays set, so later sends fail too, and sent counts
// the refused ones as well. Tests queue incoming datagrams in inbox, and recv hands them out in
// order.
class Sink final : public transport::DatagramTransport {
 public:
  std::expected<void, transport::TransportError> send(base::ByteView) override {
    std::lock_guard lock(mutex);
    ++sent;
    if (fail) return std::unexpected(*fail);
    return {};
  }
  transport::RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds) override {
    std::lock_guard lock(mutex);
    // An empty inbox gives a successful result without a size, not an error. The timeout is
    // ignored, so no call blocks or moves the clock.
    if (inbox.empty()) return std::optional<std::size_t>{};
    base::Bytes d = std::move(inbox.front());
    inbox.pop_front();
    std::copy(d.begin(), d.end(), buffer.begin());
    return std::optional<std::size_t>{d.size()};
  }
  void confirm_peer() override {}

  std::mutex mutex;
  std::uint64_t sent = 0;
  std::optional<transport::TransportError> fail;
  std::deque<base::Bytes> inbox;
};

// One scripted answer of FakeSource. The present and capture values are copied into the
// SourceFrame for kind Frame and ignored for the other kinds.
struct SourceStep {
  enum class Kind { Frame, NoFrame, Lost, Fail } kind = Kind::NoFrame;
  bool has_present = false;
  std::uint64_t present_us = 0;
  std::uint64_t captured_us = 0;
};

// Plays script from front to back, one step per acquire_frame, then repeats default_step without
// end. The image text tells a test which path a submitted frame took: "new" comes from
// acquire_frame, "current" from current_frame.
class FakeSource final : public FrameSource {
 public:
  explicit FakeSource(FakeClock& clock) : clock_(clock) {}
  std::expected<std::optional<SourceFrame>, PipelineError> acquire_frame(Duration) override {
    ++acquires;
    SourceStep step = default_step;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    switch (step.kind) {
      case SourceStep::Kind::Lost: return std::unexpected(PipelineError::capture_lost());
      case SourceStep::Kind::Fail: return std::unexpected(PipelineError::capture("the source broke"));
      // Waiting for an image costs a flat 1 ms of fake time, whatever timeout the loop passed. The
      // other kinds leave the clock alone.
      case SourceStep::Kind::NoFrame: clock_.advance(1ms); return std::nullopt;
      case SourceStep::Kind::Frame: break;
    }
    SourceFrame f;
    f.has_present_time = step.has_present;
    f.present_us = step.present_us;
    f.captured_us = step.captured_us;
    f.image = std::string("new");
    return f;
  }
  std::expected<SourceFrame, PipelineError> current_frame() override {
    ++currents;
    SourceFrame f;
    f.image = std::string("current");
    return f;
  }
  std::expected<void, PipelineError> reopen() override {
    ++reopens;
    return {};
  }
  bool is_test_pattern() const override { return false; }

  std::deque<SourceStep> script;
  SourceStep default_step{SourceStep::Kind::Frame};
  int acquires = 0;
  int currents = 0;
  int reopens = 0;

 private:
  FakeClock& clock_;
};

// One submit call as the encoder saw it; the defaulted equality lets a test compare all three
// values at once.
struct Submitted {
  std::string image;
  std::uint64_t pts;
  bool keyframe;
  bool operator==(const Submitted&) const = default;
};

// Finishes each frame inside submit and queues it for pump. requests starts at 1, falls with each
// submit and rises with each output taken, so it is 0 while a single frame is inside. It is
// unsigned, so a submit is expected only while it is above 0.
class FakeEncoder final : public FrameEncoder {
 public:
  explicit FakeEncoder(FakeClock& clock) : clock_(clock) {}
  std::expected<std::optional<transport::EncodedFrame>, PipelineError> pump(Duration wait) override {
    // A planned failure comes before queued outputs and is not used up, so each later pump fails
    // as well.
    if (pump_failure) return std::unexpected(*pump_failure);
    if (!outputs.empty() && !hold) {
      auto f = std::move(outputs.front());
      outputs.pop_front();
      ++requests;
      return f;
    }
    // With nothing to hand out, the full wait passes on the fake clock. This carries a test to its
    // deadlines without real sleeping.
    clock_.sleep_until(clock_.now() + wait);
    return std::nullopt;
  }
  std::expected<void, PipelineError> submit(const SourceFrame& frame, std::uint64_t pts, bool keyframe) override {
    if (submit_failure) return std::unexpected(*submit_failure);
    // The cast throws if the image holds another type; both FakeSource paths store a std::string.
    submitted.push_back({std::any_cast<std::string>(frame.image), pts, keyframe});
    --requests;
    outputs.push_back(transport::EncodedFrame{base::Bytes(frame_bytes, 0xAB), pts, keyframe});
    return {};
  }
  std::expected<void, base::TextError> set_mean_bitrate(std::uint32_t bps) override {
    // Recorded before the refusal check, so rates lists attempts, not only accepted changes.
    rates.push_back(bps);
    if (refuse_bitrate) return std::unexpected(base::TextError{"not now"});
    return {};
  }
  std::string_view encoder_name() const override { return "Fake"; }
  bool warned_bitrate() const override { return warned; }
  void set_warned_bitrate() override { warned = true; }
  bool has_failed() const override { return false; }
  std::uint32_t open_input_requests() const override { return requests; }
  std::expected<std::uint64_t, base::TextError> free_input_surfaces() const override { return 6u; }

  std::deque<transport::EncodedFrame> outputs;
  std::vector<Submitted> submitted;
  std::vector<std::uint32_t> rates;
  std::optional<PipelineError> pump_failure;
  std::optional<PipelineError> submit_failure;
  bool refuse_bitrate = false;
  bool hold = false;  // keeps every output inside
  bool warned = false;
  std::uint32_t requests = 1;
  std::size_t frame_bytes = 100;

 private:
  FakeClock& clock_;
};

// One loop's world: clock, sender over a fake sink, scripted source and encoder.
struct Harness {
  // The callback counts its own calls: run(3) answers false three times and true on the fourth,
  // and run(0) stops at the first check.
  PipelineReport run(int rounds) {
    int calls = 0;
    return run_pipeline(settings, source, encoder, sender, start, [&] { return calls++ >= rounds; }, clock,
                        base::Logger([this](std::string_view l) { lines.emplace_back(l); }));
  }

  // Members are initialised in the order they are declared: start reads clock, and the sender,
  // source and encoder need clock, sink or start to exist already. Several of them keep a
  // reference or pointer into this object, so a Harness has to stay where it was built.
  FakeClock clock{Instant(std::chrono::hours(10))};
  Instant start = clock.now();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  transport::FrameSender sender{sink, 7, start, transport::SenderConfig{}, [this] { return clock.now(); }};
  // The device governor is off unless a test turns it on before calling run.
  PipelineSettings settings = [] {
    PipelineSettings s;
    s.encoder_governor = true;
    s.device_governor = false;
    return s;
  }();
  FakeSource source{clock};
  FakeEncoder encoder{clock};
  std::vector<std::string> lines;
};

class FrameLoopTest : public ::testing::Test, public Harness {};

TEST(FrameLoopMathTest, WaitsAndRates) {
  // The first value is kept between 1 ms and the second value: 400 us is raised to 1 ms, 50 ms is
  // cut to 10 ms, and 5 ms passes unchanged.
  EXPECT_EQ(loop_wait(400us, 10ms), 1ms);
  EXPECT_EQ(loop_wait(1ms, 10ms), 1ms);
  EXPECT_EQ(loop_wait(50ms, 10ms), 10ms);
  EXPECT_EQ(loop_wait(5ms, 10ms), 5ms);
  // The rate grows with the ratio of the two durations: 8000 x 33333332 / 16666666 = 16000.
  EXPECT_EQ(encoder_kbps(8000, 33333332ns, 16666666ns), 16000u);
  EXPECT_EQ(encoder_kbps(8000, 16666666ns, 16666666ns), 8000u);
  // 4000000000 x 4 = 16000000000 does not fit in 32 bits, so the result stops at the largest
  // 32-bit value instead of wrapping.
  EXPECT_EQ(encoder_kbps(4000000000u, 4s, 1s), 4294967295u);
}

TEST_F(FrameLoopTest, StopBeforeTheFirstRoundGivesAnEmptySuccessfulReport) {
  // Turned on so that the report carries device_load even though no round ran.
  settings.device_governor = true;
  auto report = run(0);
  EXPECT_TRUE(report.succeeded());
  EXPECT_EQ(report.frames_captured, 0u);
  EXPECT_EQ(report.frames_encoded, 0u);
  EXPECT_FALSE(report.present_to_capture.has_value());
  EXPECT_FALSE(report.encode_latency.has_value());
  EXPECT_FALSE(report.inside_encoder.has_value());
  EXPECT_EQ(report.encoder_load, FrameRateStepsSummary{});
  ASSERT_TRUE(report.device_load.has_value());
  EXPECT_EQ(report.device_load->reports, 0u);
  EXPECT_TRUE(encoder.rates.empty());
  // Timings without samples are written as null. The text passes through fmt, so doubled braces
  // come out single, and the one remaining {} takes the lowest frame rate from the report itself
  // instead of fixing its value here.
  EXPECT_EQ(pipeline_report_json(report),
            fmt::format(R"({{"frames_captured":0,"frames_encoded":0,"keyframes":0,"encoded_bytes":0,)"
                        R"("frames_without_peer":0,"capture_recoveries":0,"bitrate_changes":0,)"
                        R"("bitrate_change_failures":0,"present_to_capture":null,"encode_latency":null,)"
                        R"("send_latency":null,"host_latency":null,"inside_encoder":null,)"
                        R"("encoder_load":{{"frame_rate_reductions":0,"reductions_undone":0,)"
                        R"("frame_rate_restores":0,"failed_restores":0,"highest_divisor":1,"windows":0}},)"
                        R"("device_load":{{"reports":0,"frames_delivered":0,"frames_dropped":0,"windows":0,)"
                        R"("frame_rate_reductions":0,"reductions_undone":0,"frame_rate_restores":0,)"
                        R"("failed_restores":0,"lowest_frame_rate_millihertz":{}}}}})",
                        report.device_load->lowest_frame_rate_millihertz));
}

TEST_F(FrameLoopTest, CapturesEncodesAndSendsWithTheFirstFrameAsKeyframe) {
  source.default_step = {SourceStep::Kind::Frame, true, 0, 0};
  std::deque<SourceStep> script;
  // Presents at 1000, 2000 and 3000 us, each captured 250 us later. The present time is expected
  // back as the pts, and 250 as the largest present_to_capture; the default frames after them have
  // both times at 0 and add nothing larger.
  for (std::uint64_t i = 1; i <= 3; ++i) script.push_back({SourceStep::Kind::Frame, true, i * 1000, i * 1000 + 250});
  source.script = script;
  auto report = run(8);
  ASSERT_TRUE(report.succeeded()) << report.error->text();
  ASSERT_GE(encoder.submitted.size(), 3u);
  EXPECT_EQ(encoder.submitted[0], (Submitted{"new", 1000, true}));
  EXPECT_EQ(encoder.submitted[1], (Submitted{"new", 2000, false}));
  EXPECT_EQ(report.frames_captured, encoder.submitted.size());
  EXPECT_GE(report.frames_encoded, 3u);
  EXPECT_EQ(report.keyframes, 1u);
  ASSERT_TRUE(report.present_to_capture.has_value());
  EXPECT_EQ(report.present_to_capture->max_us, 250u);
  EXPECT_TRUE(report.inside_encoder.has_value());
  EXPECT_FALSE(report.encoded_timeline.empty());
  // The first round sets the rate even though it equals the start rate.
  ASSERT_FALSE(encoder.rates.empty());
  EXPECT_EQ(encoder.rates.front(), 8000000u);
  // No rate is refused here, so each attempt in rates also counts as a change.
  EXPECT_EQ(report.bitrate_changes, encoder.rates.size());
}

TEST_F(FrameLoopTest, NoNewImageSubmitsNothingUnlessAKeyframeIsPending) {
  source.default_step = {SourceStep::Kind::NoFrame};
  auto report = run(3);
  ASSERT_TRUE(report.succeeded());
  // The pending first keyframe takes the current image; after it nothing more is submitted.
  EXPECT_THAT(encoder.submitted, ElementsAre(Submitted{"current", 0, true}));
  EXPECT_EQ(source.currents, 1);
  // An image taken through current_frame counts as captured too.
  EXPECT_EQ(report.frames_captured, 1u);
}

TEST_F(FrameLoopTest, EleventhConsecutiveCaptureLossEndsTheLoop) {
  source.default_step = {SourceStep::Kind::Lost};
  // Far more rounds than needed, so the losses and not the stop callback end the run.
  auto report = run(1000);
  ASSERT_FALSE(report.succeeded());
  EXPECT_EQ(report.error->text(), "capture was lost");
  // Ten losses in a row are each answered by a reopen; the eleventh ends the loop without another
  // one.
  EXPECT_EQ(report.capture_recoveries, 10u);
  EXPECT_EQ(source.reopens, 10);
}

TEST_F(FrameLoopTest, LossesSeparatedByASubmittedFrameDoNotAddUp) {
  // Two runs of eight make 16 losses, more than the ten tolerated in a row, so the run succeeds
  // only if the frame submitted between them resets the count.
  for (int i = 0; i < 8; ++i) source.script.push_back({SourceStep::Kind::Lost});
  source.script.push_back({SourceStep::Kind::Frame});
  for (int i = 0; i < 8; ++i) source.script.push_back({SourceStep::Kind::Lost});
  source.default_step = {SourceStep::Kind::NoFrame};
  auto report = run(60);
  ASSERT_TRUE(report.succeeded()) << report.error->text();
  EXPECT_EQ(report.capture_recoveries, 16u);
  // After a loss the next frame is a keyframe.
  ASSERT_FALSE(encoder.submitted.empty());
  EXPECT_TRUE(encoder.submitted.front().keyframe);
}

TEST_F(FrameLoopTest, FailuresEndTheLoopWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"capture", [](auto& t) { t.source.default_step = {SourceStep::Kind::Fail}; },
       "capture failed: the source broke"},
      {"encoder pump", [](auto& t) { t.encoder.pump_failure = PipelineError::encoder("encoder Fake: boom"); },
       "encoder failed: encoder Fake: boom"},
      {"encoder submit", [](auto& t) { t.encoder.submit_failure = PipelineError::encoder("encoder Fake: no"); },
       "encoder failed: encoder Fake: no"},
      {"send", [](auto& t) { t.sink->fail = transport::TransportError::closed(); },
       "send failed: " + transport::TransportError::closed().text()},
  };
  for (const auto& c : cases) {
    // Each case breaks one part of a fresh Harness, so no clock, queue or sender state carries
    // over from the case before. The fixture's own Harness stays unused.
    Harness t;
    c.arrange(t);
    auto report = t.run(20);
    ASSERT_FALSE(report.succeeded()) << c.name;
    EXPECT_EQ(report.error->text(), c.text) << c.name;
  }
}

TEST_F(FrameLoopTest, AFrameAboveTheSendersLimitEndsTheSession) {
  // One byte past the limit is enough for the sender to refuse the frame.
  encoder.frame_bytes = transport::MAX_FRAME_BYTES + 1;
  auto report = run(20);
  ASSERT_FALSE(report.succeeded());
  // kind names the stage that failed and transport keeps the sender's own error, so both are
  // checked.
  EXPECT_EQ(report.error->kind, PipelineError::Kind::Send);
  EXPECT_EQ(report.error->transport.kind, transport::TransportError::Kind::FrameTooLarge);
  // The frame was counted before it was refused.
  EXPECT_EQ(report.frames_encoded, 1u);
}

TEST_F(FrameLoopTest, FramesWithoutAPeerAreCountedAndForceTheNextKeyframe) {
  // Unlike a closed transport, this error does not end the loop: the frame is counted and the
  // session goes on.
  sink->fail = transport::TransportError::no_client_address();
  auto report = run(6);
  ASSERT_TRUE(report.succeeded()) << report.error->text();
  EXPECT_GE(report.frames_without_peer, 2u);
  // The first frame is a keyframe in any case; the later ones have to be because the frames before
  // them reached nobody.
  for (const auto& s : encoder.submitted) EXPECT_TRUE(s.keyframe);
}

TEST_F(FrameLoopTest, RefusedBitrateChangesAreCountedAndWarnedOnce) {
  encoder.refuse_bitrate = true;
  settings.frame_rate_mhz = 0;  // a base period of 1000 s: one capture, then waiting
  auto report = run(3);
  ASSERT_TRUE(report.succeeded());
  // The refused rate counts as a failure and not as a change, and the run still succeeds.
  EXPECT_EQ(report.bitrate_change_failures, 1u);
  EXPECT_EQ(report.bitrate_changes, 0u);
  EXPECT_THAT(lines, ElementsAre("encoder Fake: cannot change the bitrate while encoding (not now); it stays at the "
                                 "last accepted value"));
  EXPECT_EQ(encoder.submitted.size(), 1u);
}

TEST_F(FrameLoopTest, KeyframeRequestWaitsForTheSpacing) {
  base::Bytes request;
  // The 7 is the same value that Harness passes to its sender.
  ASSERT_TRUE(protocol::encode_datagram(protocol::KeyframeRequest{7}, request).has_value());
  source.default_step = {SourceStep::Kind::Frame};
  std::vector<std::pair<Instant, std::size_t>> submits_at;  // when, and how many had been submitted
  std::optional<Instant> requested_at;
  int calls = 0;
  // Calls run_pipeline directly instead of through run, because the stop callback also has to
  // inject the request and note the time of each check.
  auto report = run_pipeline(settings, source, encoder, sender, start, [&] {
    // A request 300 ms into the session: no longer stale, but within the 500 ms spacing.
    if (!requested_at && clock.now() - start >= 300ms) {
      sink->inbox.push_back(request);
      // Polling here makes the sender take in the datagram at a known fake time, which
      // requested_at then records.
      EXPECT_TRUE(sender.poll_feedback(0ms).has_value());
      requested_at = clock.now();
    }
    submits_at.emplace_back(clock.now(), encoder.submitted.size());
    return ++calls > 400;
  }, clock);
  ASSERT_TRUE(report.succeeded());
  ASSERT_TRUE(requested_at.has_value());
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < encoder.submitted.size(); ++i) {
    if (encoder.submitted[i].keyframe) keys.push_back(i);
  }
  // One keyframe for the start and one for the request; the remaining rounds must not add a third.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], 0u);
  // The second keyframe was submitted only once 500 ms had passed since the first.
  Instant second_at{};
  // Finds the first check at which the second keyframe was already in. If it had index 18, that is
  // the first entry with a count of 19. The time found is that of the check after the submit, so
  // the upper limit below leaves room for a round.
  for (const auto& [at, count] : submits_at) {
    if (count > keys[1]) {
      second_at = at;
      break;
    }
  }
  EXPECT_GE(second_at - start, 500ms);
  EXPECT_LT(second_at - start, 600ms);
}

// The device asks for a picture at once; the first keyframe, still inside the encoder, answers it.
TEST_F(FrameLoopTest, AKeyframeRequestWhileTheFirstKeyframeIsInsideIsAnsweredByIt) {
  base::Bytes request;
  ASSERT_TRUE(protocol::encode_datagram(protocol::KeyframeRequest{7}, request).has_value());
  // Keeps the first keyframe inside the encoder, so the request arrives before that frame has been
  // sent.
  encoder.hold = true;
  bool requested = false;
  int calls = 0;
  auto report = run_pipeline(settings, source, encoder, sender, start, [&] {
    // One submit and a held output together mean that the first keyframe is in and not yet out.
    if (!requested && encoder.submitted.size() == 1) {
      sink->inbox.push_back(request);
      EXPECT_TRUE(sender.poll_feedback(0ms).has_value());
      requested = true;
    }
    // While output is held, the waits inside pump move the clock, so the 20 ms are reached and the
    // keyframe comes out.
    if (clock.now() - start >= 20ms) encoder.hold = false;
    return ++calls > 100;
  }, clock);
  ASSERT_TRUE(report.succeeded());
  ASSERT_TRUE(requested);
  ASSERT_GT(encoder.submitted.size(), 2u);
  EXPECT_TRUE(encoder.submitted[0].keyframe);
  for (std::size_t i = 1; i < encoder.submitted.size(); ++i) EXPECT_FALSE(encoder.submitted[i].keyframe) << i;
  // No further keyframe was submitted, yet the request is no longer pending: the one already
  // inside has settled it. The counters still show it, as one request deferred once.
  EXPECT_FALSE(sender.keyframe_requested());
  const auto counters = sender.report(clock.now());
  EXPECT_EQ(counters.keyframe_requests, 1u);
  EXPECT_EQ(counters.keyframe_requests_deferred, 1u);
}

// An encoder drained by the loop's drain thread, on real time: each frame comes out `encode_time`
// after its submit; the source takes `capture_time` inside acquire_frame.
class DrainedEncoder final : public FrameEncoder {
 public:
  // Looks for a due frame every 200 us until wait runs out. The lock is released before each sleep
  // so that submit can add a frame meanwhile, and the queue is checked before the deadline, so
  // even a zero wait returns a frame that is due.
  std::expected<std::optional<transport::EncodedFrame>, PipelineError> pump(Duration wait) override {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // Both planned faults hold back until one frame has come out, so they strike while the
        // drain is already working. One is returned as an error, the other leaves pump as an
        // exception.
        if (handed_out > 0 && pump_failure) return std::unexpected(*pump_failure);
        if (handed_out > 0 && pump_throws) throw std::runtime_error("drain fault");
        // Checking the front is enough: frames are queued in submit order with the same
        // encode_time, so none behind it is due earlier.
        if (!inside.empty() && inside.front().first <= std::chrono::steady_clock::now()) {
          auto frame = std::move(inside.front().second);
          inside.pop_front();
          ++handed_out;
          return frame;
        }
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(200us);
    }
  }
  std::expected<void, PipelineError> submit(const SourceFrame&, std::uint64_t pts, bool keyframe) override {
    std::lock_guard lock(mutex);
    submitted.push_back(keyframe);
    inside.emplace_back(std::chrono::steady_clock::now() + encode_time,
                        transport::EncodedFrame{base::Bytes(100, 0xAB), pts, keyframe});
    return {};
  }
  std::expected<void, base::TextError> set_mean_bitrate(std::uint32_t) override { return {}; }
  std::string_view encoder_name() const override { return "Drained"; }
  bool warned_bitrate() const override { return false; }
  void set_warned_bitrate() override {}
  bool has_failed() const override { return false; }
  // A constant, whatever is inside, so this count never falls to 0 as it does in FakeEncoder.
  std::uint32_t open_input_requests() const override { return 1; }
  std::expected<std::uint64_t, base::TextError> free_input_surfaces() const override { return 6u; }
  bool drains_concurrently() const override { return true; }

  Duration encode_time = 5ms;
  std::optional<PipelineError> pump_failure;
  bool pump_throws = false;
  // Guards inside, submitted and handed_out, which the session thread and the drain thread both
  // use. The fault settings are written before the run starts.
  mutable std::mutex mutex;
  std::deque<std::pair<std::chrono::steady_clock::time_point, transport::EncodedFrame>> inside;
  std::vector<bool> submitted;
  std::size_t handed_out = 0;
};

// Sleeps in acquire_frame and checks whether the encoder was emptied meanwhile. A 30 ms capture
// leaves ample time for a 5 ms encode, but the frame can come out during the sleep only if another
// thread calls pump.
class SlowSource final : public FrameSource {
 public:
  explicit SlowSource(DrainedEncoder& encoder) : encoder_(encoder) {}
  std::expected<std::optional<SourceFrame>, PipelineError> acquire_frame(Duration) override {
    std::size_t before = 0;
    {
      // Held just long enough to read the count. Keeping it through the sleep would block pump and
      // stop the very draining that is measured.
      std::lock_guard lock(encoder_.mutex);
      before = encoder_.submitted.size();
    }
    std::this_thread::sleep_for(capture_time);
    std::lock_guard lock(encoder_.mutex);
    // Every frame submitted before this capture began has come out meanwhile.
    if (encoder_.handed_out >= before) ++drained_while_capturing;
    ++captures;
    SourceFrame f;
    f.captured_us = captures * 1000;
    return f;
  }
  std::expected<SourceFrame, PipelineError> current_frame() override { return SourceFrame{}; }
  std::expected<void, PipelineError> reopen() override { return {}; }
  bool is_test_pattern() const override { return true; }

  Duration capture_time = 30ms;
  std::uint64_t captures = 0;
  std::uint64_t drained_while_capturing = 0;

 private:
  DrainedEncoder& encoder_;
};

struct DrainHarness {
  // Ends after a number of captures, not of rounds, since the number of rounds on real time
  // depends on scheduling.
  PipelineReport run(std::uint64_t captures) {
    PipelineSettings settings;
    settings.frame_rate_mhz = 1000000;  // 1 ms: the loop captures again at once
    settings.encoder_governor = true;
    settings.device_governor = false;
    return run_pipeline(settings, source, encoder, sender, start,
                        [&] { return source.captures >= captures; }, system_clock());
  }
  Instant start = std::chrono::steady_clock::now();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  transport::FrameSender sender{sink, 7, start, transport::SenderConfig{},
                                [] { return std::chrono::steady_clock::now(); }};
  DrainedEncoder encoder;
  // Keeps a reference to encoder, which therefore has to be declared before it.
  SlowSource source{encoder};
};

TEST(FrameLoopDrainTest, OutputLeavesWhileTheLoopCaptures) {
  DrainHarness h;
  auto report = h.run(6);
  ASSERT_TRUE(report.succeeded()) << report.error->text();
  // The frame of each round came out during the next capture, not after it.
  EXPECT_EQ(h.source.drained_while_capturing, h.source.captures);
  // The last frame may still be inside when the loop stops.
  EXPECT_GE(report.frames_encoded, 5u);
  ASSERT_TRUE(report.inside_encoder.has_value());
  // Each frame that came out has exactly one timing, so none is lost between the two threads.
  EXPECT_EQ(report.inside_encoder->count, report.frames_encoded);
}

TEST(FrameLoopDrainTest, TheDrainsFailuresEndTheLoopAndAFrameWithoutPeerForcesTheNextKeyframe) {
  {
    DrainHarness h;
    h.encoder.pump_failure = PipelineError::encoder("encoder Drained: boom");
    auto report = h.run(1000);
    ASSERT_FALSE(report.succeeded());
    EXPECT_EQ(report.error->text(), "encoder failed: encoder Drained: boom");
    // All 1000 captures would take at least 30 s of sleeping; fewer than ten shows that the
    // failure on the drain thread reaches the loop soon.
    EXPECT_LT(h.source.captures, 10u);
  }
  {
    DrainHarness h;
    h.sink->fail = transport::TransportError::closed();
    auto report = h.run(1000);
    ASSERT_FALSE(report.succeeded());
    EXPECT_EQ(report.error->text(), "send failed: " + transport::TransportError::closed().text());
  }
  {
    // A fault on the drain thread leaves the loop on the session thread.
    DrainHarness h;
    h.encoder.pump_throws = true;
    // Passes only if the exception is carried over to the thread that called run. Escaping from
    // the thread function itself, it would end the process through std::terminate.
    EXPECT_THROW((void)h.run(1000), std::runtime_error);
    EXPECT_LT(h.source.captures, 10u);
  }
  {
    DrainHarness h;
    h.sink->fail = transport::TransportError::no_client_address();
    auto report = h.run(5);
    ASSERT_TRUE(report.succeeded()) << report.error->text();
    // Five captures, but the last frames may still be inside at the stop, so the limit is lower.
    EXPECT_GE(report.frames_without_peer, 3u);
    std::lock_guard lock(h.encoder.mutex);
    // The 30 ms capture outlasts the 5 ms encode, so the loop can learn that a frame found no peer
    // before it submits the next one.
    for (bool keyframe : h.encoder.submitted) EXPECT_TRUE(keyframe);
  }
}

}  // namespace
}  // namespace lumaro::host_core
