// Clock: the account code's time, so that every wait of the service (the e-mail link's
// deadline, the device-link polls and confirmation, the token refresh schedule) and the fake
// backend's link delay run on one injectable source. Tests drive it with a fake.
//
// now is monotonic; unix_ms is the wall clock in milliseconds since 1970-01-01 UTC (negative
// before it). wait_until waits on `wake` with `lock` held on entry and on return, until
// notified, until `deadline` or spuriously: callers look again in a loop. Implementations are
// safe from every thread; system_clock() is stateless.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "lumaro/base/mutex.h"

namespace lumaro::account {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual std::int64_t unix_ms() const = 0;
  virtual void wait_until(base::MutexLock& lock, std::condition_variable& wake, Instant deadline) = 0;
  // Returns once `deadline` has come.
  virtual void sleep_until(Instant deadline) = 0;
};

// steady_clock, system_clock and the condition variable's own timed wait.
Clock& system_clock();

// `at + d`, held at the latest instant instead of overflowing (d >= 0).
Instant saturating_add(Instant at, Duration d);

}  // namespace lumaro::account
