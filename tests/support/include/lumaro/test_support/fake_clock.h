// A clock for tests: time moves only when a test advances it or something sleeps on it. One
// object is the session core's MonotonicClock, the simulated computer's SimClock and, through
// now_fn(), the plain time function of the video sender. Actions scheduled with `at` run once
// time reaches them, on the thread that moved it and outside the clock's lock. Safe from every
// thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "lumaro/host_core/clock.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::test_support {

using host_core::Duration;
using host_core::Instant;

class FakeClock final : public host_core::MonotonicClock, public platform::sim::SimClock {
 public:
  explicit FakeClock(Instant start = Instant{}) : start_(start), now_(start) {}
  // Starts `since_epoch` after the steady clock's epoch.
  explicit FakeClock(Duration since_epoch) : FakeClock(Instant(since_epoch)) {}

  Instant now() override { return std::as_const(*this).now(); }
  Instant now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(Instant deadline) override {
    move([deadline](Instant) { return deadline; });
  }
  std::int64_t now_ns() override { return now().time_since_epoch().count(); }
  void sleep_until_ns(std::int64_t deadline) override { sleep_until(Instant(Duration(deadline))); }

  void advance(Duration d) {
    move([d](Instant t) { return t + d; });
  }
  std::function<Instant()> now_fn() {
    return [this] { return now(); };
  }

  // Runs `action` once time reaches the start + `after`.
  void at(Duration after, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_.emplace(start_ + after, std::move(action));
  }
  Duration since_start() const {
    std::lock_guard lock(mutex_);
    return now_ - start_;
  }
  // The longest single step time took (a sleep or an advance).
  Duration longest_sleep() const {
    std::lock_guard lock(mutex_);
    return longest_step_;
  }

 private:
  // Moves time to `target(now)` when that is later, then runs the actions that have come due.
  template <class Target>
  void move(Target target) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      const Instant to = target(now_);
      if (to > now_) {
        longest_step_ = std::max(longest_step_, Duration(to - now_));
        now_ = to;
      }
      for (auto it = actions_.begin(); it != actions_.end() && it->first <= now_;) {
        due.push_back(std::move(it->second));
        it = actions_.erase(it);
      }
    }
    for (auto& action : due) action();
  }

  mutable std::mutex mutex_;
  const Instant start_;
  Instant now_;
  Duration longest_step_{};
  std::multimap<Instant, std::function<void()>> actions_;
};

}  // namespace lumaro::test_support
