// SessionEncoder: one streaming session's hardware encoder on the adapter of the streamed
// monitor, with its own DXGI device manager, six NV12 surfaces and a video processor sized for
// the captured image; and the pump that drives it. submit_frame converts one captured image
// into a free surface and hands it to the encoder (only after the encoder asked for input);
// pump_encoder processes the encoder's events for up to a given time, turns its outputs into
// EncodedFrames (Annex-B, keyframe flag from the bitstream) and fails when the encoder stops
// making progress for 2 s. Failures are "encoder {name}: {text}"; the first is kept with its
// kind. The in-session controls change the mean bit rate and force keyframes.
//
// EncoderCapacity: the one host-wide record, under one mutex, through which the host notices
// that a graphics card ran out of encoder sessions while other devices stream.
//
// Ownership and threads: a SessionEncoder is owned and used by one session thread (it is the
// frame loop's FrameEncoder); dropping it releases the encoder and then every reference.
// Waits use the MonotonicClock it was opened with. Lines go to its logger (standard error).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/base/log.h"
#include "lumaro/capture/captured_frame.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/encode/hardware_encoder.h"
#include "lumaro/encode/surface_pool.h"
#include "lumaro/encode/video_processor.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/frame_loop.h"
#include "lumaro/host_core/pipeline_error.h"
#include "lumaro/platform/d3d11_video.h"
#include "lumaro/transport/frame_sender.h"

namespace lumaro::encode {

enum class EncoderFailureKind : std::uint8_t { Stalled, KeyframeRefused, Failed };

// "stalled", "keyframe refused", "failed".
std::string_view encoder_failure_kind_text(EncoderFailureKind kind);

struct EncoderFailure {
  std::string text;  // without the encoder's name
  EncoderFailureKind kind = EncoderFailureKind::Failed;
  bool operator==(const EncoderFailure&) const = default;
};

struct EncoderStall {
  std::uint64_t frames_inside = 0;
  std::uint64_t free_surfaces = 0;
  std::uint64_t total_surfaces = 0;
  host_core::Duration elapsed{};
  // "encoder made no progress for {elapsed} s ({inside} frames inside, {free} of {total} input
  // surfaces free)", the time in seconds to one decimal.
  std::string text() const;
};

struct SourceFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dxgi_format = platform::graphics::dxgi_format::B8G8R8A8_UNORM;
};

struct OutputViewEntry {
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> texture;
  platform::graphics::ComPtr<platform::media_foundation::D3dVideoProcessorOutputView> view;
  std::uint32_t subresource = 0;
};

inline constexpr std::uint64_t SESSION_SURFACES = 6;
inline constexpr std::uint32_t UNSIZED_OUTPUT_BUFFER = 8388608;  // 8 MiB

class SessionEncoder final : public host_core::FrameEncoder {
 public:
  SessionEncoder(HardwareEncoder encoder, SurfacePool pool,
                 platform::graphics::ComPtr<platform::media_foundation::MfDxgiDeviceManager> manager,
                 capture::GraphicsDevice device, EncoderConfig config, base::Logger log,
                 host_core::MonotonicClock& clock);
  ~SessionEncoder() override;
  SessionEncoder(SessionEncoder&&) noexcept;
  SessionEncoder& operator=(SessionEncoder&&) = delete;
  SessionEncoder(const SessionEncoder&) = delete;
  SessionEncoder& operator=(const SessionEncoder&) = delete;

  HardwareEncoder encoder;
  std::vector<OutputViewEntry> output_views;
  std::deque<std::uint64_t> submitted;
  std::deque<transport::EncodedFrame> ready;
  std::deque<std::uint64_t> forced;
  std::uint64_t missed_keyframes = 0;
  std::optional<EncoderFailure> first_failure;
  std::optional<host_core::Instant> stall_since;
  host_core::Duration stall_limit = std::chrono::seconds(2);
  SurfacePool pool;
  platform::graphics::ComPtr<platform::media_foundation::MfDxgiDeviceManager> device_manager;
  capture::GraphicsDevice device;
  std::optional<VideoProcessor> processor;
  EncoderConfig config;
  std::uint32_t input_requests = 0;
  bool warned_bitrate_flag = false;
  base::Logger log;
  host_core::MonotonicClock* clock;
  // Guards the encoder's state between the frame loop's drain thread (pump) and the session
  // thread; never held while submit_frame converts or while the pump sleeps.
  std::unique_ptr<std::mutex> state_mutex = std::make_unique<std::mutex>();

  bool has_failed() const override {
    std::lock_guard lock(*state_mutex);
    return first_failure.has_value();
  }

