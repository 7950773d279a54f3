// Loopback latency of the video path, from a frame's capture stamp to its last datagram sent (the
// host's own latency) and to its decoded picture at the test device (glass to glass), against the
// time the same frames take in the session's conversion and libx264 alone.
//
// The paced test pattern at 60 fps goes through the session encoder (NV12 conversion and libx264,
// the software encoder alone, at the size's pinned rate) and the FrameSender with the sealed
// datagram channel on a UdpEndpoint bound to 127.0.0.1, with a feedback thread as in a session.
// The sizes are the 1080p and 720p streams and two tablet panels, 2880x1800 and 2732x2048. The
// test device, on a thread of its own, reads its loopback socket through its own sealer,
// reassembles frames with VideoReceiver and decodes each completed one with VideoDecoder. The
// device stands for another computer: its thread is a batch thread, so a datagram that wakes it
// does not preempt the host's sending thread and run the decoder on that processor in the middle
// of a frame's datagrams.
//
// A frame's capture stamp is the instant the source handed its finished picture to the host: the
// pattern is drawn and uploaded only after its slot time, which a captured desktop image has
// behind it already, so that drawing is the source's and not the host's. Per frame:
// (a) host: capture stamp to the return of the send of its last datagram (fragments and parity;
//     resends from the feedback thread are not counted);
// (b) encode: from the start of submit_frame (the NV12 conversion) to the frame coming out of
//     pump_encoder, taken around the session encoder, beside the bare reference of the same span
//     (the same conversion, then libx264's encode call) and of the encode call alone;
// (c) glass to glass: capture stamp to its picture coming out of the device's decoder.
// Two drivers: BM_FrameLoop runs run_pipeline as a session does; BM_DirectDrive calls submit and
// pump itself under the loop's rule (a picture only when the encoder asked for one and has a free
// surface) but collects and sends every output as soon as the pump has it. The frame loop cannot
// collect while it captures (the paced source waits for its slot inside acquire_frame, then draws
// and converts), so its encode time also holds the wait of a finished frame for the loop.
//
// Both sides read one steady clock as microseconds since the session's start instant. The
// summary gives p50/p95/p99 of the three, the difference of the host's and the encode p95s in
// ms, and the stages: the source's own (late = slot time to the picture being asked for, draw =
// drawing and uploading it), the host's (queue = capture stamp to submit, convert = inside
// submit_frame, send = out of the encoder to the last datagram sent: sealing and the socket),
// transit (last datagram sent to complete at the device: loopback, opening, reassembly) and
// decode (complete to decoded); and how many frames came out only at the first pump after a
// capture round, with how long the driver had been away from the encoder for them (the frame
// loop waits inside acquire_frame for the slot, then draws and converts before it pumps again).
//
// To hold the settings steady, both frame-rate governors are off and the sender's bit-rate limits
// are pinned at the size's rate. The first frames (encoder start-up and the first keyframe) are
// left out. Each run is bounded in frames and in time.
#include <pthread.h>
#include <sched.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_report.h"
#include "lumaro/base/log.h"
#include "lumaro/base/thread.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/capture/session_source.h"
#include "lumaro/capture/test_pattern_source.h"
#include "lumaro/encode/encoder_discovery.h"
#include "lumaro/encode/session_encoder.h"
#include "lumaro/encode/session_frame_source.h"
#include "lumaro/host_core/frame_loop.h"
#include "lumaro/host_core/pipeline_settings.h"
#include "lumaro/platform/d3d11_video.h"
#include "lumaro/platform/encoder_transform.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/telemetry/latency.h"
#include "lumaro/test_device/video_decoder.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/udp_endpoint.h"

