// PipelineStats: the frame loop's working record for one session. The loop owns it and lends it
// to FrameSender::send_frame, which keeps the sender's part (the SendStats base); the loop's
// latency bookkeeping runs from the record_encoder_latency hook. Touched by the session thread
// alone.
//
// PipelineReport: what the loop hands back at its end, success or failure alike: the eight
// counters, the five latency summaries, the two governors' summaries, the outcome and the
// encoded timeline's records.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/device_load.h"
#include "lumaro/host_core/frame_rate_steps.h"
#include "lumaro/host_core/pipeline_error.h"
#include "lumaro/telemetry/latency.h"
#include "lumaro/telemetry/session_timeline.h"
#include "lumaro/transport/frame_sender.h"

namespace lumaro::host_core {

// A frame given to the encoder and not yet out.
struct InFlightFrame {
  Instant submitted_at{};
  std::uint64_t pts = 0;
  Duration interval{};
};

struct PipelineStats : transport::SendStats {
  static constexpr std::size_t MAX_IN_FLIGHT = 64;

  explicit PipelineStats(MonotonicClock& clock, Instant session_start) : clock(&clock), session_start(session_start) {}

  std::uint64_t frames_captured = 0;
  std::uint64_t capture_recoveries = 0;
  std::uint64_t bitrate_changes = 0;
  std::uint64_t bitrate_change_failures = 0;
  telemetry::SampleRing present_to_capture{transport::LATENCY_RING_CAPACITY};
  telemetry::SampleRing inside_encoder{transport::LATENCY_RING_CAPACITY};
  std::deque<InFlightFrame> in_flight;
  std::optional<FrameRateSteps> steps;
  std::optional<DeviceLoad> device_load;
  MonotonicClock* clock;
  Instant session_start;

  // Matches the frame to its submission, samples the time it spent inside the encoder and, for
  // a delta frame, feeds the encoder governor.
  void record_encoder_latency(std::uint64_t pts_us, bool keyframe) override;
};

struct PipelineReport {
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_encoded = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t frames_without_peer = 0;
  std::uint64_t capture_recoveries = 0;
  std::uint64_t bitrate_changes = 0;
  std::uint64_t bitrate_change_failures = 0;
  std::optional<telemetry::LatencySummary> present_to_capture;
  std::optional<telemetry::LatencySummary> encode_latency;
  std::optional<telemetry::LatencySummary> send_latency;
  std::optional<telemetry::LatencySummary> host_latency;
  std::optional<telemetry::LatencySummary> inside_encoder;
  FrameRateStepsSummary encoder_load;
  std::optional<DeviceLoadSummary> device_load;
  std::optional<PipelineError> error;  // none: the loop ended with success
  std::vector<telemetry::TimelineRecord> encoded_timeline;

  bool succeeded() const { return !error.has_value(); }
};

// The report's "pipeline" record as JSON: the counters, the five latency summaries,
// "encoder_load" and "device_load", in that key order (the outcome and the timeline are written
// apart).
std::string pipeline_report_json(const PipelineReport& report);

// The report of `stats` at `end` with the loop's outcome (consumes the timeline).
PipelineReport make_pipeline_report(PipelineStats& stats, Instant end, std::optional<PipelineError> error);

}  // namespace lumaro::host_core
