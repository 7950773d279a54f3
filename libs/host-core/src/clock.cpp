/*
 * Provides one process-wide MonotonicClock over steady_clock, unaffected by wall-clock changes;
 * the static is built on first use, even with several threads calling.
 */
#include "lumaro/host_core/clock.h"

#include <thread>

namespace lumaro::host_core {

namespace {

class SystemClock final : public MonotonicClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

MonotonicClock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace lumaro::host_core