namespace {

using namespace lumaro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sizes measured, each with its pinned bit rate: the 1080p and 720p streams at 8000 kbit/s,
// the tablet panels at the rate a session starts them with there (the highest).
struct Size {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t kbps;
};
constexpr Size SIZES[] = {{1920, 1080, 8000}, {1280, 720, 8000}, {2880, 1800, 20000}, {2732, 2048, 20000}};
constexpr std::uint32_t RATE_MHZ = 60000;
constexpr std::uint32_t EPOCH = 11;
constexpr std::size_t WARMUP_FRAMES = 10;
constexpr std::size_t MEASURED_FRAMES = 300;
constexpr std::size_t TOTAL_FRAMES = WARMUP_FRAMES + MEASURED_FRAMES;
// A run ends at this age whatever it has measured.
constexpr auto TIME_LIMIT = 30s;
// How long the host goes on for frames still on their way once the encoder put out enough.
constexpr auto STRAGGLER_WAIT = 500ms;
constexpr auto PEER_WAIT = 2s;
// The direct driver's longest wait for output while no picture is due.
constexpr auto DIRECT_WAIT = 500us;

std::uint64_t media_us(Clock::time_point start, Clock::time_point at) {
  return host_core::whole_micros(host_core::elapsed_between(start, at));
}

std::uint64_t after(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

double ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }

const transport::IpAddress& loopback() {
  static const transport::IpAddress ip = *transport::IpAddress::parse("127.0.0.1");
  return ip;
}

transport::ChannelKeys keys(std::uint8_t send, std::uint8_t recv) {
  const std::vector<std::uint8_t> s(32, send), r(32, recv);
  return {base::SecretBytes::from(s), base::SecretBytes::from(r)};
}

// The simulated computer with one adapter and its graphics device, set up once per process.
struct Computer {
  capture::GraphicsDevice device;
  std::uint64_t luid = 0;
  std::string error;
};

const Computer& computer() {
  static const Computer c = [] {
    Computer made;
    auto loaded = platform::sim::load_scenario(
        "adapter description=\"Bench GPU\" luid=0x42:0 memory_mb=2048\n"
        "output name=\"\\\\\\\\.\\\\DISPLAY1\" width=1920 height=1080\n");
    if (!loaded) {
      made.error = loaded.error().text();
      return made;
    }
    platform::sim::SimComputer::install(*loaded);
    // The software encoder alone, also where a VA-API device is present.
    ::setenv("LUMARO_VAAPI", "0", 1);
    platform::media_foundation::linux::install_libavcodec_encoders();
    auto monitors = capture::enum_adapters_outputs();
    if (!monitors || monitors->empty()) {
      made.error = "no monitor";
      return made;
    }
    auto device = capture::create_d3d_device(monitors->front().adapter);
    if (!device) {
      made.error = device.error().text();
      return made;
    }
    made.device = *device;
    made.luid = encode::luid_value(monitors->front().adapter_luid);
    return made;
  }();
  return c;
}

// One frame as the host saw it, in submission order.
struct HostFrame {
  std::uint64_t pts = 0;
  std::uint64_t captured_us = 0;  // the source began making the picture
  std::uint64_t ready_us = 0;     // the source handed it over: the capture stamp
  std::uint64_t submit_us = 0;    // submit_frame began
  std::uint64_t submitted_us = 0; // submit_frame returned
  std::optional<std::uint64_t> out_us;   // pump_encoder handed it out
  std::optional<std::uint64_t> sent_us;  // the send of its last datagram returned
  // Handed out by the first pump after a capture round: how long the driver had been away from
  // the encoder (from the pump before the round), the most the frame can have waited for it.
  std::optional<std::uint64_t> away_us;
};

// The host's datagram channel, noting when a send of the video path (the driving thread or the
// frame loop's drain thread) last returned. Sends of the feedback thread (resends) are passed on
// unnoted.
class TimedSink final : public transport::DatagramTransport {
 public:
  TimedSink(std::shared_ptr<transport::DatagramTransport> inner, Clock::time_point start)
      : inner_(std::move(inner)), start_(start) {}

  // Called by the feedback thread when it starts.
  void ignore_this_thread() { ignored_ = std::this_thread::get_id(); }

  std::expected<void, transport::TransportError> send(base::ByteView datagram) override {
    auto sent = inner_->send(datagram);
    if (std::this_thread::get_id() != ignored_.load()) last_send_us_ = media_us(start_, Clock::now());
    return sent;
  }
  transport::RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    return inner_->recv(buffer, timeout);
  }
  void confirm_peer() override { inner_->confirm_peer(); }

  std::optional<std::uint64_t> last_send_us() const {
    const std::uint64_t v = last_send_us_.load();
    if (v == NONE) return std::nullopt;
    return v;
  }

 private:
  static constexpr std::uint64_t NONE = ~std::uint64_t{0};
  std::shared_ptr<transport::DatagramTransport> inner_;
  Clock::time_point start_;
  std::atomic<std::thread::id> ignored_{};
  std::atomic<std::uint64_t> last_send_us_{NONE};
};

// The frame source, noting when it last handed a picture over. Used by the driving thread alone.
class TimedSource final : public host_core::FrameSource {
 public:
  TimedSource(host_core::FrameSource& inner, Clock::time_point start) : inner_(&inner), start_(start) {}

  std::expected<std::optional<host_core::SourceFrame>, host_core::PipelineError> acquire_frame(
      host_core::Duration max_wait) override {
    auto frame = inner_->acquire_frame(max_wait);
    if (frame && *frame) ready_us_ = media_us(start_, Clock::now());
    return frame;
  }
  std::expected<host_core::SourceFrame, host_core::PipelineError> current_frame() override {
    auto frame = inner_->current_frame();
    if (frame) ready_us_ = media_us(start_, Clock::now());
    return frame;
  }
  std::expected<void, host_core::PipelineError> reopen() override { return inner_->reopen(); }
  bool is_test_pattern() const override { return inner_->is_test_pattern(); }

