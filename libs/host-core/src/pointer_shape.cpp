/*
 * Converts captured BGRA pointer images to RGBA shapes, shrinks large ones and hands the current
 * one between threads. Both constructors check the byte count first and then fill a zeroed shape,
 * from_xor_bgra in two passes because XOR with the screen cannot be expressed in alpha.
 * halve_pointer_shape scales the picture size along with the shape so their proportion is kept.
 * PointerShapeSlot shares one reference under a mutex.
 */
#include "lumaro/host_core/pointer_shape.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace lumaro::host_core {

namespace {

__extension__ using Wide = unsigned __int128;  // width x height x 4 of two u32 sides needs 66 bits

// Widening the first factor makes the whole product 128 bits wide. In 32 bits 65536 x 65536 x 4
// would wrap to 0, and an empty buffer would then pass check_bytes.
Wide byte_count(std::uint32_t width, std::uint32_t height) { return Wide{width} * height * 4; }

// The common start of both constructors: the byte count must be exact and the sides not 0.
std::expected<void, base::TextError> check_bytes(std::uint32_t width, std::uint32_t height,
                                                 std::span<const std::uint8_t> bgra) {
  const Wide needed = byte_count(width, height);
  if (width == 0 || height == 0 || needed != bgra.size()) {
    return std::unexpected(
        base::TextError{fmt::format("a {} x {} pointer needs {} bytes, not {}", width, height, needed, bgra.size())});
  }
  return {};
}

// Both sides must be at least 1, as check_bytes ensures, or width - 1 would wrap and the clamp
// would do nothing. A hot spot outside the image moves to the nearest edge. resize zeroes the
// pixels, so they start transparent; from_xor_bgra relies on that.
PointerShape empty_shape(std::uint32_t width, std::uint32_t height, std::uint32_t hot_x, std::uint32_t hot_y,
                         std::size_t bytes) {
  PointerShape shape;
  shape.pixels.resize(bytes);
  shape.width = width;
  shape.height = height;
  shape.hot_x = std::min(hot_x, width - 1);
  shape.hot_y = std::min(hot_y, height - 1);
  return shape;
}

// Rounds down but not below 1: 5 gives 2, and 1 stays 1. A long thin shape can thus be halved
// until its long side fits.
std::uint32_t halve_side(std::uint32_t side) { return side < 2 ? 1 : side / 2; }

// One halving step of a well-formed shape.
PointerShape halve_once(const PointerShape& src) {
  const std::uint32_t w = src.width;
  const std::uint32_t h = src.height;
  const std::uint32_t nw = halve_side(w);
  const std::uint32_t nh = halve_side(h);
  PointerShape out;
  out.width = nw;
  out.height = nh;
  out.hot_x = std::min(src.hot_x / 2, nw - 1);
  out.hot_y = std::min(src.hot_y / 2, nh - 1);
  out.pixels.resize(std::size_t{nw} * nh * 4);

  const std::uint8_t* in = src.pixels.data();
  // The index is widened before multiplying so that large images do not overflow 32 bits.
  auto at = [&](std::uint32_t x, std::uint32_t y) { return in + (std::size_t{y} * w + x) * 4; };
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < nh; ++y) {
    const std::uint32_t y0 = std::min(2 * y, h - 1);
    // The clamp matters for a side of 1, where the second row would lie outside and the same row
    // is read twice instead. On an odd side the last row is left out: of 5 rows, 2 output rows
    // read rows 0 to 3.
    const std::uint32_t y1 = std::min(2 * y + 1, h - 1);
    for (std::uint32_t x = 0; x < nw; ++x) {
      const std::uint32_t x0 = std::min(2 * x, w - 1);
      const std::uint32_t x1 = std::min(2 * x + 1, w - 1);
      const std::uint8_t* quad[4] = {at(x0, y0), at(x1, y0), at(x0, y1), at(x1, y1)};
      std::uint32_t alpha_sum = 0;
      std::uint32_t channel[3] = {0, 0, 0};
      for (const std::uint8_t* p : quad) {
        alpha_sum += p[3];
        // Colours are weighted by alpha so that hidden colours of transparent pixels do not darken
        // the edges. One opaque pixel with red 200 and three transparent ones give 200 x 255 / 255
        // = 200, with alpha (255 + 2) / 4 = 64.
        for (int c = 0; c < 3; ++c) channel[c] += std::uint32_t{p[c]} * p[3];
      }
      for (int c = 0; c < 3; ++c) {
        // Four transparent pixels have no weight to divide by and give black with alpha 0.
        dst[c] = static_cast<std::uint8_t>(alpha_sum == 0 ? 0 : channel[c] / alpha_sum);
      }
      dst[3] = static_cast<std::uint8_t>((alpha_sum + 2) / 4);
      dst += 4;
    }
  }
  return out;
}

}  // namespace

