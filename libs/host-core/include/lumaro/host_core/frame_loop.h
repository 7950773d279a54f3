// run_pipeline: the paced capture-encode-send loop of one streaming session. Each round drains
// the encoder into the FrameSender, honours keyframe requests, works out the capture interval
// (the sender's divisor, the encoder governor and the device governor), retunes the encoder's
// bit rate, waits for the present deadline while collecting output, captures one image when the
// encoder has asked for input and has a free surface, and submits it. It returns when the stop
// test answers true or when capture, encoding or sending fails for good, always with a full
// PipelineReport.
//
// The source and the encoder are reached through FrameSource and FrameEncoder, implemented by
// the host's capture and encoding code; both are used by the loop alone. The FrameSender is
// shared with the feedback thread; the loop reads each of its values under the sender's lock for
// itself and never holds it while calling the source or the encoder. Runs on the session thread.
// When the encoder drains concurrently, a "frame-drain" thread of the loop pumps it and sends its
// output while the session thread waits inside capture or converts; the loop joins it before it
// returns. The PipelineStats are then kept under one mutex of the loop, taken by the drain thread
// around each send and by the session thread around its own updates, never across a call to the
// source or the encoder.
// Time: instants and sleeps come from `clock`; the media clock is microseconds since `start`.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "lumaro/base/error.h"
#include "lumaro/base/log.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/pipeline_error.h"
#include "lumaro/host_core/pipeline_report.h"
#include "lumaro/host_core/pipeline_settings.h"
#include "lumaro/transport/frame_sender.h"

namespace lumaro::host_core {

// One picture of the source on the media clock; `image` is the source's own frame record, which
// only the encoder reads.
struct SourceFrame {
  bool has_present_time = false;
  std::uint64_t present_us = 0;
  std::uint64_t captured_us = 0;
  std::any image;
};

// The session's picture source.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // A new picture within `max_wait`, none, or a failure (CaptureLost: reopen).
  virtual std::expected<std::optional<SourceFrame>, PipelineError> acquire_frame(Duration max_wait) = 0;
  // The picture to encode when a keyframe is due and nothing new came.
  virtual std::expected<SourceFrame, PipelineError> current_frame() = 0;
  // Opens the source again (also succeeds when it is to be tried again later).
  virtual std::expected<void, PipelineError> reopen() = 0;
  virtual bool is_test_pattern() const = 0;
};

// The session's encoder.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // Processes the encoder's events for up to `wait`: an encoded frame, nothing, or a failure.
  virtual std::expected<std::optional<transport::EncodedFrame>, PipelineError> pump(Duration wait) = 0;
  // Gives one picture to the encoder with its pts; `keyframe` forces an IDR frame.
  virtual std::expected<void, PipelineError> submit(const SourceFrame& frame, std::uint64_t pts_us,
                                                    bool keyframe) = 0;
  virtual std::expected<void, base::TextError> set_mean_bitrate(std::uint32_t bits_per_second) = 0;
  virtual std::string_view encoder_name() const = 0;
  // The once-per-encoder flag of the bit-rate warning.
  virtual bool warned_bitrate() const = 0;
  virtual void set_warned_bitrate() = 0;
  virtual bool has_failed() const = 0;
  virtual std::uint32_t open_input_requests() const = 0;
  virtual std::expected<std::uint64_t, base::TextError> free_input_surfaces() const = 0;
  // True when `pump` may run on the loop's drain thread while the session thread makes every
  // other call, and `pump` waits on real time (not on a test clock).
  virtual bool drains_concurrently() const { return false; }
};

PipelineReport run_pipeline(const PipelineSettings& settings, FrameSource& source, FrameEncoder& encoder,
                            transport::FrameSender& sender, Instant start, const std::function<bool()>& should_stop,
                            MonotonicClock& clock = system_clock(), const base::Logger& log = base::Logger());

// The encoder's rate for target `target_kbps` at `interval` over the base period: the target
// scaled by interval / base (rounded), never below the target, saturated to 2^32 - 1.
std::uint32_t encoder_kbps(std::uint32_t target_kbps, Duration interval, Duration base_period);

// How long the loop waits for `left` until the deadline: exactly 1 ms for 1 ms or less, else at
// most `max_wait`.
Duration loop_wait(Duration left, Duration max_wait);

}  // namespace lumaro::host_core