  std::uint64_t ready_us() const { return ready_us_; }

 private:
  host_core::FrameSource* inner_;
  Clock::time_point start_;
  std::uint64_t ready_us_ = 0;
};

// The session encoder as its driver sees it, noting when each frame went in and came out, and
// when its datagrams had been sent: both drivers send an output before they pump again, so the
// sink's last send before the next pump belongs to the frame handed out last. The frame loop pumps
// on its drain thread and submits on the session thread: the records are kept under a mutex.
class TimedEncoder final : public host_core::FrameEncoder {
 public:
  TimedEncoder(encode::SessionEncoder& inner, const TimedSource& source, const TimedSink& sink,
               Clock::time_point start)
      : inner_(&inner), source_(&source), sink_(&sink), start_(start) {}

  std::expected<std::optional<transport::EncodedFrame>, host_core::PipelineError> pump(
      host_core::Duration wait) override {
    {
      std::lock_guard lock(mutex_);
      settle_locked();
    }
    auto out = inner_->pump(wait);
    const std::uint64_t at = media_us(start_, Clock::now());
    std::lock_guard lock(mutex_);
    if (out && *out) {
      if (auto it = by_pts_.find((*out)->pts_us); it != by_pts_.end() && !frames_[it->second].out_us) {
        frames_[it->second].out_us = at;
        if (submitted_since_pump_ && last_pump_us_) frames_[it->second].away_us = at - *last_pump_us_;
        handed_out_ = it->second;
        if (++outputs_ == TOTAL_FRAMES) enough_at_ = Clock::now();
      }
    }
    last_pump_us_ = at;
    submitted_since_pump_ = false;
    return out;
  }

  std::expected<void, host_core::PipelineError> submit(const host_core::SourceFrame& frame, std::uint64_t pts_us,
                                                       bool keyframe) override {
    const std::uint64_t at = media_us(start_, Clock::now());
    {
      std::lock_guard lock(mutex_);
      submitted_since_pump_ = true;
    }
    auto submitted = inner_->submit(frame, pts_us, keyframe);
    std::lock_guard lock(mutex_);
    if (submitted && !by_pts_.contains(pts_us)) {
      by_pts_.emplace(pts_us, frames_.size());
      frames_.push_back({pts_us, frame.captured_us, std::min(source_->ready_us(), at), at,
                         media_us(start_, Clock::now()), std::nullopt, std::nullopt, std::nullopt});
    }
    return submitted;
  }

  // Gives the frame handed out last the sink's last send, if that came after it.
  void settle() {
    std::lock_guard lock(mutex_);
    settle_locked();
  }
  void settle_locked() {
    if (!handed_out_) return;
    HostFrame& f = frames_[*handed_out_];
    if (const auto sent = sink_->last_send_us(); sent && *sent >= *f.out_us) f.sent_us = *sent;
    handed_out_.reset();
  }

  std::expected<void, base::TextError> set_mean_bitrate(std::uint32_t bits_per_second) override {
    return inner_->set_mean_bitrate(bits_per_second);
  }
  std::string_view encoder_name() const override { return inner_->encoder_name(); }
  bool warned_bitrate() const override { return inner_->warned_bitrate(); }
  void set_warned_bitrate() override { inner_->set_warned_bitrate(); }
  bool has_failed() const override { return inner_->has_failed(); }
  std::uint32_t open_input_requests() const override { return inner_->open_input_requests(); }
  std::expected<std::uint64_t, base::TextError> free_input_surfaces() const override {
    return inner_->free_input_surfaces();
  }
  bool drains_concurrently() const override { return inner_->drains_concurrently(); }

  // After the run.
  const std::vector<HostFrame>& frames() const { return frames_; }
  // When the encoder had put out the frames a run measures.
  std::optional<Clock::time_point> enough_at() const {
    std::lock_guard lock(mutex_);
    return enough_at_;
  }

 private:
  mutable std::mutex mutex_;
  encode::SessionEncoder* inner_;
  const TimedSource* source_;
  const TimedSink* sink_;
  Clock::time_point start_;
  std::vector<HostFrame> frames_;
  std::optional<std::size_t> handed_out_;
  std::optional<std::uint64_t> last_pump_us_;
  bool submitted_since_pump_ = false;
  std::unordered_map<std::uint64_t, std::size_t> by_pts_;
  std::size_t outputs_ = 0;
  std::optional<Clock::time_point> enough_at_;
};

// One frame as the device saw it.
struct DeviceFrame {
  std::uint64_t complete_us = 0;  // the receiver had every fragment
  std::uint64_t decoded_us = 0;   // its picture came out of the decoder
};

struct DeviceOutcome {
  std::unordered_map<std::uint64_t, DeviceFrame> frames;  // by pts
  std::uint64_t lost = 0;
  std::string error;
};

