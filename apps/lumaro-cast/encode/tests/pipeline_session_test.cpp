// Whole streaming sessions: run_pipeline over the test pattern and a session encoder, sending
// through a sealed in-memory link to the test device, which answers with its feedback. On the
// simulated encoders (fake time, one thread) the encoder's faults are switched on mid-session;
// on libx264 (real time) a 10 s session is decoded frame by frame, and a session on a link that
// loses a fifth of its datagrams recovers. Every session gives back each sample, buffer,
// texture and transform it made.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "encode_fixture.h"
#include "lumaro/encode/annexb.h"
#include "lumaro/encode/session_frame_source.h"
#include "lumaro/host_core/frame_loop.h"
#include "lumaro/host_core/pipeline_report.h"
#include "lumaro/host_core/test_image.h"
#include "lumaro/capture/desktop_capture.h"
#include "lumaro/capture/session_source.h"
#include "lumaro/capture/test_pattern_source.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/lossy_link.h"

#ifdef LUMARO_HAVE_LIBAV
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/test_device/video_decoder.h"
#endif

namespace lumaro::encode {
namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;
using namespace std::chrono_literals;
using host_core::Instant;
using protocol::VideoCodec;
using test::EncodeSimTest;
using test::LUID_A;
using test::keys;
using test::luma_psnr;

// What the media and graphics layers have alive.
struct LiveObjects {
  std::int64_t samples = base::LiveCount<MfSample>::alive();
  std::int64_t buffers = base::LiveCount<MfMediaBuffer>::alive();
  std::int64_t textures = base::LiveCount<D3dTexture2D>::alive();
  std::int64_t transforms = base::LiveCount<EncoderTransform>::alive();
  bool operator==(const LiveObjects&) const = default;
};

void PrintTo(const LiveObjects& o, std::ostream* os) {
  *os << o.samples << " samples, " << o.buffers << " buffers, " << o.textures << " textures, " << o.transforms
      << " transforms";
}

constexpr std::uint32_t EPOCH = 3;

// One session's moving parts: the sealed link, the sender and the device's receiver, and the
// encoder and test-pattern source (dropped by end_session).
class SessionTest : public EncodeSimTest {
 protected:
  void open_link(transport::LossyLinkConfig to_device, transport::LossyLinkConfig to_host,
                 transport::SenderClock sender_clock, Instant start,
                 test_device::VideoReceiverConfig rc = test_device::VideoReceiverConfig()) {
    auto [host, device] = transport::make_lossy_pair(std::move(to_device), std::move(to_host));
    host_link_ = std::make_shared<transport::DatagramSealer>(std::move(host), keys(0x31, 0x32));
    device_link_ = std::make_shared<transport::DatagramSealer>(std::move(device), keys(0x32, 0x31));
    transport::SenderConfig config;
    config.keyframe_interval = 200ms;
    sender_ = std::make_unique<transport::FrameSender>(host_link_, EPOCH, start, config, std::move(sender_clock));
    rc.epoch = EPOCH;
    receiver_ = std::make_unique<test_device::VideoReceiver>(device_link_, rc, start);
  }

  void open_encoder(const EncoderConfig& c, host_core::MonotonicClock& clock) {
    auto e = open_session_encoder(device_, LUID_A, c, SourceFormat{c.width, c.height, 87}, log_.logger(), clock);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    encoder_.emplace(std::move(*e));
  }

  void use_source(capture::SessionSource source) {
    source_.emplace(std::move(source));
    frame_source_.emplace(*source_);
  }

  // The encoder and the paced test pattern.
  void open_session(const EncoderConfig& c, Instant start, host_core::MonotonicClock& clock) {
    open_encoder(c, clock);
    if (HasFatalFailure()) return;
    auto pattern = capture::create_test_pattern_texture(device_, c.width, c.height, start, false, true,
                                                        c.frame_rate_mhz, clock);
    ASSERT_TRUE(pattern.has_value()) << pattern.error().text();
    use_source(capture::SessionSource(std::move(*pattern)));
  }

