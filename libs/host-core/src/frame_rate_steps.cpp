/*
 * Judges from measured frame latencies whether the frame rate should step down or back up.
 * sample() gathers latencies into a window of at least one second, reduces it to a 90th percentile
 * and a verdict, and passes that to the controller, which holds the current step and the counters
 * that summary() reads.
 */
#include "lumaro/host_core/frame_rate_steps.h"

#include <algorithm>
#include <limits>

namespace lumaro::host_core {

using namespace std::chrono_literals;

StepSettings frame_rate_step_settings() {
  return StepSettings{
      .backoff_initial = 30s,
      .backoff_max = 600s,
      .quiet_period = 3s,
      .improvement_factor = 0.75,
      .bad_windows_needed = 2,
      .good_windows_initial = 3,
      .good_windows_max = 60,
      .min_step = 1,
      .max_step = 4,
      .start_step = 1,
  };
}

// The floor of 1us keeps the division by period_ in sample() from dividing by zero.
FrameRateSteps::FrameRateSteps(Duration period)
    : controller_(frame_rate_step_settings()), period_(period <= 1us ? Duration(1us) : period) {}

void FrameRateSteps::reset_window() {
  samples_.clear();
  window_start_.reset();
}

void FrameRateSteps::sample(Duration latency, Duration interval, Instant now) {
  if (skip_ > 0) {
    --skip_;
    return;
  }
  if (!window_start_) {
    window_start_ = now;
    window_interval_ = interval;
  } else if (interval != window_interval_) {
    samples_.clear();
    window_start_ = now;
    window_interval_ = interval;
  }
  samples_.push_back(whole_micros(latency));
  if (elapsed_between(*window_start_, now) < 1s) return;

  const std::size_t n = samples_.size();
  if (n < MIN_WINDOW_SAMPLES) {
    reset_window();
    return;
  }
  std::sort(samples_.begin(), samples_.end());
  // With 20 samples the index is 18, the 19th smallest.
  const std::uint64_t p90 = samples_[std::min(n * 90 / 100, n - 1)];

  const std::uint64_t interval_us = whole_micros(window_interval_);
  // An interval of 10000 us doubles to 20000, so the 25000 floor applies; 20000 us gives 40000.
  const std::uint64_t overload_mark = std::max<std::uint64_t>(whole_micros(saturating_mul(window_interval_, 2)), 25000);
  const std::uint32_t step = controller_.current();
  // The interval one step faster: with a 10000 us period, step 3 gives 20000 us, so underloaded
  // means a p90 below 14000. Steps 1 and 2 both give one period.
  const std::uint64_t restore_us = whole_micros(saturating_mul(period_, std::max<std::uint32_t>(step, 2) - 1));

  LoadVerdict verdict;
  verdict.overloaded = p90 > overload_mark;
  verdict.underloaded = !verdict.overloaded && static_cast<double>(p90) < 0.7 * static_cast<double>(restore_us);
  verdict.load = static_cast<double>(p90) / static_cast<double>(std::max<std::uint64_t>(interval_us, 1));
  // Whole periods per interval, rounded down: 25 ms over 10 ms wants step 2, and anything below
  // one period wants 1.
  const auto quotient = static_cast<std::uint64_t>(std::max<std::int64_t>(window_interval_.count(), 0)) /
                        static_cast<std::uint64_t>(period_.count());
  verdict.wanted_step = quotient > std::numeric_limits<std::uint32_t>::max()
                            ? 4
                            : std::max<std::uint32_t>(static_cast<std::uint32_t>(quotient), 1);

  controller_.step(verdict, now);
  reset_window();
}

FrameRateStepsSummary FrameRateSteps::summary() const {
  const StepCounters& c = controller_.counters();
  return FrameRateStepsSummary{
      .frame_rate_reductions = c.reductions,
      .reductions_undone = c.reductions_undone,
      .frame_rate_restores = c.restores,
      .failed_restores = c.failed_restores,
      .highest_divisor = controller_.highest_step(),
      .windows = c.windows,
  };
}

}  // namespace lumaro::host_core
