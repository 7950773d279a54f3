/*
 * Keeps two kinds of frame timing. PresentDeadline predicts when the next present is due from the
 * last one and the interval; PresentClock numbers frames on a fixed grid from an origin and a
 * rate, or runs free. Callers ask for a deadline or for is_due, then report back through
 * record_present or mark_produced, which the next answer builds on.
 */
#include "lumaro/host_core/present_clock.h"

#include <limits>

namespace lumaro::host_core {

namespace {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturate(u128 v) { return v > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(v); }

}  // namespace

Instant PresentDeadline::reference_deadline(Duration interval) const {
  // A changed interval makes the stored deadline stale, so it is counted anew from the last
  // present. Before the first present the stored one is used as it is.
  if (!last_present_ || interval == last_interval_) return next_deadline_;
  return saturating_add(*last_present_, interval);
}

Instant PresentDeadline::capture_deadline(Duration interval) const {
  const Instant reference = reference_deadline(interval);
  // Capture comes a quarter interval ahead of the deadline: for 16 ms, 4 ms earlier. If the
  // subtraction overflows, the deadline itself is returned.
  const Duration quarter = interval / 4;
  std::int64_t result = 0;
  if (__builtin_sub_overflow(reference.time_since_epoch().count(), quarter.count(), &result)) return reference;
  return Instant(Duration(result));
}

void PresentDeadline::record_present(Instant present, Duration interval, bool has_present_time) {
  Duration step = interval;
  if (has_present_time) {
    // interval x 100 / 101, the product exact.
    const i128 scaled = static_cast<i128>(interval.count()) * 100 / 101;
    // With a real present time the step is about 1% short: 101 ticks become 100.
    step = Duration(static_cast<std::int64_t>(scaled));
  }
  const Instant reference = reference_deadline(interval);
  // An early present does not pull the schedule forward, while a late one moves it back.
  const Instant base = present < reference ? reference : present;
  next_deadline_ = saturating_add(base, step);
  last_interval_ = interval;
  last_present_ = present;
}

PresentClock PresentClock::paced(std::uint64_t origin_us, std::uint64_t rate_mhz) {
  return PresentClock(Mode::NotStarted, origin_us, rate_mhz);
}

// The rate of 1 keeps present_us from dividing by 0.
PresentClock PresentClock::free_running() { return PresentClock(Mode::FreeRunning, 0, 1); }

std::uint64_t PresentClock::index_at(std::uint64_t t_us) const {
  if (t_us < origin_us_) return 0;
  // At 60000 millihertz, 50000 us after the origin gives 50000 x 60000 / 10^9 = index 3. The
  // 128-bit product cannot overflow.
  return saturate(static_cast<u128>(t_us - origin_us_) * rate_mhz_ / 1'000'000'000u);
}

std::uint64_t PresentClock::present_us(std::uint64_t index) const {
  return saturate(static_cast<u128>(origin_us_) + static_cast<u128>(index) * 1'000'000'000u / rate_mhz_);
}

Duration PresentClock::delay_to_next(std::uint64_t t_us) const {
  std::uint64_t next = origin_us_;
  if (mode_ == Mode::Started) next = present_us(last_index_ == U64_MAX ? U64_MAX : last_index_ + 1);
  const std::uint64_t us = next > t_us ? next - t_us : 0;
  // Limits the delay so that its conversion to nanoseconds fits in 64 signed bits.
  constexpr std::uint64_t MAX_US = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  return std::chrono::microseconds(static_cast<std::int64_t>(us > MAX_US ? MAX_US : us));
}

bool PresentClock::is_due(std::uint64_t t_us) const {
  if (mode_ == Mode::FreeRunning) return true;
  if (t_us < origin_us_) return false;
  // The first paced frame is due from the origin on; later ones need a higher index than the last
  // produced.
  return mode_ == Mode::NotStarted || index_at(t_us) > last_index_;
}

void PresentClock::mark_produced(std::uint64_t index) {
  if (mode_ == Mode::FreeRunning) return;
  mode_ = Mode::Started;
  last_index_ = index;
}

}  // namespace lumaro::host_core
