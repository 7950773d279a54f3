/*
 * Matches encoder output to submitted frames for latency figures, then turns the running
 * statistics into a PipelineReport and that into JSON. During a session record_encoder_latency
 * consumes the in_flight queue; at the end make_pipeline_report takes the summaries and uses up
 * the timeline, and pipeline_report_json formats the result.
 */
#include "lumaro/host_core/pipeline_report.h"

#include <fmt/format.h>

namespace lumaro::host_core {

void PipelineStats::record_encoder_latency(std::uint64_t pts_us, bool keyframe) {
  std::optional<InFlightFrame> match;
  // The queue is in submission order, so entries ahead of the match are dropped as frames that
  // gave no output. With 100, 200, 300 queued, pts 200 removes 100 and 200 and leaves 300. A pts
  // that is not queued empties the queue and records nothing.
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
  // Keyframes count in the latency figures but are kept from the frame rate steps, so their
  // different cost does not drive a reduction.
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
  // Without a device load or steps object the report keeps its default for that part.
  if (stats.device_load) r.device_load = stats.device_load->summary();
  if (stats.steps) r.encoder_load = stats.steps->summary();
  r.error = std::move(error);
  // Moves the timeline out of stats, so build the report once, after the last frame was recorded.
  r.encoded_timeline = std::move(stats.timeline).finish(elapsed_between(stats.session_start, end));
  return r;
}

std::string pipeline_report_json(const PipelineReport& r) {
  using telemetry::latency_summary_json;
  const FrameRateStepsSummary& e = r.encoder_load;
  // A missing device load is written as a bare null, while encoder_load is written as an object in
  // either case.
  std::string device = "null";
  if (const auto& d = r.device_load) {
    device = fmt::format(
        R"({{"reports":{},"frames_delivered":{},"frames_dropped":{},"windows":{},"frame_rate_reductions":{},)"
        R"("reductions_undone":{},"frame_rate_restores":{},"failed_restores":{},"lowest_frame_rate_millihertz":{}}})",
        d->reports, d->frames_delivered, d->frames_dropped, d->windows, d->frame_rate_reductions, d->reductions_undone,
        d->frame_rate_restores, d->failed_restores, d->lowest_frame_rate_millihertz);
  }
  // Doubled braces are literal braces to fmt. The summaries and device are JSON already and so
  // stand unquoted. Arguments are matched by position: a new field needs its placeholder and its
  // argument at the same place.
  return fmt::format(
      R"({{"frames_captured":{},"frames_encoded":{},"keyframes":{},"encoded_bytes":{},"frames_without_peer":{},)"
      R"("capture_recoveries":{},"bitrate_changes":{},"bitrate_change_failures":{},)"
      R"("present_to_capture":{},"encode_latency":{},"send_latency":{},"host_latency":{},"inside_encoder":{},)"
      R"("encoder_load":{{"frame_rate_reductions":{},"reductions_undone":{},"frame_rate_restores":{},)"
      R"("failed_restores":{},"highest_divisor":{},"windows":{}}},"device_load":{}}})",
      r.frames_captured, r.frames_encoded, r.keyframes, r.encoded_bytes, r.frames_without_peer, r.capture_recoveries,
      r.bitrate_changes, r.bitrate_change_failures, latency_summary_json(r.present_to_capture),
      latency_summary_json(r.encode_latency), latency_summary_json(r.send_latency),
      latency_summary_json(r.host_latency), latency_summary_json(r.inside_encoder), e.frame_rate_reductions,
      e.reductions_undone, e.frame_rate_restores, e.failed_restores, e.highest_divisor, e.windows, device);
}

}  // namespace lumaro::host_core
