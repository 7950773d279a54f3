/*
 * Works out a mode's blanking and pixel clock, and tells whether the result fits an EDID detailed
 * timing descriptor. Horizontal blanking is fixed, while the vertical front porch grows with
 * height and refresh rate to reach a minimum blanking time.
 */
#include "lumaro/idd/timing.h"

#include <algorithm>

namespace lumaro::idd {
namespace {

constexpr std::uint64_t kMinVerticalBlankingNs = 460000;
constexpr std::uint32_t kHFrontPorch = 8, kHSync = 32, kHBackPorch = 40;
constexpr std::uint32_t kVSync = 8, kVBackPorch = 6;
constexpr std::uint64_t kMaxVFrontPorch = 63;

std::uint32_t vertical_front_porch(std::uint64_t height, std::uint64_t refresh_millihertz) {
  if (refresh_millihertz == 0) return 1;
  const std::uint64_t period_ns = 1'000'000'000'000ull / refresh_millihertz;
  // Keeps the subtraction below from wrapping and the divisor from being zero.
  if (period_ns <= kMinVerticalBlankingNs) return 1;
  const std::uint64_t b = period_ns - kMinVerticalBlankingNs;
  const std::uint64_t lines = (height * kMinVerticalBlankingNs + b - 1) / b;
  // The 14 is sync plus back porch. At 1080 lines and 60 Hz, 31 blanking lines are needed, which
  // leaves a front porch of 17.
  return static_cast<std::uint32_t>(std::min(std::max<std::uint64_t>(lines, 15) - 14, kMaxVFrontPorch));
}

}  // namespace

Timing mode_timing(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_millihertz) {
  Timing t{width, kHFrontPorch, kHSync, kHBackPorch, height, 0, kVSync, kVBackPorch, 0};
  t.v_front_porch = vertical_front_porch(height, refresh_millihertz);
  const std::uint64_t total = (std::uint64_t{width} + t.h_blanking()) * (std::uint64_t{height} + t.v_blanking());
  // The clock is in units of 10 kHz, rounded to nearest: 2000 * 1111 pixels at 60000 mHz give
  // 13332.
  const std::uint64_t clock = (total * refresh_millihertz + 5'000'000) / 10'000'000;
  t.pixel_clock = static_cast<std::uint32_t>(std::min<std::uint64_t>(clock, UINT32_MAX));
  return t;
}

bool fits_detailed_descriptor(const Timing& t) {
  // The limits are the descriptor's field widths: 16 bits for the clock, 12 for active and
  // blanking, 10 and 6 for the porches and syncs.
  return t.pixel_clock >= 1 && t.pixel_clock <= 65535 && t.h_active <= 4095 && t.v_active <= 4095 &&
         t.h_blanking() <= 4095 && t.v_blanking() <= 4095 && t.h_front_porch <= 1023 && t.h_sync <= 1023 &&
         t.v_front_porch <= 63 && t.v_sync <= 63;
}

}  // namespace lumaro::idd