  host_core::PipelineReport run(const host_core::PipelineSettings& settings, Instant start,
                                const std::function<bool()>& should_stop, host_core::MonotonicClock& clock) {
    return host_core::run_pipeline(settings, *frame_source_, *encoder_, *sender_, start, should_stop, clock,
                                   log_.logger());
  }

  // Pumps until the encoder has given back every surface (or a bounded number of tries).
  std::uint64_t settle_surfaces(host_core::Duration step) {
    for (int tries = 0; tries < 200; ++tries) {
      auto free = free_surfaces(encoder_->pool);
      if (free && *free == SESSION_SURFACES) return *free;
      (void)pump_encoder(*encoder_, step);
    }
    return free_surfaces(encoder_->pool).value_or(0);
  }

  void end_session() {
    frame_source_.reset();
    source_.reset();
    encoder_.reset();
    receiver_.reset();
    sender_.reset();
    host_link_.reset();
    device_link_.reset();
  }

  std::shared_ptr<transport::DatagramSealer> host_link_;
  std::shared_ptr<transport::DatagramSealer> device_link_;
  std::unique_ptr<transport::FrameSender> sender_;
  std::unique_ptr<test_device::VideoReceiver> receiver_;
  std::optional<SessionEncoder> encoder_;
  std::optional<capture::SessionSource> source_;
  std::optional<SessionFrameSource> frame_source_;
};

// ---- Simulated encoders: faults mid-session ----------------------------------------------------

TEST_F(SessionTest, EncoderFaultsMidSessionEndOrRecoverAsTheyShould) {
  struct Case {
    const char* name;
    std::function<void(EncoderTransformControl&)> inject;
    std::string error;  // empty: the session runs to its stop
  };
  const Case cases[] = {
      {"stream change",
       [](auto& c) {
         c.stream_change_pending = true;
         c.next_sequence_header = platform::media_foundation::sim::sim_parameter_sets(MFVideoFormat_H264);
       },
       ""},
      {"stall", [](auto& c) { c.stall = true; },
       "encoder failed: encoder Sim: encoder made no progress for 2.0 s (1 frames inside, 5 of 6 input surfaces "
       "free)"},
      {"error event", [](auto& c) { c.error_event = E_FAIL; },
       "encoder failed: encoder Sim: the encoder reported an error: Unspecified error. (0x80004005)"},
      {"process output", [](auto& c) { c.fail_process_output = E_UNEXPECTED; },
       "encoder failed: encoder Sim: ProcessOutput failed: Catastrophic failure (0x8000FFFF)"},
  };
  constexpr std::uint64_t FAULT_AT = 30;  // frames sent before the fault
  constexpr std::uint64_t STOP_AT = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LiveObjects before;
    {
      auto enc = install({test::sim_spec(u"Sim")});
      const Instant start = time_->now();
      open_link({}, {}, [this] { return time_->now(); }, start);
      open_session(EncoderConfig{64, 48, 60000, 8000, VideoCodec::h264}, start, *time_);
      ASSERT_FALSE(HasFailure());
      bool injected = false;
      std::uint64_t sent_at_fault = 0;
      // The stop test runs once a round: the device takes what arrived, and the fault is switched
      // on once enough frames went out.
      auto report = run(host_core::PipelineSettings{}, start, [&] {
        (void)receiver_->poll(time_->now());
        (void)sender_->poll_feedback(0ns);
        const std::uint64_t sent = sender_->report(time_->now()).frames;
        if (!injected && sent >= FAULT_AT) {
          std::lock_guard lock(enc[0]->control->mutex);
          c.inject(*enc[0]->control);
          injected = true;
          sent_at_fault = sent;
        }
        return sent >= STOP_AT;
      }, *time_);
      ASSERT_TRUE(injected);
      (void)receiver_->poll(time_->now());
      if (c.error.empty()) {
        ASSERT_TRUE(report.succeeded()) << report.error->text();
        EXPECT_GE(report.frames_encoded, STOP_AT);
        ASSERT_TRUE(encoder_->encoder.sequence_header.has_value());
      } else {
        ASSERT_FALSE(report.succeeded());
        EXPECT_EQ(report.error->kind, host_core::PipelineError::Kind::Encoder);
        EXPECT_EQ(report.error->text(), c.error);
        EXPECT_LE(report.frames_encoded, sent_at_fault + 1);
      }
      // Whatever went out reached the device whole, and the report kept what was gathered.
      EXPECT_EQ(receiver_->stats().frames_completed, report.frames_encoded);
      EXPECT_EQ(receiver_->stats().frames_lost, 0u);
      EXPECT_GE(report.frames_captured, report.frames_encoded);
      EXPECT_GE(report.keyframes, 1u);
      ASSERT_TRUE(report.inside_encoder.has_value());
      if (c.error.empty()) {
        EXPECT_EQ(settle_surfaces(0ns), SESSION_SURFACES);
      }
      end_session();
      EXPECT_EQ(enc[0]->control->samples_held, 0u);
      EXPECT_EQ(enc[0]->control->transforms_alive, 0u);
      platform::media_foundation::install_transform_catalog(nullptr);
    }
    EXPECT_EQ(LiveObjects(), before);
  }
}

