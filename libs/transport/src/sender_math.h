// Saturating arithmetic of the video sender: counters and microsecond time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "lumaro/transport/parity.h"

namespace lumaro::transport::detail {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Whole microseconds from `from` to `to`, 0 when `to` is not later.
inline std::uint64_t micros_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace lumaro::transport::detail