// The test device: receives, reassembles and decodes until stopped or it has every picture a run
// measures.
void run_device(std::stop_token stop, const std::shared_ptr<transport::DatagramSealer>& link, Clock::time_point start,
                std::atomic<std::size_t>& decoded, DeviceOutcome& outcome) {
  base::set_current_thread_name("device");
  // The device is another computer: its wake-ups must not take the host's processor from the
  // host's threads. A woken batch thread does not preempt the running one (the decoder would
  // otherwise run on a host thread's processor in the middle of its sends).
  const sched_param batch{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  test_device::VideoReceiverConfig rc;
  rc.epoch = EPOCH;
  rc.kept_frames = 64;
  test_device::VideoReceiver receiver(link, rc, start);
  auto decoder = test_device::VideoDecoder::create(protocol::VideoCodec::h264);
  if (!decoder) {
    outcome.error = decoder.error().text();
    return;
  }
  // The host learns the device's address from its first datagram.
  if (auto asked = receiver.request_keyframe(); !asked) {
    outcome.error = asked.error().text();
    return;
  }
  std::uint64_t taken = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> in_decoder;  // pts, complete_us
  while (!stop.stop_requested() && decoded.load() < TOTAL_FRAMES) {
    auto polled = receiver.poll(Clock::now(), 2ms);
    const std::uint64_t complete_us = media_us(start, Clock::now());
    if (!polled) {
      outcome.error = polled.error().text();
      return;
    }
    const auto& frames = receiver.frames();
    const std::uint64_t completed = receiver.stats().frames_completed;
    const std::uint64_t first_kept = completed - frames.size();
    for (std::uint64_t k = std::max(taken, first_kept); k < completed; ++k) {
      const test_device::ReceivedFrame& frame = frames[k - first_kept];
      in_decoder.emplace_back(frame.pts_us, complete_us);
      auto pictures = decoder->decode(frame.bytes);
      const std::uint64_t decoded_us = media_us(start, Clock::now());
      if (!pictures) {
        outcome.error = pictures.error().text();
        return;
      }
      // Without B-frames pictures leave in the order their frames went in.
      for (std::size_t p = 0; p < pictures->size() && !in_decoder.empty(); ++p) {
        const auto [pts, complete] = in_decoder.front();
        in_decoder.pop_front();
        outcome.frames.emplace(pts, DeviceFrame{complete, decoded_us});
        decoded.fetch_add(1);
      }
    }
    taken = completed;
  }
  outcome.lost = receiver.stats().frames_lost;
}

// What a driver hands back.
struct Driven {
  std::optional<std::string> error;
  std::uint64_t frames_encoded = 0;
  std::uint64_t encoded_bytes = 0;
  std::optional<telemetry::LatencySummary> host_latency;  // pts to the end of sending
};

enum class Driver { frame_loop, direct };

Driven drive_frame_loop(host_core::FrameSource& source, host_core::FrameEncoder& encoder,
                        transport::FrameSender& sender, const transport::SenderConfig& config, Clock::time_point start,
                        const std::function<bool()>& should_stop) {
  host_core::PipelineSettings settings;
  settings.frame_rate_mhz = RATE_MHZ;
  settings.encoder_governor = false;
  settings.device_governor = false;
  settings.sender = config;
  const host_core::PipelineReport report =
      host_core::run_pipeline(settings, source, encoder, sender, start, should_stop, host_core::system_clock(),
                              base::Logger(base::null_line_sink()));
  Driven d;
  if (report.error) d.error = report.error->text();
  d.frames_encoded = report.frames_encoded;
  d.encoded_bytes = report.encoded_bytes;
  d.host_latency = report.host_latency;
  return d;
}

// Submit and pump without the loop's pacing: every output goes to the sender as soon as the pump
// has it; a picture is taken when the encoder wants input, has a free surface and the source has
// a new one, as a keyframe when one is pending.
Driven drive_directly(host_core::FrameSource& source, host_core::FrameEncoder& encoder, transport::FrameSender& sender,
                      Clock::time_point start, const std::function<bool()>& should_stop) {
  transport::SendStats stats;
  Driven d;
  const auto send = [&](std::optional<transport::EncodedFrame>& out) {
    if (!out) return true;
    if (auto sent = sender.send_frame(std::move(*out), start, stats); !sent) {
      d.error = sent.error().text();
      return false;
    }
    return true;
  };
  while (!d.error && !should_stop()) {
    auto out = encoder.pump(host_core::Duration::zero());
    if (!out) {
      d.error = out.error().text();
      break;
    }
    if (*out) {
      send(*out);
      continue;
    }
    if (sender.keyframe_requested() && sender.take_keyframe_request(Clock::now())) stats.keyframe_pending = true;
    const auto free = encoder.free_input_surfaces();
    if (encoder.open_input_requests() > 0 && free && *free > 0) {
      auto frame = source.acquire_frame(host_core::Duration::zero());
      if (!frame) {
        d.error = frame.error().text();
        break;
      }
      if (*frame) {
        const host_core::SourceFrame& f = **frame;
        const bool present = f.has_present_time && f.present_us <= f.captured_us;
        if (auto submitted = encoder.submit(f, present ? f.present_us : f.captured_us, stats.keyframe_pending);
            !submitted) {
          d.error = submitted.error().text();
          break;
        }
        stats.keyframe_pending = false;
        continue;
      }
    }
    auto waited = encoder.pump(DIRECT_WAIT);
    if (!waited) {
      d.error = waited.error().text();
      break;
    }
    send(*waited);
  }
  d.frames_encoded = stats.frames_encoded;
  d.encoded_bytes = stats.encoded_bytes;
  d.host_latency = stats.host_latency.summary();
  return d;
}

// The reference: libx264 through its own API on the same pictures with the session encoder's
// settings. `call` is the time of each encode call, its picture converted to NV12 beforehand;
// `stage` is the same span as the session's encode stage: the session's banded conversion, reading
// the picture where the pattern left it as the blit does, and then the encode call. Warm-up frames
// are left out.
struct Bare {
  telemetry::SampleRing call{TOTAL_FRAMES};
  telemetry::SampleRing stage{TOTAL_FRAMES};
};

Bare bare_encode(const Computer& pc, std::uint32_t width, std::uint32_t height, std::uint32_t kbps,
                 std::string& error) {
  namespace mf = platform::media_foundation;
  Bare bare;
  auto backend = mf::linux::make_libavcodec_backend(mf::MFVideoFormat_H264);
  if (!backend) {
    error = "no libx264";
    return bare;
  }
  mf::EncoderSettings settings;
  settings.subtype = mf::MFVideoFormat_H264;
  settings.width = width;
  settings.height = height;
  settings.frame_rate = {60, 1};
  settings.bitrate_bps = kbps * 1000;
  settings.b_frames = 0;
  settings.low_latency = true;
  if (platform::win32::failed(backend->open(settings))) {
    error = "libx264 refused the settings";
    return bare;
  }
  auto pattern = capture::create_test_pattern_texture(pc.device, width, height, Clock::now(), false, false, RATE_MHZ);
  if (!pattern) {
    error = pattern.error().text();
    return bare;
  }
  capture::SessionSource session_source(std::move(*pattern));
  encode::SessionFrameSource frames(session_source);
  // A surface of the kind the session converts into.
  const auto surface = mf::create_nv12_texture(pc.device.device, width, height, 1,
                                               platform::graphics::D3D11_BIND_RENDER_TARGET,
                                               platform::graphics::D3dUsage::Default);
  const auto planes_of = surface ? mf::nv12_planes(*surface, 0) : std::nullopt;
  if (!planes_of) {
    error = "no NV12 surface";
    return bare;
  }
  const mf::Nv12Planes planes = *planes_of;
  for (std::size_t i = 0; i < TOTAL_FRAMES; ++i) {
    auto frame = frames.acquire_frame(host_core::Duration::zero());
    if (!frame || !*frame) {
      error = "the pattern gave no picture";
      return bare;
    }
    const auto& image = std::any_cast<const capture::CapturedFrame&>((*frame)->image);
    const Clock::time_point t0 = Clock::now();
    const auto read = pc.device.context->read_texture(image.texture, [&](const platform::graphics::MappedSubresource& p) {
      mf::convert_bgra_to_nv12_banded(static_cast<const std::uint8_t*>(p.data), width, height, p.row_pitch, planes);
    });
    if (platform::win32::failed(read)) {
      error = "the pattern's picture could not be read";
      return bare;
    }
    const mf::Nv12Frame in{planes, static_cast<std::int64_t>(i) * 166666, 166666, nullptr};
    const Clock::time_point t1 = Clock::now();
    auto units = backend->encode(in, i == 0);
    const Clock::time_point t2 = Clock::now();
    if (!units) {
      error = "libx264 failed";
      return bare;
    }
    if (i >= WARMUP_FRAMES) {
      bare.call.push(static_cast<std::uint64_t>((t2 - t1) / 1us));
      bare.stage.push(static_cast<std::uint64_t>((t2 - t0) / 1us));
    }
  }
  return bare;
}

struct Rings {
  telemetry::SampleRing host{TOTAL_FRAMES};
  telemetry::SampleRing encode{TOTAL_FRAMES};
  telemetry::SampleRing glass{TOTAL_FRAMES};
  telemetry::SampleRing late{TOTAL_FRAMES};
  telemetry::SampleRing draw{TOTAL_FRAMES};
  telemetry::SampleRing queue{TOTAL_FRAMES};
  telemetry::SampleRing convert{TOTAL_FRAMES};
  telemetry::SampleRing send{TOTAL_FRAMES};
  telemetry::SampleRing transit{TOTAL_FRAMES};
  telemetry::SampleRing decode{TOTAL_FRAMES};
  telemetry::SampleRing away{TOTAL_FRAMES};
};

void put(benchmark::State& state, const std::string& name, const telemetry::SampleRing& ring) {
  const auto s = ring.summary();
  state.counters[name + "_p50_ms"] = s ? ms(s->p50_us) : 0.0;
  state.counters[name + "_p95_ms"] = s ? ms(s->p95_us) : 0.0;
  state.counters[name + "_p99_ms"] = s ? ms(s->p99_us) : 0.0;
}

void measure(benchmark::State& state, Driver driver) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto kbps = static_cast<std::uint32_t>(state.range(2));
  const Computer& pc = computer();
  if (!pc.error.empty()) {
    state.SkipWithError(pc.error.c_str());
    return;
  }
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();

    // Host: the session's UDP endpoint on loopback behind its sealer, and the sender.
    auto endpoint = transport::UdpEndpoint::create(transport::make_socket_address(loopback(), 0), loopback());
    if (!endpoint) {
      state.SkipWithError(endpoint.error().text().c_str());
      return;
    }
    auto port = (*endpoint)->local_port();
    if (!port) {
      state.SkipWithError(port.error().text().c_str());
      return;
    }
    auto host_link = std::make_shared<TimedSink>(
        std::make_shared<transport::DatagramSealer>(std::move(*endpoint), keys(0x11, 0x22)), start);
    transport::SenderConfig config;
    config.limits = {kbps, kbps, kbps};
    transport::FrameSender sender(host_link, EPOCH, start, config);

    // Device: its own socket to the host's video port, behind its sealer.
    auto device_udp = test_device::DeviceUdp::create(transport::make_socket_address(loopback(), *port));
    if (!device_udp) {
      state.SkipWithError(device_udp.error().text().c_str());
      return;
    }
    auto device_link = std::make_shared<transport::DatagramSealer>(std::move(*device_udp), keys(0x22, 0x11));

    const encode::EncoderConfig encoder_config{width, height, RATE_MHZ, kbps, protocol::VideoCodec::h264};
    auto session_encoder =
        encode::open_session_encoder(pc.device, pc.luid, encoder_config, encode::SourceFormat{width, height, 87},
                                     base::Logger(base::null_line_sink()));
    if (!session_encoder) {
      state.SkipWithError(session_encoder.error().text().c_str());
      return;
    }
    auto pattern = capture::create_test_pattern_texture(pc.device, width, height, start, false, true, RATE_MHZ);
    if (!pattern) {
      state.SkipWithError(pattern.error().text().c_str());
      return;
    }
    capture::SessionSource session_source(std::move(*pattern));
    encode::SessionFrameSource session_frames(session_source);
    TimedSource source(session_frames, start);
    TimedEncoder encoder(*session_encoder, source, *host_link, start);

    std::atomic<std::size_t> decoded{0};
    DeviceOutcome device;
    std::string feedback_error;
    // Declared after everything they use, so they are joined first.
    std::jthread device_thread([&](std::stop_token stop) { run_device(stop, device_link, start, decoded, device); });
    std::jthread feedback_thread([&](std::stop_token stop) {
      base::set_current_thread_name("feedback");
      host_link->ignore_this_thread();
      while (!stop.stop_requested()) {
        if (auto event = sender.poll_feedback(5ms); !event) {
          feedback_error = event.error().text();
          return;
        }
      }
    });

    // The device's first datagram gives the host its address, as in a session.
    const Clock::time_point peer_deadline = Clock::now() + PEER_WAIT;
    while (!sender.last_feedback() && Clock::now() < peer_deadline) std::this_thread::sleep_for(1ms);
    if (!sender.last_feedback()) {
      state.SkipWithError("no datagram from the device");
      return;
    }

    const auto should_stop = [&] {
      const Clock::time_point now = Clock::now();
      if (now - start >= TIME_LIMIT || decoded.load() >= TOTAL_FRAMES) return true;
      const auto enough = encoder.enough_at();
      return enough && now - *enough >= STRAGGLER_WAIT;
    };
    const Driven driven = driver == Driver::frame_loop
                              ? drive_frame_loop(source, encoder, sender, config, start, should_stop)
                              : drive_directly(source, encoder, sender, start, should_stop);
    encoder.settle();
    const Clock::time_point host_end = Clock::now();
    device_thread.request_stop();
    feedback_thread.request_stop();
    device_thread.join();
    feedback_thread.join();

    if (driven.error) {
      state.SkipWithError(driven.error->c_str());
      return;
    }
    if (!device.error.empty()) {
      state.SkipWithError(("device: " + device.error).c_str());
      return;
    }
    if (!feedback_error.empty()) {
      state.SkipWithError(("feedback: " + feedback_error).c_str());
      return;
    }

    Rings rings;
    std::uint64_t missing = 0;
    const auto& frames = encoder.frames();
    for (std::size_t i = WARMUP_FRAMES; i < std::min(frames.size(), TOTAL_FRAMES); ++i) {
      const HostFrame& h = frames[i];
      const auto d = device.frames.find(h.pts);
      if (!h.out_us || !h.sent_us || d == device.frames.end()) {
        ++missing;
        continue;
      }
      rings.host.push(after(*h.sent_us, h.ready_us));
      rings.encode.push(after(*h.out_us, h.submit_us));
      rings.glass.push(after(d->second.decoded_us, h.ready_us));
      rings.late.push(after(h.captured_us, h.pts));
      rings.draw.push(after(h.ready_us, h.captured_us));
      rings.queue.push(after(h.submit_us, h.ready_us));
      rings.convert.push(after(h.submitted_us, h.submit_us));
      rings.send.push(after(*h.sent_us, *h.out_us));
      rings.transit.push(after(d->second.complete_us, *h.sent_us));
      rings.decode.push(after(d->second.decoded_us, d->second.complete_us));
      if (h.away_us) rings.away.push(*h.away_us);
    }
    if (frames.size() < TOTAL_FRAMES) missing += TOTAL_FRAMES - frames.size();
    const auto host = rings.host.summary();
    const auto enc = rings.encode.summary();
    if (!host || !enc) {
      state.SkipWithError("no frame made it to the device");
      return;
    }
    std::string bare_error;
    const Bare bare = bare_encode(pc, width, height, kbps, bare_error);
    const auto bare_call = bare.call.summary();
    const auto bare_stage = bare.stage.summary();
    if (!bare_call || !bare_stage) {
      state.SkipWithError(("bare encoder: " + bare_error).c_str());
      return;
    }
    put(state, "host", rings.host);
    put(state, "encode", rings.encode);
    put(state, "bare", bare.stage);
    put(state, "bare_call", bare.call);
    const auto over = [&](const std::string& name, const telemetry::LatencySummary& reference) {
      state.counters[name + "_p50_ms"] = ms(enc->p50_us) - ms(reference.p50_us);
      state.counters[name + "_p95_ms"] = ms(enc->p95_us) - ms(reference.p95_us);
    };
    over("over_bare", *bare_stage);
    over("over_call", *bare_call);
    put(state, "glass", rings.glass);
    state.counters["diff_p50_ms"] = ms(host->p50_us) - ms(enc->p50_us);
    state.counters["diff_p95_ms"] = ms(host->p95_us) - ms(enc->p95_us);
    put(state, "late", rings.late);
    put(state, "draw", rings.draw);
    put(state, "queue", rings.queue);
    put(state, "convert", rings.convert);
    put(state, "send", rings.send);
    put(state, "transit", rings.transit);
    put(state, "decode", rings.decode);
    // The sender's own telemetry, slot time to the end of sending, over every frame of the run.
    state.counters["sender_p95_ms"] = driven.host_latency ? ms(driven.host_latency->p95_us) : 0.0;
    state.counters["measured"] = static_cast<double>(host->count);
    state.counters["missing"] = static_cast<double>(missing);
    state.counters["behind"] = static_cast<double>(rings.away.summary() ? rings.away.summary()->count : 0);
    put(state, "away", rings.away);
    state.counters["lost"] = static_cast<double>(device.lost);
    const double seconds = std::chrono::duration<double>(host_end - start).count();
    state.counters["fps"] = seconds > 0 ? static_cast<double>(driven.frames_encoded) / seconds : 0.0;
    state.counters["kB_per_frame"] =
        driven.frames_encoded
            ? static_cast<double>(driven.encoded_bytes) / static_cast<double>(driven.frames_encoded) / 1000.0
            : 0.0;
  }
}