#ifdef LUMARO_HAVE_LIBAV

// ---- libx264 in real time ----------------------------------------------------------------------

// The device's side on a thread of its own: it takes the datagrams, sends its feedback and
// decodes every frame as it completes. The host's feedback thread answers it.
class LiveSession {
 public:
  LiveSession(test_device::VideoReceiver& receiver, transport::FrameSender& sender, VideoCodec codec,
              bool keep = false)
      : keep_pictures(keep), receiver_(&receiver), sender_(&sender) {
    auto decoder = test_device::VideoDecoder::create(codec);
    if (decoder) decoder_.emplace(std::move(*decoder));
    device_ = std::jthread([this](std::stop_token stop) { device_main(stop); });
    feedback_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) (void)sender_->poll_feedback(5ms);
    });
  }

  // Stops both threads after the device took what is still on its way.
  void finish() {
    draining_ = true;
    device_.join();
    feedback_.request_stop();
    feedback_.join();
  }

  bool has_decoder() const { return decoder_.has_value(); }
  const bool keep_pictures;         // every decoded picture is kept in `pictures`
  std::vector<test_device::DecodedPicture> pictures;
  std::uint64_t decoded = 0;        // pictures out of the decoder
  std::uint64_t decode_errors = 0;  // frames the decoder refused
  std::uint64_t skipped = 0;        // delta frames after a loss, before the next keyframe
  std::uint64_t waiting = 0;        // completed frames still behind a gap the receiver had not yet given up
  std::uint64_t keyframes_decoded = 0;
  std::optional<std::uint32_t> first_lost;
  std::optional<std::uint32_t> keyframe_after_loss;  // the first keyframe decoded after a loss
  std::uint64_t decoded_after_recovery = 0;          // pictures from that keyframe on
  std::uint32_t width = 0, height = 0;
  // Read from other threads while the session runs.
  std::atomic<bool> lost_any = false;   // a frame was passed over
  std::atomic<bool> recovered = false;  // a picture decoded from the first keyframe after a loss

 private:
  // Frames go to the decoder in their order, as a device plays them: a completed frame waits for
  // the ones before it; a frame given up is passed over, and so is everything up to the next
  // keyframe. After the host stopped, the device ends once every frame it knows of completed or
  // was given up and 20 polls of 5 ms brought nothing new (at most 4000 polls).
  void device_main(std::stop_token) {
    std::size_t taken = 0, lost_taken = 0;
    int quiet_rounds = 0;
    for (int drain_rounds = 0; drain_rounds < 4000; drain_rounds += draining_ ? 1 : 0) {
      if (quiet_rounds >= 20 && receiver_->pending_frames() == 0) break;
      const auto now = std::chrono::steady_clock::now();
      (void)receiver_->poll(now, 5ms);
      const auto& frames = receiver_->frames();
      const auto& lost = receiver_->lost_frames();
      const bool news = taken < frames.size() || lost_taken < lost.size();
      for (; taken < frames.size(); ++taken) completed_.emplace(frames[taken].number, frames[taken]);
      for (; lost_taken < lost.size(); ++lost_taken) given_up_.insert(lost[lost_taken].number);
      play();
      ask_again(now);
      if (draining_) quiet_rounds = news ? 0 : quiet_rounds + 1;
    }
    waiting = completed_.size();
    if (!decoder_) return;
    if (auto rest = decoder_->flush()) {
      for (const auto& p : *rest) count(p);
    }
  }

  void play() {
    for (;;) {
      if (auto f = completed_.find(next_); f != completed_.end()) {
        decode(f->second);
        completed_.erase(f);
      } else if (given_up_.erase(next_) > 0) {
        if (!first_lost) first_lost = next_;
        lost_any = true;
        broken_ = true;
      } else {
        return;
      }
      ++next_;
    }
  }

  // The receiver asks for a keyframe when it gives a frame up. That request may be lost on the
  // way, or come so soon after the keyframe it is about that the host takes it for stale; a
  // device still waiting for a keyframe asks again.
  void ask_again(std::chrono::steady_clock::time_point now) {
    if (const auto asked = receiver_->stats().keyframe_requests_sent; asked != requests_seen_) {
      requests_seen_ = asked;
      last_request_ = now;
    }
    if (broken_ && !draining_ && now - last_request_ >= 100ms) (void)receiver_->request_keyframe();
  }

  void count(const test_device::DecodedPicture& p) {
    if (keep_pictures) pictures.push_back(p);
    ++decoded;
    if (keyframe_after_loss) {
      ++decoded_after_recovery;
      recovered = true;
    }
    if (p.keyframe) ++keyframes_decoded;
    width = p.width;
    height = p.height;
  }

  void decode(const test_device::ReceivedFrame& frame) {
    if (!decoder_) return;
    if (broken_ && !frame.keyframe) {
      ++skipped;
      return;
    }
    if (broken_ && !keyframe_after_loss) keyframe_after_loss = frame.number;
    broken_ = false;
    auto out = decoder_->decode(frame.bytes);
    if (!out) {
      ++decode_errors;
      return;
    }
    for (const auto& p : *out) count(p);
  }

  std::map<std::uint32_t, test_device::ReceivedFrame> completed_;
  std::set<std::uint32_t> given_up_;
  std::uint32_t next_ = 0;
  bool broken_ = false;
  std::uint64_t requests_seen_ = 0;
  std::chrono::steady_clock::time_point last_request_{};
  test_device::VideoReceiver* receiver_;
  transport::FrameSender* sender_;
  std::optional<test_device::VideoDecoder> decoder_;
  std::atomic<bool> draining_ = false;
  std::jthread device_;
  std::jthread feedback_;
};

