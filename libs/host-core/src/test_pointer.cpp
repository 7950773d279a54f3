/*
 * Simulates a moving mouse pointer for testing: an arrow that circles the middle of the picture
 * and regularly leaves it. The shape is built once and shared by the samples, while the position
 * is a pure function of the media time. next_sample paces the samples by the clock and keeps the
 * due time of the next one between calls.
 */
#include "lumaro/host_core/test_pointer.h"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>

namespace lumaro::host_core {

namespace {

constexpr std::uint32_t ARROW_WIDTH = 12;
constexpr std::uint32_t ARROW_HEIGHT = 19;

// B opaque black, W opaque white, . transparent.
constexpr std::array<std::string_view, ARROW_HEIGHT> ARROW = {
    "B...........", "BB..........", "BWB.........", "BWWB........", "BWWWB.......",
    "BWWWWB......", "BWWWWWB.....", "BWWWWWWB....", "BWWWWWWWB...", "BWWWWWWWWB..",
    "BWWWWWWWWWB.", "BWWWWWWBBBBB", "BWWWBWWB....", "BWWBBWWB....", "BWB..BWWB...",
    "BB...BWWB...", "B.....BWWB..", "......BWWB..", ".......BB...",
};

// One cycle is two full turns of 1.8 s each, followed by 0.4 s outside the picture.
constexpr std::uint64_t CYCLE_US = 4000000;
constexpr std::uint64_t CIRCLING_US = 3600000;
constexpr std::uint64_t TURN_US = 1800000;

// Rounds half away from zero into the i32 range; NaN gives 0.
std::int64_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are compared as doubles before the cast, since converting an out-of-range double to
  // an integer is undefined.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(r);
}

std::int32_t clamp_i32(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

}  // namespace

// The arrow grows in whole steps with the height: 1080 gives s = 2 and a 24x38 shape, and anything
// below 1080 keeps 12x19.
PointerShape test_pointer_shape(std::uint32_t /*width*/, std::uint32_t height) {
  const std::uint32_t s = std::max<std::uint32_t>(height / 540, 1);
  PointerShape shape;
  shape.width = ARROW_WIDTH * s;
  shape.height = ARROW_HEIGHT * s;
  shape.pixels.assign(static_cast<std::size_t>(shape.width) * shape.height * 4, 0);
  for (std::uint32_t y = 0; y < shape.height; ++y) {
    for (std::uint32_t x = 0; x < shape.width; ++x) {
      // Dividing by s repeats each cell of the drawing as an s by s block.
      const char c = ARROW[y / s][x / s];
      if (c == '.') continue;
      std::uint8_t* p = &shape.pixels[(static_cast<std::size_t>(y) * shape.width + x) * 4];
      const std::uint8_t v = c == 'W' ? 255 : 0;
      p[0] = v;
      p[1] = v;
      p[2] = v;
      p[3] = 255;
    }
  }
  return shape;
}

// The radius is three tenths of the shorter side. At 1920x1080 it is 324, so time 0 gives (1284,
// 540) and a quarter turn later, at 450000, it is (960, 864).
PicturePoint test_pointer_position(std::uint64_t t_us, std::uint32_t width, std::uint32_t height) {
  // The cap is 16 below the largest 32-bit value, so that w + 16 in the off-picture phase still
  // fits.
  const std::int64_t w = width >= 0x80000000u ? 2147483631 : static_cast<std::int64_t>(width);
  const std::int64_t h = std::min<std::int64_t>(height, 2147483647);
  const std::uint64_t phase = t_us % CYCLE_US;
  if (phase >= CIRCLING_US) return {clamp_i32(w + 16), clamp_i32(h / 2)};
  const double angle = static_cast<double>(phase % TURN_US) * 2.0 * std::numbers::pi / static_cast<double>(TURN_US);
  const std::int64_t r = (std::min(w, h) * 3) / 10;
  const double radius = static_cast<double>(r);
  return {clamp_i32(w / 2 + round_to_i32(std::cos(angle) * radius)),
          clamp_i32(h / 2 + round_to_i32(std::sin(angle) * radius))};
}

TestPointer::TestPointer(std::uint32_t width, std::uint32_t height, Instant media_origin, MonotonicClock& clock)
    : shape_(std::make_shared<const PointerShape>(test_pointer_shape(width, height))),
      width_(width),
      height_(height),
      media_origin_(media_origin),
      clock_(clock) {}

// Waits for the next sample at most until the timeout; a negative timeout counts as zero. The
// first call is due at once.
std::optional<PointerSample> TestPointer::next_sample(Duration timeout) {
  const Instant now = clock_.now();
  if (!next_due_) next_due_ = now;
  const Instant give_up = saturating_add(now, std::max(timeout, Duration::zero()));
  // Too early: the whole timeout is slept through and next_due_ stays, so a later call picks up
  // the same sample.
  if (*next_due_ > give_up) {
    clock_.sleep_until(give_up);
    return std::nullopt;
  }
  clock_.sleep_until(*next_due_);
  const Instant sampled = clock_.now();
  // Counting from the due time and not from the wake-up keeps small delays from adding up. If the
  // caller has fallen more than one spacing behind, the schedule restarts from now, so missed
  // samples are dropped and do not arrive in a burst.
  next_due_ = saturating_add(*next_due_, SAMPLE_SPACING);
  if (*next_due_ < sampled) next_due_ = saturating_add(sampled, SAMPLE_SPACING);

  PointerSample sample;
  // Uses the time actually reached, so a late sample still shows where the pointer is at that
  // moment.
  sample.time_us = whole_micros(elapsed_between(media_origin_, sampled));
  const PicturePoint at = test_pointer_position(sample.time_us, width_, height_);
  sample.x = at.x;
  sample.y = at.y;
  sample.shape = shape_;
  sample.visible = true;
  return sample;
}

}  // namespace lumaro::host_core
