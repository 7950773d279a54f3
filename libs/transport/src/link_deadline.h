// Deadlines from caller time-outs; a huge time-out is capped (at ten years) instead of
// overflowing the clock.
#pragma once

#include <chrono>

namespace lumaro::transport::detail {

inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  constexpr std::chrono::nanoseconds cap = std::chrono::hours(24 * 366 * 10);
  if (timeout > cap) timeout = cap;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

}  // namespace lumaro::transport::detail