class LiveSessionTest : public SessionTest {
 protected:
  static constexpr std::uint32_t W = 320;
  static constexpr std::uint32_t H = 180;

  void SetUp() override {
    SessionTest::SetUp();
    platform::media_foundation::linux::install_libavcodec_encoders();
  }

  // A session of `length` on libx264 over a link with these losses, or until `done` (asked once a
  // round) with `length` as its bound; the report, with the device's side finished.
  host_core::PipelineReport stream(host_core::Duration length, transport::LossyLinkConfig to_device,
                                   transport::LossyLinkConfig to_host, std::optional<LiveSession>& device,
                                   test_device::VideoReceiverConfig rc = test_device::VideoReceiverConfig(),
                                   const std::function<bool()>& done = {}) {
    auto& clock = host_core::system_clock();
    const Instant start = clock.now();
    open_link(std::move(to_device), std::move(to_host), {}, start, rc);
    open_session(EncoderConfig{W, H, 60000, 1000, VideoCodec::h264}, start, clock);
    if (HasFailure()) return {};
    device.emplace(*receiver_, *sender_, VideoCodec::h264);
    auto report = run(host_core::PipelineSettings{}, start,
                      [&] { return (done && done()) || clock.now() - start >= length; }, clock);
    device->finish();
    return report;
  }
};

