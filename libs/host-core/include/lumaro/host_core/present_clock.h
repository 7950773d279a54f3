// PresentDeadline: the frame loop's tracker of when the next frame is presented; the loop
// captures a quarter interval ahead of it. A late frame moves the grid to its own present, an
// early one never pulls it forward, and with real present times the grid runs 1 % fast.
//
// PresentClock: a grid of virtual present times at a fixed rate (millihertz) on the session's
// media clock (microseconds since the session's start), for a generated picture source; or a
// free-running clock that has no grid at all.
//
// Both are plain values taking the time as an argument; used by one thread. Arithmetic
// saturates instead of overflowing.
#pragma once

#include <cstdint>
#include <optional>

#include "lumaro/host_core/clock.h"

namespace lumaro::host_core {

class PresentDeadline {
 public:
  explicit PresentDeadline(Instant now) : next_deadline_(now) {}

  // When to capture for `interval`: the reference deadline less a quarter interval.
  Instant capture_deadline(Duration interval) const;
  // A captured frame's present instant, the interval it was captured at, and whether the
  // source gave a real present time.
  void record_present(Instant present, Duration interval, bool has_present_time);

  // The next present deadline for `interval` (recomputed from the last present when the
  // interval changed).
  Instant reference_deadline(Duration interval) const;

 private:
  std::optional<Instant> last_present_;
  Instant next_deadline_;
  Duration last_interval_{};
};

class PresentClock {
 public:
  enum class Mode : std::uint8_t { NotStarted, Started, FreeRunning };

  // A paced clock whose frame 0 is at `origin_us`; a rate of 0 counts as 1 millihertz.
  static PresentClock paced(std::uint64_t origin_us, std::uint64_t rate_mhz);
  static PresentClock free_running();

  // The index of the frame presented last at `t_us` (0 before the origin).
  std::uint64_t index_at(std::uint64_t t_us) const;
  // The present time of frame `index`.
  std::uint64_t present_us(std::uint64_t index) const;
  // The time from `t_us` until the next frame is due (zero when it is due).
  Duration delay_to_next(std::uint64_t t_us) const;

  // True when a paced clock has a frame at `t_us` that was not produced yet.
  bool is_due(std::uint64_t t_us) const;
  // Marks frame `index` as produced; the clock is started from then on.
  void mark_produced(std::uint64_t index);

  Mode mode() const { return mode_; }
  std::uint64_t last_index() const { return last_index_; }
  std::uint64_t origin_us() const { return origin_us_; }
  std::uint64_t rate_mhz() const { return rate_mhz_; }

 private:
  PresentClock(Mode mode, std::uint64_t origin_us, std::uint64_t rate_mhz)
      : mode_(mode), origin_us_(origin_us), rate_mhz_(rate_mhz == 0 ? 1 : rate_mhz) {}

  Mode mode_;
  std::uint64_t last_index_ = 0;
  std::uint64_t origin_us_;
  std::uint64_t rate_mhz_;
};

}  // namespace lumaro::host_core
