// StepController: the step machine behind both frame-rate governors (encoder latency and
// device load). Each judged window gives a LoadVerdict; the machine moves a step between
// `min_step` and `max_step` with probation (a reduction must lower the load by a quarter or it
// is undone), a doubling back-off after undone reductions, and cautious restores (several good
// windows in a row, more after a restore that failed).
//
// A plain value with no clock: `step` takes the current instant. Used by one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "lumaro/host_core/clock.h"

namespace lumaro::host_core {

// The judgement of one window.
struct LoadVerdict {
  double load = 0.0;            // the measure a reduction must lower
  std::uint32_t wanted_step = 0;  // the step that matches the interval actually in force
  bool overloaded = false;
  bool underloaded = false;
};

struct StepSettings {
  Duration backoff_initial;
  Duration backoff_max;
  Duration quiet_period;
  double improvement_factor;
  std::uint32_t bad_windows_needed;
  std::uint32_t good_windows_initial;
  std::uint32_t good_windows_max;
  std::uint32_t min_step;
  std::uint32_t max_step;
  std::uint32_t start_step;  // also the first highest step
};

struct StepCounters {
  std::uint64_t reductions = 0;
  std::uint64_t reductions_undone = 0;
  std::uint64_t restores = 0;
  std::uint64_t failed_restores = 0;
  std::uint64_t windows = 0;
  bool operator==(const StepCounters&) const = default;
};

class StepController {
 public:
  explicit StepController(const StepSettings& settings);

  // Judges one verdict at `now` and moves the step.
  void step(const LoadVerdict& verdict, Instant now);

  std::uint32_t current() const { return step_; }
  std::uint32_t highest_step() const { return highest_step_; }
  const StepCounters& counters() const { return counters_; }
  Duration backoff() const { return backoff_; }
  std::optional<Instant> hold_until() const { return hold_until_; }
  std::uint32_t good_windows_needed() const { return good_windows_needed_; }
  bool on_probation() const { return probation_; }
  const StepSettings& settings() const { return settings_; }

 private:
  StepSettings settings_;
  bool probation_ = false;
  double baseline_load_ = 0.0;
  std::uint32_t previous_step_ = 0;
  Duration backoff_;
  std::optional<Instant> hold_until_;
  std::optional<Instant> last_restore_;
  StepCounters counters_;
  std::uint32_t highest_step_;
  std::uint32_t step_;
  std::uint32_t bad_windows_ = 0;
  std::uint32_t good_windows_ = 0;
  std::uint32_t good_windows_needed_;
};

}  // namespace lumaro::host_core