TEST_F(LiveSessionTest, TenSecondSessionIsDecodedWholeAndReported) {
  const LiveObjects before;
  std::optional<LiveSession> device;
  const auto report = stream(10s, {}, {}, device);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(device->has_decoder());
  ASSERT_TRUE(report.succeeded()) << report.error->text();

  // Paced at 60 frames per second: about 600 captures, each encoded and sent, none dropped.
  EXPECT_GE(report.frames_captured, 300u);
  EXPECT_LE(report.frames_captured, 602u);
  EXPECT_GE(report.frames_encoded + SESSION_SURFACES, report.frames_captured);
  EXPECT_LE(report.frames_encoded, report.frames_captured);
  EXPECT_GE(report.keyframes, 1u);
  EXPECT_LT(report.keyframes, report.frames_encoded / 10);
  EXPECT_GT(report.encoded_bytes, report.frames_encoded * 20);
  EXPECT_EQ(report.frames_without_peer, 0u);
  EXPECT_EQ(report.capture_recoveries, 0u);
  EXPECT_GE(report.bitrate_changes, 1u);
  EXPECT_EQ(report.bitrate_change_failures, 0u);

  // Every ring was fed: present-to-capture once per paced capture, the others once per frame.
  for (const auto* ring : {&report.encode_latency, &report.send_latency, &report.host_latency,
                           &report.inside_encoder}) {
    ASSERT_TRUE(ring->has_value());
    EXPECT_EQ((*ring)->count, report.frames_encoded);
    EXPECT_LE((*ring)->p50_us, (*ring)->p95_us);
    EXPECT_LE((*ring)->p95_us, (*ring)->max_us);
  }
  ASSERT_TRUE(report.present_to_capture.has_value());
  EXPECT_LE(report.present_to_capture->count, report.frames_captured);
  // The host's latency covers the encoding and the sending of the same frames.
  EXPECT_GE(report.host_latency->p50_us, report.encode_latency->p50_us);
  EXPECT_GE(report.encode_latency->p50_us, report.inside_encoder->p50_us);
  // The device reported about once a second, and the encoder governor judged its windows.
  ASSERT_TRUE(report.device_load.has_value());
  EXPECT_GE(report.device_load->reports, 5u);
  EXPECT_GE(report.encoder_load.windows, 1u);
  EXPECT_FALSE(report.encoded_timeline.empty());

  // The JSON record carries the keys in their order.
  const std::string json = host_core::pipeline_report_json(report);
  std::size_t at = 0;
  for (const char* key : {"frames_captured", "frames_encoded", "keyframes", "encoded_bytes", "frames_without_peer",
                          "capture_recoveries", "bitrate_changes", "bitrate_change_failures", "present_to_capture",
                          "encode_latency", "send_latency", "host_latency", "inside_encoder", "encoder_load",
                          "device_load"}) {
    const auto found = json.find(fmt::format("\"{}\":", key), at);
    ASSERT_NE(found, std::string::npos) << key << " in " << json;
    at = found;
  }

  // The device decoded every frame the host sent, at the size sent.
  const auto& rs = receiver_->stats();
  EXPECT_EQ(rs.frames_completed, report.frames_encoded);
  EXPECT_EQ(rs.frames_lost, 0u);
  EXPECT_EQ(device->decode_errors, 0u);
  EXPECT_EQ(device->decoded, rs.frames_completed);
  EXPECT_EQ(device->width, W);
  EXPECT_EQ(device->height, H);

  EXPECT_EQ(settle_surfaces(10ms), SESSION_SURFACES);
  device.reset();
  end_session();
  platform::media_foundation::install_transform_catalog(nullptr);
  EXPECT_EQ(LiveObjects(), before);
}

