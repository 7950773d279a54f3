// The test pointer: a generated arrow that circles around the middle of the picture (two turns
// in 3.6 s) and then leaves it for 0.4 s. It is a session's PointerSource when the device draws
// the pointer, and the shape and position the test pattern paints into its image otherwise.
//
// `test_pointer_shape` and `test_pointer_position` are pure. TestPointer belongs to the pointer
// thread; it waits on the MonotonicClock it is given, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>

#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/pointer_source.h"

namespace lumaro::host_core {

struct PicturePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PicturePoint&) const = default;
};

// The arrow, scaled by max(height / 540, 1); hot spot at its tip (0, 0).
PointerShape test_pointer_shape(std::uint32_t width, std::uint32_t height);

// Where the arrow is at media-clock time `t_us` on a picture of width x height.
PicturePoint test_pointer_position(std::uint64_t t_us, std::uint32_t width, std::uint32_t height);

class TestPointer final : public PointerSource {
 public:
  static constexpr Duration SAMPLE_SPACING = std::chrono::milliseconds(2);

  TestPointer(std::uint32_t width, std::uint32_t height, Instant media_origin,
              MonotonicClock& clock = system_clock());

  PictureSize size() const override { return {width_, height_}; }
  // At most one sample every 2 ms, always visible; hiding comes only from the position.
  std::optional<PointerSample> next_sample(Duration timeout) override;

  const SharedPointerShape& shape() const { return shape_; }

 private:
  SharedPointerShape shape_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<Instant> next_due_;
  Instant media_origin_;
  MonotonicClock& clock_;
};

}  // namespace lumaro::host_core
