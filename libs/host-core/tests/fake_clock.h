// A MonotonicClock for tests: time moves only when a test advances it or something sleeps.
#pragma once

#include "lumaro/host_core/clock.h"

namespace lumaro::host_core {

class FakeClock final : public MonotonicClock {
 public:
  explicit FakeClock(Instant start = Instant{}) : now_(start) {}

  Instant now() override { return now_; }
  void sleep_until(Instant deadline) override {
    if (deadline > now_) now_ = deadline;
  }
  void advance(Duration d) { now_ += d; }

 private:
  Instant now_;
};

}  // namespace lumaro::host_core
