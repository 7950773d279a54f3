// The monotonic time of the session core. Instants are steady-clock time points; everything
// that decides by time takes `now` as an argument, and what must wait does so through a
// MonotonicClock, so tests drive both with a fake clock.
//
// MonotonicClock implementations must be safe to call from the thread that owns the user;
// system_clock() is stateless and safe from every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace lumaro::host_core {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Instant now() = 0;
  // Returns at once when `deadline` has passed.
  virtual void sleep_until(Instant deadline) = 0;
};

// steady_clock and std::this_thread::sleep_until.
MonotonicClock& system_clock();

// `a - b`, or zero when b is later than a.
inline Duration elapsed_between(Instant earlier, Instant later) {
  return later > earlier ? later - earlier : Duration::zero();
}

// `at + d` (d >= 0), held at the latest representable instant instead of overflowing.
inline Instant saturating_add(Instant at, Duration d) {
  const auto base = at.time_since_epoch().count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base, d.count(), &sum)) {
    sum = d.count() < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return Instant(Duration(sum));
}

// `d * factor`, held at the largest duration instead of overflowing (d >= 0).
inline Duration saturating_mul(Duration d, std::uint64_t factor) {
  std::int64_t product = 0;
  if (factor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(d.count(), static_cast<std::int64_t>(factor), &product)) {
    return Duration::max();
  }
  return Duration(product);
}

// Whole microseconds of a non-negative duration (negative counts as 0).
inline std::uint64_t whole_micros(Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000;
}

}  // namespace lumaro::host_core