// A simulated monitor in real time, showing what the test presents: each picture reaches the
// device and decodes to what was shown.
TEST_F(LiveSessionTest, ScriptedDesktopDecodesToThePicturesShown) {
  const LiveObjects before;
  constexpr const char* MONITOR = R"(
adapter description="Sim GPU A" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=320 height=180 content=none
)";
  auto loaded = platform::sim::load_scenario(MONITOR, platform::sim::steady_sim_clock());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  auto computer = *loaded;
  platform::sim::SimComputer::install(computer);
  auto monitors = capture::enum_adapters_outputs();
  ASSERT_TRUE(monitors.has_value() && monitors->size() == 1);
  auto device = capture::create_d3d_device(monitors->front().adapter);
  ASSERT_TRUE(device.has_value()) << device.error().text();
  device_ = *device;
  const auto monitor = *platform::graphics::sim::output_monitor(monitors->front().output);

  // Two pictures of the test image; the second is shown half-way through.
  auto picture = [](std::uint64_t frame) {
    host_core::TestImage image(W, H);
    image.render(frame);
    return platform::sim::Picture{W, H, {image.pixels().begin(), image.pixels().end()}};
  };
  auto luma_of = [](const platform::sim::Picture& p) {
    std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
    convert_bgra_to_nv12(p.bgra.data(), W, H, W * 4, Nv12Planes{y.data(), uv.data(), W, H, W});
    return y;
  };
  const auto first = picture(3), second = picture(40);

  auto& clock = host_core::system_clock();
  const Instant start = clock.now();
  open_link({}, {}, {}, start);
  open_encoder(EncoderConfig{W, H, 60000, 4000, VideoCodec::h264}, clock);
  ASSERT_FALSE(HasFailure());
  auto desktop = capture::DesktopCapture::open(device_, monitors->front(), start, nullptr,
                                               capture::CaptureEnvironment{&clock, nullptr, log_.logger()});
  ASSERT_TRUE(desktop.has_value()) << desktop.error().text();
  use_source(capture::SessionSource(std::move(*desktop)));
  computer->present(monitor, first);

  std::optional<LiveSession> live;
  live.emplace(*receiver_, *sender_, VideoCodec::h264, true);
  bool shown = false;
  const auto report = run(host_core::PipelineSettings{}, start, [&] {
    const auto elapsed = clock.now() - start;
    if (!shown && elapsed >= 600ms) {
      computer->present(monitor, second);
      shown = true;
    }
    return elapsed >= 1200ms;
  }, clock);
  live->finish();
  ASSERT_TRUE(report.succeeded()) << report.error->text();
  EXPECT_EQ(report.capture_recoveries, 0u);

  // A still desktop sends nothing new: a handful of frames, all decoded, the first picture
  // first and the second one last.
  EXPECT_GE(report.frames_encoded, 2u);
  EXPECT_LT(report.frames_encoded, 30u);
  EXPECT_EQ(receiver_->stats().frames_completed, report.frames_encoded);
  ASSERT_EQ(live->pictures.size(), report.frames_encoded);
  EXPECT_TRUE(live->pictures.front().keyframe);
  EXPECT_GT(luma_psnr(live->pictures.front().luma, luma_of(first)), 35.0);
  EXPECT_GT(luma_psnr(live->pictures.back().luma, luma_of(second)), 35.0);
  EXPECT_LT(luma_psnr(live->pictures.back().luma, luma_of(first)), 30.0);

  live.reset();
  end_session();
  platform::media_foundation::install_transform_catalog(nullptr);
  EXPECT_EQ(LiveObjects(), before);
}

