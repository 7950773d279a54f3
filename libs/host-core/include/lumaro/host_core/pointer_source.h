// The pointer as the session core hands it to the device: PointerShape (the image, red-first
// with straight alpha), PointerSample (one reading of position, visibility and shape) and
// PointerSource, the table through which a session's pointer thread pulls samples (the real
// cursor or the test pointer).
//
// A PointerShape is immutable once built and shared between threads by std::shared_ptr. Its two
// constructors from captured BGRA images (pointer_shape.cpp) refuse a byte count other than
// width x height x 4 and clamp the hot spot into the image. A PointerSource belongs to the
// pointer thread; `next_sample` may sleep up to its time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/host_core/clock.h"

namespace lumaro::host_core {

struct PointerShape {
  std::vector<std::uint8_t> pixels;  // width x height x 4 bytes: red, green, blue, alpha; rows from the top
  std::uint32_t width = 0;           // at least 1
  std::uint32_t height = 0;          // at least 1
  std::uint32_t hot_x = 0;           // below width
  std::uint32_t hot_y = 0;           // below height
  bool operator==(const PointerShape&) const = default;

  // A colour pointer (alpha-blend composition): blue and red swap places, nothing else changes.
  static std::expected<PointerShape, base::TextError> from_bgra(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t hot_x, std::uint32_t hot_y,
                                                                std::span<const std::uint8_t> bgra);
  // A monochrome or masked-colour pointer (XOR composition; alpha is the mask). The device cannot
  // XOR: XORed pixels become opaque black with a one-pixel white outline, unchanged-screen pixels
  // transparent, replacing pixels opaque.
  static std::expected<PointerShape, base::TextError> from_xor_bgra(std::uint32_t width, std::uint32_t height,
                                                                    std::uint32_t hot_x, std::uint32_t hot_y,
                                                                    std::span<const std::uint8_t> bgra);
};

using SharedPointerShape = std::shared_ptr<const PointerShape>;

struct PointerSample {
  std::uint64_t time_us = 0;  // on the session's media clock
  std::int32_t x = 0;         // hot-spot position in picture pixels; may lie outside the picture
  std::int32_t y = 0;
  SharedPointerShape shape;   // absent when no shape is known
  bool visible = false;
};

// The picture whose pixels the positions refer to.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  virtual PictureSize size() const = 0;
  // A new sample within `timeout`, or nothing when nothing new came in that time.
  virtual std::optional<PointerSample> next_sample(Duration timeout) = 0;
};

}  // namespace lumaro::host_core
