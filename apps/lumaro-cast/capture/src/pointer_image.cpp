/*
 * Converts a raw pointer shape into four bytes per pixel plus the mode in which it is combined
 * with the screen. Sizes, pitch and buffer length are checked before a byte is read, and the
 * output rows carry no padding, as PointerCompositor::set_shape requires.
 */
#include "lumaro/capture/pointer_image.h"

#include <fmt/format.h>

namespace lumaro::capture {

namespace {

base::TextError error(std::string text) { return base::TextError{std::move(text)}; }

}  // namespace

// Values other than these three, such as 3, give nothing, so the caller must handle an unknown
// type.
std::optional<PointerShapeKind> pointer_shape_kind(std::uint32_t type) {
  switch (type) {
    case 1: return PointerShapeKind::Monochrome;
    case 2: return PointerShapeKind::Color;
    case 4: return PointerShapeKind::MaskedColor;
    default: return std::nullopt;
  }
}

std::expected<PointerImage, base::TextError> convert_pointer_shape(PointerShapeKind kind, std::uint32_t width,
                                                                   std::uint32_t height, std::uint32_t pitch,
                                                                   std::span<const std::uint8_t> bytes) {
  if (width == 0 || height == 0) return std::unexpected(error(fmt::format("empty pointer shape ({} x {})", width, height)));
  const bool mono = kind == PointerShapeKind::Monochrome;
  // A monochrome shape stacks two masks of equal height, AND above XOR: 32 x 64 in the input is a
  // 32 x 32 pointer.
  if (mono && height % 2 != 0) {
    return std::unexpected(
        error(fmt::format("a monochrome pointer has an odd height ({}), not two equal masks", height)));
  }
  // Monochrome rows hold one bit per pixel, rounded up to whole bytes: width 33 needs 5 bytes,
  // against 132 in the other kinds.
  const std::uint64_t row_bytes = mono ? (std::uint64_t{width} + 7) / 8 : std::uint64_t{width} * 4;
  const std::uint32_t image_height = mono ? height / 2 : height;
  // Checked after halving, so the limit applies to the visible pointer; it also bounds the
  // allocation below.
  if (width > MAX_POINTER_SIDE || image_height > MAX_POINTER_SIDE) {
    return std::unexpected(error(fmt::format("pointer shape {} x {} is larger than {} x {}", width, image_height,
                                             MAX_POINTER_SIDE, MAX_POINTER_SIDE)));
  }
  if (pitch < row_bytes) {
    return std::unexpected(error(fmt::format("pointer pitch {} is shorter than a row ({} bytes)", pitch, row_bytes)));
  }
  // The last row needs no padding: a colour shape 2 wide and 3 high with pitch 16 needs 16 * 2 + 8
  // = 40 bytes, not 48.
  const std::uint64_t needed = std::uint64_t{pitch} * (height - 1) + row_bytes;
  if (bytes.size() < needed) {
    return std::unexpected(error(fmt::format("pointer shape needs {} bytes, the buffer has {}", needed, bytes.size())));
  }

  PointerImage image;
  image.width = width;
  image.height = image_height;
  image.pixels.resize(std::size_t{width} * image_height * 4);
  std::uint8_t* out = image.pixels.data();
  switch (kind) {
    case PointerShapeKind::Monochrome:
      image.composition = Composition::Xor;
      for (std::uint32_t y = 0; y < image_height; ++y) {
        const std::uint8_t* and_row = bytes.data() + std::size_t{pitch} * y;
        const std::uint8_t* xor_row = bytes.data() + std::size_t{pitch} * (y + image_height);
        for (std::uint32_t x = 0; x < width; ++x) {
          // The leftmost pixel is the highest bit: x = 10 reads byte 1 with mask 0x20.
          const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
          const std::uint8_t color = (xor_row[x / 8] & bit) ? 255 : 0;
          out[0] = color;
          out[1] = color;
          out[2] = color;
          // Alpha carries the AND mask: 255 keeps the screen pixel for the XOR, 0 lets the colour
          // replace it.
          out[3] = (and_row[x / 8] & bit) ? 255 : 0;
          out += 4;
        }
      }
      break;
    case PointerShapeKind::Color:
      image.composition = Composition::AlphaBlend;
      for (std::uint32_t y = 0; y < image_height; ++y) {
        const std::uint8_t* row = bytes.data() + std::size_t{pitch} * y;
        // Copying row by row drops the pitch padding.
        std::copy(row, row + std::size_t{width} * 4, out);
        out += std::size_t{width} * 4;
      }
      break;
    case PointerShapeKind::MaskedColor:
      image.composition = Composition::Xor;
      for (std::uint32_t y = 0; y < image_height; ++y) {
        const std::uint8_t* row = bytes.data() + std::size_t{pitch} * y;
        for (std::uint32_t x = 0; x < width; ++x) {
          out[0] = row[x * 4];
          out[1] = row[x * 4 + 1];
          out[2] = row[x * 4 + 2];
          // Reduces the mask to 0 or 255, the same meaning as in the monochrome case, so one Xor
          // mode serves both kinds.
          out[3] = row[x * 4 + 3] != 0 ? 255 : 0;
          out += 4;
        }
      }
      break;
  }
  return image;
}

}  // namespace lumaro::capture
