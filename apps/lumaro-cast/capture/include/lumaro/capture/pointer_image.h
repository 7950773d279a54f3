// convert_pointer_shape: the three pointer-shape formats of desktop duplication (monochrome AND/XOR
// masks, colour with straight alpha, masked colour) as one straight BGRA image with the rule by
// which it is combined with the screen. The compositor and the shapes sent to the device both
// start from it. A pure function; every size and count is checked before a byte is read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "lumaro/base/error.h"

namespace lumaro::capture {

enum class Composition : std::uint32_t {
  AlphaBlend = 0,  // alpha is straight opacity
  Xor = 1,         // alpha is a mask: 255 keeps the screen pixel, 0 clears it; the colour is then XORed in
};

// The duplication's shape type.
enum class PointerShapeKind : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

inline constexpr std::uint32_t MAX_POINTER_SIDE = 1024;

struct PointerImage {
  std::vector<std::uint8_t> pixels;  // width x height x 4: blue, green, red, alpha; rows from the top
  std::uint32_t width = 0;           // 1 to 1024
  std::uint32_t height = 0;          // 1 to 1024 (a monochrome shape: half the delivered height)
  Composition composition = Composition::AlphaBlend;
  bool operator==(const PointerImage&) const = default;
};

// The kind of a duplication shape type (1, 2, 4), or none.
std::optional<PointerShapeKind> pointer_shape_kind(std::uint32_t type);

// `height` is the delivered height (both masks of a monochrome shape); `pitch` the bytes from one
// row to the next.
std::expected<PointerImage, base::TextError> convert_pointer_shape(PointerShapeKind kind, std::uint32_t width,
                                                                   std::uint32_t height, std::uint32_t pitch,
                                                                   std::span<const std::uint8_t> bytes);

}  // namespace lumaro::capture