void BM_FrameLoop(benchmark::State& state) { measure(state, Driver::frame_loop); }
void BM_DirectDrive(benchmark::State& state) { measure(state, Driver::direct); }

void sizes(benchmark::internal::Benchmark* b) {
  for (const Size& s : SIZES) b->Args({s.width, s.height, s.kbps});
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}

BENCHMARK(BM_FrameLoop)->Apply(sizes);
BENCHMARK(BM_DirectDrive)->Apply(sizes);

// Also keeps the latency figures of every repetition, by benchmark and arguments.
class LatencyReporter : public bench::RepetitionReporter {
 public:
  LatencyReporter() : RepetitionReporter(bench::Figure::seconds_per_iteration) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    RepetitionReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto& kept = figures[{run.run_name.function_name, run.run_name.args}];
      for (const auto& [name, counter] : run.counters) kept[name].push_back(counter.value);
    }
  }

  // A figure over the repetitions: the lowest for best, else the median; 0 when none ran.
  double get(bench::Statistic statistic, const std::pair<std::string, std::string>& run,
             const std::string& name) const {
    const auto found = figures.find(run);
    if (found == figures.end()) return 0;
    const auto it = found->second.find(name);
    if (it == found->second.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    if (statistic == bench::Statistic::best) return v.front();
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

  std::map<std::pair<std::string, std::string>, std::map<std::string, std::vector<double>>> figures;
};

// "2880x1800 at 20000 kbit/s" from a run's arguments "2880/1800/20000".
std::string size_label(const std::string& args) {
  const auto first = args.find('/');
  const auto second = args.find('/', first + 1);
  if (first == std::string::npos || second == std::string::npos) return args;
  return fmt::format("{}x{} at {} kbit/s", args.substr(0, first), args.substr(first + 1, second - first - 1),
                     args.substr(second + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  LatencyReporter reporter;
  if (!bench::run_benchmarks(argc, argv, reporter,
                             {"--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=3"})) {
    return 1;
  }
  // Each repetition pairs a driver's run with a bare libx264 pass on the same pictures right after
  // it; the spreads are over those pairs.
  for (const auto& [run, counters] : reporter.figures) {
    const std::string size = size_label(run.second);
    const char* driver = run.first == "BM_FrameLoop" ? "frame loop" : "direct drive";
    const auto spread = [&](const char* name) {
      const auto it = counters.find(name);
      return it == counters.end() ? bench::Spread{} : bench::Spread::of(it->second);
    };
    const auto line = [&](const char* what, const char* name, const char* goal) {
      const bench::Spread s = spread(name);
      if (s.count == 0) return;
      std::printf("summary (pairs): %s %s: %s min/median/max %.2f/%.2f/%.2f ms over %zu runs%s\n", size.c_str(),
                  driver, what, s.min, s.median, s.max, s.count, goal);
    };
    line("submit to output p95 minus bare conversion and libx264 p95", "over_bare_p95_ms", " (goal: at most 1 ms)");
    line("submit to output p50 minus bare conversion and libx264 p50", "over_bare_p50_ms", "");
    line("submit to output p95 minus the bare libx264 call's p95", "over_call_p95_ms", "");
    line("glass to glass p50", "glass_p50_ms", "");
    line("glass to glass p95", "glass_p95_ms", " (goal: under 16.7 ms)");
  }
  for (auto statistic : bench::SUMMARY_STATISTICS) {
    const char* which = bench::statistic_name(statistic);
    for (const auto& [run, _] : reporter.figures) {
      const auto f = [&](const char* name) { return reporter.get(statistic, run, name); };
      const std::string size = size_label(run.second);
      const char* driver = run.first == "BM_FrameLoop" ? "frame loop" : "direct drive";
      const auto three = [&](const std::string& name) {
        return fmt::format("{:.2f}/{:.2f}/{:.2f}", f((name + "_p50_ms").c_str()), f((name + "_p95_ms").c_str()),
                           f((name + "_p99_ms").c_str()));
      };
      std::printf("summary (%s): %s %s, H.264 over loopback UDP, p50/p95/p99 in ms: host (capture stamp to last "
                  "datagram sent) %s; encode (submit to output) %s; bare conversion and libx264 %s, the libx264 call "
                  "%s; glass to glass (capture stamp to decoded) %s; p95 host - p95 encode %.2f ms (p50 %.2f ms)\n",
                  which, size.c_str(), driver, three("host").c_str(), three("encode").c_str(),
                  three("bare").c_str(), three("bare_call").c_str(), three("glass").c_str(), f("diff_p95_ms"),
                  f("diff_p50_ms"));
      std::printf("summary (%s): %s %s, stages p50/p95 in ms: source late %.2f/%.2f, draw %.2f/%.2f; host queue "
                  "%.2f/%.2f, convert %.2f/%.2f, send %.2f/%.2f; transit %.2f/%.2f, decode %.2f/%.2f; %.0f frames "
                  "measured, %.0f missing, %.1f frames/s; %.0f frames out only after a capture round, the driver "
                  "away %.2f/%.2f\n",
                  which, size.c_str(), driver, f("late_p50_ms"), f("late_p95_ms"), f("draw_p50_ms"),
                  f("draw_p95_ms"), f("queue_p50_ms"), f("queue_p95_ms"), f("convert_p50_ms"), f("convert_p95_ms"),
                  f("send_p50_ms"), f("send_p95_ms"), f("transit_p50_ms"), f("transit_p95_ms"), f("decode_p50_ms"),
                  f("decode_p95_ms"), f("measured"), f("missing"), f("fps"), f("behind"), f("away_p50_ms"),
                  f("away_p95_ms"));
    }
  }
  return 0;
}
