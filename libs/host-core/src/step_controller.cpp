/*
 * Moves a quality step up under load and back down when there is room, one verdict per window. A
 * reduction is put on probation for the next window and undone if it did not help; a restore that
 * soon leads to overload makes later restores slower. Here a higher step means a greater
 * reduction.
 */
#include "lumaro/host_core/step_controller.h"

#include <algorithm>

namespace lumaro::host_core {

StepController::StepController(const StepSettings& settings)
    : settings_(settings),
      backoff_(settings.backoff_initial),
      highest_step_(settings.start_step),
      step_(settings.start_step),
      good_windows_needed_(settings.good_windows_initial) {}

void StepController::step(const LoadVerdict& verdict, Instant now) {
  ++counters_.windows;
  const bool was_on_probation = probation_;
  probation_ = false;

  if (was_on_probation) {
    // With a baseline of 2.0 and a factor of 0.9, a load of 1.8 or more means the reduction
    // failed.
    if (verdict.load >= baseline_load_ * settings_.improvement_factor) {
      if (previous_step_ < step_) {
        // The reduction did not lower the load by enough: undo it and hold off.
        step_ = previous_step_;
        ++counters_.reductions_undone;
        hold_until_ = saturating_add(now, backoff_);
        // The hold doubles with each undone reduction up to backoff_max, and a reduction that
        // helps resets it.
        backoff_ = std::min(saturating_mul(backoff_, 2), settings_.backoff_max);
        bad_windows_ = 0;
        good_windows_ = 0;
        return;
      }
    } else {
      backoff_ = settings_.backoff_initial;
    }
  }

  if (verdict.overloaded) {
    good_windows_ = 0;
    ++bad_windows_;
    // Soon after a restore, one bad window is enough to reduce again.
    const bool recently_restored =
        last_restore_ && elapsed_between(*last_restore_, now) < settings_.quiet_period;
    const std::uint32_t needed = recently_restored ? 1 : settings_.bad_windows_needed;
    if (bad_windows_ < needed) return;
    if (hold_until_ && now < *hold_until_) return;
    // Goes one past the higher of the current and wanted steps: step 2 with wanted 4 gives 5,
    // capped at max_step.
    const std::uint32_t from = std::max(step_, verdict.wanted_step);
    const std::uint32_t target = from >= settings_.max_step ? settings_.max_step : from + 1;
    bad_windows_ = 0;
    if (step_ < target) {
      if (recently_restored) {
        ++counters_.failed_restores;
        good_windows_needed_ = std::min(good_windows_needed_ * 2, settings_.good_windows_max);
        last_restore_.reset();
      }
      probation_ = true;
      baseline_load_ = verdict.load;
      previous_step_ = step_;
      step_ = target;
      ++counters_.reductions;
      highest_step_ = std::max(highest_step_, target);
    }
    return;
  }

  bad_windows_ = 0;
  // The restore outlasted the quiet period, so the lengthened requirement for good windows is
  // dropped.
  if (last_restore_ && elapsed_between(*last_restore_, now) >= settings_.quiet_period) {
    last_restore_.reset();
    good_windows_needed_ = settings_.good_windows_initial;
  }
  if (step_ <= settings_.min_step) return;
  if (!verdict.underloaded) {
    good_windows_ = 0;
    return;
  }
  ++good_windows_;
  if (good_windows_ >= good_windows_needed_) {
    --step_;
    good_windows_ = 0;
    last_restore_ = now;
    ++counters_.restores;
  }
}

}  // namespace lumaro::host_core