  // FrameEncoder
  std::expected<std::optional<transport::EncodedFrame>, host_core::PipelineError> pump(
      host_core::Duration wait) override;
  std::expected<void, host_core::PipelineError> submit(const host_core::SourceFrame& frame, std::uint64_t pts_us,
                                                       bool keyframe) override;
  std::expected<void, base::TextError> set_mean_bitrate(std::uint32_t bits_per_second) override;
  std::string_view encoder_name() const override { return encoder.name; }
  bool warned_bitrate() const override { return warned_bitrate_flag; }
  void set_warned_bitrate() override { warned_bitrate_flag = true; }
  std::uint32_t open_input_requests() const override {
    std::lock_guard lock(*state_mutex);
    return input_requests;
  }
  std::expected<std::uint64_t, base::TextError> free_input_surfaces() const override {
    std::lock_guard lock(*state_mutex);
    return free_surfaces(pool);
  }
  // On real time the loop pumps on its drain thread.
  bool drains_concurrently() const override { return clock == &host_core::system_clock(); }
};

// Opens the session's encoder: its own device manager, the first encoder of the adapter that
// accepts `config`, six surfaces and a processor for `source`.
std::expected<SessionEncoder, base::TextError> open_session_encoder(
    const capture::GraphicsDevice& device, std::uint64_t adapter_luid, const EncoderConfig& config,
    const SourceFormat& source, const base::Logger& log = base::Logger(),
    host_core::MonotonicClock& clock = host_core::system_clock());

// Makes sure the processor was made for this source size (the format is not compared).
std::expected<void, base::TextError> ensure_processor(SessionEncoder& encoder, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t format);

std::expected<std::optional<transport::EncodedFrame>, host_core::PipelineError> pump_encoder(
    SessionEncoder& encoder, host_core::Duration wait);
std::expected<void, host_core::PipelineError> submit_frame(SessionEncoder& encoder,
                                                           const capture::CapturedFrame& image, std::uint64_t pts,
                                                           bool keyframe);

std::expected<void, base::TextError> set_mean_bitrate(SessionEncoder& encoder, std::uint32_t bits_per_second);
std::expected<void, base::TextError> force_keyframe(SessionEncoder& encoder);

// Success while the device works; the removal reason's text once it was lost.
std::expected<void, base::TextError> device_removed_reason(
    const platform::graphics::ComPtr<platform::graphics::D3dDevice>& device);

// ---- Capacity --------------------------------------------------------------------------------

using DeviceKey = std::array<std::uint8_t, 32>;

class EncoderCapacity {
 public:
  static constexpr std::chrono::seconds WINDOW{30};

  struct Failure {
    protocol::VideoCodec codec;
    DeviceKey device_key;
  };
  struct Window {
    std::uint64_t open_at_start = 0;
    host_core::Instant since{};
  };

  std::mutex mutex;
  std::vector<Failure> failures;
  std::optional<Window> window;
  std::uint64_t open_encoders = 0;
};

struct OpenedSessionEncoder {
  SessionEncoder encoder;
  std::shared_ptr<EncoderCapacity> capacity;
};

struct SessionEncoderFailure {
  std::string text;
  bool at_limit = false;
  std::uint64_t open_encoders = 0;
};

std::expected<OpenedSessionEncoder, SessionEncoderFailure> create_session_encoder(
    const std::shared_ptr<EncoderCapacity>& capacity, const DeviceKey& device_key, protocol::VideoCodec codec,
    host_core::Instant now, const capture::GraphicsDevice& device, std::uint64_t adapter_luid,
    const EncoderConfig& config, const SourceFormat& source, const base::Logger& log = base::Logger(),
    host_core::MonotonicClock& clock = host_core::system_clock());

void release_encoder_slot(EncoderCapacity& capacity);
std::optional<std::uint64_t> busy_window(EncoderCapacity& capacity, host_core::Instant now);
bool may_open_encoder(EncoderCapacity& capacity, host_core::Instant now);

// ---- Probing ---------------------------------------------------------------------------------

struct ProbeResult {
  protocol::VideoCodec codec = protocol::VideoCodec::h264;
  bool available = false;
  std::string text;  // the friendly name when available, otherwise the reason
  bool operator==(const ProbeResult&) const = default;
};

std::vector<ProbeResult> probe_codecs(const capture::GraphicsDevice& device, std::uint64_t adapter_luid,
                                      std::uint32_t monitor_width, std::uint32_t monitor_height,
                                      std::uint32_t bitrate_kbps, std::span<const protocol::VideoCodec> codecs,
                                      const base::Logger& log = base::Logger());

}  // namespace lumaro::encode
