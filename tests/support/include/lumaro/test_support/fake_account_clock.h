// A clock for the account code's tests: time moves only when a test advances it. Waits on it
// look at the fake time every millisecond of real time, so a wait ends soon after time has
// passed its deadline, and a notify ends it at once as with a real clock. Safe from every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "lumaro/account/clock.h"

namespace lumaro::test_support {

class FakeAccountClock final : public account::Clock {
 public:
  // Starts at 1000 s on the monotonic scale and at `unix_ms` on the wall clock.
  explicit FakeAccountClock(std::int64_t unix_ms = 1'767'225'600'000) : unix_start_ms_(unix_ms) {}

  account::Instant now() const override { return account::Instant(std::chrono::seconds(1000)) + elapsed(); }
  std::int64_t unix_ms() const override {
    return unix_start_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
  }
  void wait_until(base::MutexLock& lock, std::condition_variable& wake, account::Instant deadline) override {
    ++waits_;
    if (now() < deadline) lock.wait_for(wake, std::chrono::milliseconds(1));
  }
  void sleep_until(account::Instant deadline) override {
    while (now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void advance(account::Duration d) { elapsed_ns_ += d.count(); }
  // How many waits began so far (a test sees that a thread has gone to sleep).
  std::uint64_t waits() const { return waits_; }

 private:
  account::Duration elapsed() const { return account::Duration(elapsed_ns_.load()); }

  const std::int64_t unix_start_ms_;
  std::atomic<std::int64_t> elapsed_ns_{0};
  std::atomic<std::uint64_t> waits_{0};
};

}  // namespace lumaro::test_support
