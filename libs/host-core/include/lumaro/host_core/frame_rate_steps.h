// FrameRateSteps: the encoder-latency governor. It collects the time each encoded frame spent
// inside the encoder, judges every window of at least one second by its 90th percentile and
// moves a frame-rate divisor between 1 and 4 through a StepController; the frame loop multiplies
// its base period by the divisor.
//
// A plain value with no clock: every call takes the current instant. Used by the session thread
// alone. Nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/step_controller.h"

namespace lumaro::host_core {

// The "encoder_load" record of the pipeline report, in its key order. The default is the
// record of a session whose encoder governor was off.
struct FrameRateStepsSummary {
  std::uint64_t frame_rate_reductions = 0;
  std::uint64_t reductions_undone = 0;
  std::uint64_t frame_rate_restores = 0;
  std::uint64_t failed_restores = 0;
  std::uint32_t highest_divisor = 1;
  std::uint64_t windows = 0;
  bool operator==(const FrameRateStepsSummary&) const = default;
};

// The step machine's constants for the encoder governor.
StepSettings frame_rate_step_settings();

class FrameRateSteps {
 public:
  // Samples ignored at the start of a session.
  static constexpr std::uint32_t SKIPPED_SAMPLES = 30;
  // Fewest samples a window must hold to be judged.
  static constexpr std::size_t MIN_WINDOW_SAMPLES = 20;

  // `period`: the session's base frame period; anything up to 1 microsecond counts as 1 us.
  explicit FrameRateSteps(Duration period);

  // One encoded frame (not a keyframe): its time inside the encoder and the capture interval
  // it was taken at.
  void sample(Duration latency, Duration interval, Instant now);

  std::uint32_t divisor() const { return controller_.current(); }
  // Drops the current window (after a capture loss).
  void reset_window();
  FrameRateStepsSummary summary() const;

  const StepController& controller() const { return controller_; }
  Duration period() const { return period_; }

 private:
  StepController controller_;
  std::vector<std::uint64_t> samples_;
  Duration period_;
  std::optional<Instant> window_start_;
  Duration window_interval_{};
  std::uint32_t skip_ = SKIPPED_SAMPLES;
};

}  // namespace lumaro::host_core