std::expected<PointerShape, base::TextError> PointerShape::from_bgra(std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t hot_x, std::uint32_t hot_y,
                                                                     std::span<const std::uint8_t> bgra) {
  if (auto ok = check_bytes(width, height, bgra); !ok) return std::unexpected(ok.error());
  PointerShape shape = empty_shape(width, height, hot_x, hot_y, bgra.size());
  // Swaps blue and red and keeps alpha. check_bytes made the length a multiple of 4, so i + 3
  // stays inside.
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    shape.pixels[i] = bgra[i + 2];
    shape.pixels[i + 1] = bgra[i + 1];
    shape.pixels[i + 2] = bgra[i];
    shape.pixels[i + 3] = bgra[i + 3];
  }
  return shape;
}

std::expected<PointerShape, base::TextError> PointerShape::from_xor_bgra(std::uint32_t width, std::uint32_t height,
                                                                         std::uint32_t hot_x, std::uint32_t hot_y,
                                                                         std::span<const std::uint8_t> bgra) {
  if (auto ok = check_bytes(width, height, bgra); !ok) return std::unexpected(ok.error());
  PointerShape shape = empty_shape(width, height, hot_x, hot_y, bgra.size());
  std::uint8_t* out = shape.pixels.data();

  // First pass: mask 0 replaces the screen (opaque colour); mask set with colour 0 leaves the
  // screen as it is (transparent); mask set with any colour XORs the screen (black, marked).
  std::vector<std::uint8_t> marked(bgra.size() / 4, 0);
  for (std::size_t p = 0; p < marked.size(); ++p) {
    const std::uint8_t b = bgra[p * 4];
    const std::uint8_t g = bgra[p * 4 + 1];
    const std::uint8_t r = bgra[p * 4 + 2];
    const std::uint8_t a = bgra[p * 4 + 3];
    std::uint8_t* o = out + p * 4;
    if (a == 0) {
      o[0] = r;
      o[1] = g;
      o[2] = b;
      o[3] = 255;
    } else if ((b | g | r) != 0) {
      o[3] = 255;  // black
      marked[p] = 1;
    }  // else stays (0, 0, 0, 0)
  }

  // Second pass: a transparent pixel next to a marked one (3 x 3, clipped) becomes the white
  // outline. Only first-pass marks count, so the outline stays one pixel wide.
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t top = y == 0 ? 0 : y - 1;
    const std::uint32_t bottom = std::min(y + 1, height - 1);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t p = std::size_t{y} * width + x;
      std::uint8_t* o = out + p * 4;
      // Testing all four bytes leaves opaque black alone: its colour is 0 but its alpha is 255.
      if ((o[0] | o[1] | o[2] | o[3]) != 0) continue;
      const std::uint32_t left = x == 0 ? 0 : x - 1;
      const std::uint32_t right = std::min(x + 1, width - 1);
      bool near_mark = false;
      for (std::uint32_t ny = top; ny <= bottom && !near_mark; ++ny) {
        for (std::uint32_t nx = left; nx <= right; ++nx) {
          if (marked[std::size_t{ny} * width + nx] != 0) {
            near_mark = true;
            break;
          }
        }
      }
      if (near_mark) std::fill(o, o + 4, std::uint8_t{255});
    }
  }
  return shape;
}

// Tells whether a shape may be halved or sent: sides not 0, hot spot inside, pixel buffer of the
// exact size.
bool pointer_shape_is_valid(const PointerShape& shape) {
  return shape.width >= 1 && shape.height >= 1 && shape.hot_x < shape.width && shape.hot_y < shape.height &&
         byte_count(shape.width, shape.height) == shape.pixels.size();
}

HalvedPointerShape halve_pointer_shape(const SharedPointerShape& shape, PictureSize picture) {
  // A missing or malformed shape gives a null shape with the picture size unchanged, which callers
  // must test for.
  if (!shape || !pointer_shape_is_valid(*shape)) return {nullptr, picture};
  // A shape that fits is returned as the same shared object, without a copy.
  if (shape->width <= MAX_DEVICE_POINTER_SIDE && shape->height <= MAX_DEVICE_POINTER_SIDE) return {shape, picture};
  // Both sides are halved even if one is over the limit, which keeps the aspect ratio. Two steps
  // turn a 1920 x 1080 picture into 480 x 270.
  PointerShape current = halve_once(*shape);
  picture = {halve_side(picture.width), halve_side(picture.height)};
  while (current.width > MAX_DEVICE_POINTER_SIDE || current.height > MAX_DEVICE_POINTER_SIDE) {
    current = halve_once(current);
    picture = {halve_side(picture.width), halve_side(picture.height)};
  }
  return {std::make_shared<const PointerShape>(std::move(current)), picture};
}

void PointerShapeSlot::put(SharedPointerShape shape) {
  {
    std::lock_guard lock(mutex_);
    shape_.swap(shape);
  }
  // `shape` now holds the old reference and is released here, outside the lock.
}

// The returned reference keeps the shape alive even if put replaces it right after.
SharedPointerShape PointerShapeSlot::current() const {
  std::lock_guard lock(mutex_);
  return shape_;
}

}  // namespace lumaro::host_core
