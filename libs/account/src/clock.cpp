/*
 * Supplies the default Clock, using steady time for deadlines and system time for Unix timestamps,
 * so changes to the wall clock do not move a deadline.
 */
#include "lumaro/account/clock.h"

#include <limits>
#include <thread>

namespace lumaro::account {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Can return before the deadline without a notification, so callers must recheck their
  // condition.
  void wait_until(base::MutexLock& lock, std::condition_variable& wake, Instant deadline) override {
    lock.wait_until(wake, deadline);
  }
  void sleep_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Instant saturating_add(Instant at, Duration d) {
  std::int64_t sum = 0;
  // Signed overflow is undefined, so it is detected and clamped: a count 5 below the maximum plus
  // 10 gives the maximum, not an instant in the past.
  if (__builtin_add_overflow(at.time_since_epoch().count(), d.count(), &sum))
    sum = std::numeric_limits<std::int64_t>::max();
  return Instant(Duration(sum));
}

}  // namespace lumaro::account