TEST_F(LiveSessionTest, SessionOnALinkLosingAFifthOfItsDatagramsRecovers) {
  struct Case {
    const char* name;
    bool device_nacks;
  };
  // A device that asks for what it misses gets nearly everything again; one that never asks
  // loses frames, asks for keyframes and plays on from them.
  for (const Case c : {Case{"with resends", true}, Case{"without resends", false}}) {
    SCOPED_TRACE(c.name);
    const LiveObjects before;
    transport::LossyLinkConfig to_device, to_host;
    to_device.seed = 20;
    to_device.loss_rate = 0.2;
    to_host.seed = 21;
    to_host.loss_rate = 0.2;
    test_device::VideoReceiverConfig rc;
    rc.send_nacks = c.device_nacks;
    rc.kept_frames = 1 << 16;  // every frame of the longest session
    std::optional<LiveSession> device;
    // 240 frames (4 s at 60 fps), then on until a loss the device saw was recovered from; a
    // device that never asks again must have lost and recovered. One minute at most.
    const auto done = [&] {
      if (sender_->report(std::chrono::steady_clock::now()).frames < 240) return false;
      return device->recovered.load() || (c.device_nacks && !device->lost_any.load());
    };
    const auto report = stream(60s, to_device, to_host, device, rc, done);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(device->has_decoder());
    // Losses alone never end a session.
    ASSERT_TRUE(report.succeeded()) << report.error->text();
    EXPECT_GE(report.frames_encoded, 100u);

    const auto& rs = receiver_->stats();
    const auto sent = sender_->report(std::chrono::steady_clock::now());
    if (c.device_nacks) {
      EXPECT_GT(rs.nacks_sent, 0u);
      EXPECT_GT(sent.fragments_resent, 0u);
      EXPECT_GT(rs.frames_recovered_by_resend, 0u);
      EXPECT_GT(rs.frames_completed, report.frames_encoded * 9 / 10);
      EXPECT_GT(device->decoded, rs.frames_completed / 2);
    } else {
      EXPECT_EQ(sent.fragments_resent, 0u);
      EXPECT_GT(rs.frames_lost, 0u);
      EXPECT_GT(device->keyframes_decoded, 1u);
    }
    // Every loss made the device ask for a keyframe; one came, decoded, and the picture went on
    // (a first loss in the session's last half second may end it before its keyframe comes).
    if (rs.frames_lost > 0) {
      ASSERT_TRUE(device->first_lost.has_value());
    }
    if (rs.frames_lost > 0 && *device->first_lost + 30 < report.frames_encoded) {
      EXPECT_GT(rs.keyframe_requests_sent, 0u);
      EXPECT_GT(sent.keyframe_requests, 0u);
      EXPECT_GT(report.keyframes, 1u);
      ASSERT_TRUE(device->keyframe_after_loss.has_value()) << "no keyframe after frame " << *device->first_lost;
      EXPECT_GT(device->decoded_after_recovery, 0u);
    }
    EXPECT_EQ(device->decode_errors, 0u);
    // A frame completed behind a gap at the very end is still waiting when the session stops.
    EXPECT_LE(device->waiting, 8u);
    EXPECT_EQ(device->decoded + device->skipped + device->waiting, rs.frames_completed);

    EXPECT_EQ(settle_surfaces(10ms), SESSION_SURFACES);
    device.reset();
    end_session();
    platform::media_foundation::install_transform_catalog(nullptr);
    platform::media_foundation::linux::install_libavcodec_encoders();
    EXPECT_EQ(LiveObjects(), before);
  }
}

#endif  // LUMARO_HAVE_LIBAV

}  // namespace
}  // namespace lumaro::encode
