#include "lumaro/host_core/pipeline_report.h"

namespace lumaro::host_core {

void PipelineStats::record_encoder_latency(std::uint64_t pts_us, bool keyframe) {
  std::optional<InFlightFrame> match;
  while (!in_flight.empty()) {
    InFlightFrame entry = in_flight.front();
    in_flight.pop_front();
    if (entry.pts == pts_us) {
      match = entry;
      break;
    }
  }
  if (!match) return;
  const Instant now = clock->now();
  const Duration latency = elapsed_between(match->submitted_at, now);
  inside_encoder.push(whole_micros(latency));
  if (!keyframe && steps) steps->sample(latency, match->interval, now);
}

PipelineReport make_pipeline_report(PipelineStats& stats, Instant end, std::optional<PipelineError> error) {
  PipelineReport r;
  r.frames_captured = stats.frames_captured;
  r.frames_encoded = stats.frames_encoded;
  r.keyframes = stats.keyframes;
  r.encoded_bytes = stats.encoded_bytes;
  r.frames_without_peer = stats.frames_without_peer;
  r.capture_recoveries = stats.capture_recoveries;
  r.bitrate_changes = stats.bitrate_changes;
  r.bitrate_change_failures = stats.bitrate_change_failures;
  r.present_to_capture = stats.present_to_capture.summary();
  r.encode_latency = stats.encode_latency.summary();
  r.send_latency = stats.send_latency.summary();
  r.host_latency = stats.host_latency.summary();
  r.inside_encoder = stats.inside_encoder.summary();
  if (stats.device_load) r.device_load = stats.device_load->summary();
  if (stats.steps) r.encoder_load = stats.steps->summary();
  r.error = std::move(error);
  r.encoded_timeline = std::move(stats.timeline).finish(elapsed_between(stats.session_start, end));
  return r;
}

}  // namespace lumaro::host_core
