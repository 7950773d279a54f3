/*
 * Draws a numbered test picture into a BGRA buffer: colour bars on top, a vertical and a
 * horizontal bar that move with the frame number, and the number itself in the middle. The
 * constructor paints everything once; after that advance repaints only the areas that can differ,
 * and draw_shape blends a pointer on top until the next render wipes it. Painted and blended areas
 * are collected in a change list that take_changes hands out. Repainting in parts works because
 * paint depends only on the frame number and its clip.
 */
#include "lumaro/host_core/test_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace lumaro::host_core {

namespace {

// 5 x 7 cells per digit; bit 4 is the leftmost column.
constexpr std::array<std::array<std::uint8_t, 7>, 10> FONT = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
}};

// paint splits the width by a literal 8, so the number of entries here must stay 8.
constexpr std::array<std::uint32_t, 8> BARS = {
    test_colors::white, test_colors::yellow, test_colors::cyan, test_colors::green,
    test_colors::magenta, test_colors::red, test_colors::blue, test_colors::black,
};

constexpr std::uint32_t DIGITS = 8;
// Ten to the power of DIGITS, so the two change together; frame 100000000 shows as 00000000.
constexpr std::uint64_t NUMBER_MODULUS = 100000000;

}  // namespace

// Sizes follow from the picture, with lower limits that keep tiny ones drawable. For 1920x1080 the
// band is 135 high, the vertical bar is 48 wide with steps of 16, the horizontal bar is 27 high
// with steps of 9, and the digit scale is min(30, 38) = 30.
TestImage::TestImage(std::uint32_t width, std::uint32_t height)
    : width_(width == 0 ? 1 : width), height_(height == 0 ? 1 : height) {
  const std::uint64_t w = width_;
  const std::uint64_t h = height_;
  band_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(h / 8, 1));
  vbar_width_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(w / 40, 2), w));
  vbar_step_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(w / 120, 2));
  hbar_height_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(h / 40, 2), h));
  hbar_step_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(h / 120, 2));
  // Eight digits of 5 cells with 1-cell gaps are 47 cells wide and 7 high. The two quotients hold
  // the text to three quarters of the width and a quarter of the height. At scale 30 it is 1410
  // pixels wide and starts at x = 255.
  const std::uint64_t s = std::max<std::uint64_t>(std::min(w * 3 / 188, h / 28), 1);
  digit_scale_ = static_cast<std::uint32_t>(s);
  text_x_ = static_cast<std::uint32_t>(w < 47 * s ? 0 : (w - 47 * s) / 2);
  text_y_ = static_cast<std::uint32_t>(h < 7 * s ? 0 : (h - 7 * s) / 2);
  pixels_.assign(static_cast<std::size_t>(w) * h * 4, 0);
  paint(0, whole());
  note_change(whole());
}

// Coordinates are half-open, so x1 and y1 are not painted. The rectangle is cut to clip, which has
// to lie within the picture because nothing else bounds the writes.
void TestImage::fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, std::uint32_t color,
                     const Area& clip) {
  x0 = std::max<std::uint64_t>(x0, clip.left);
  y0 = std::max<std::uint64_t>(y0, clip.top);
  x1 = std::min<std::uint64_t>(x1, clip.right);
  y1 = std::min<std::uint64_t>(y1, clip.bottom);
  // An empty rectangle must leave before the buffer is indexed, since its start may lie at the
  // very edge of the picture.
  if (x0 >= x1 || y0 >= y1) return;
  // Lowest byte first, so a colour written as 0xAARRGGBB lands as blue, green, red, alpha in
  // memory.
  const std::array<std::uint8_t, 4> bgra = {
      static_cast<std::uint8_t>(color), static_cast<std::uint8_t>(color >> 8),
      static_cast<std::uint8_t>(color >> 16), static_cast<std::uint8_t>(color >> 24)};
  const std::size_t row_bytes = static_cast<std::size_t>(x1 - x0) * 4;
  std::uint8_t* first = &pixels_[(static_cast<std::size_t>(y0) * width_ + x0) * 4];
  // The first row is built pixel by pixel, and the others are copied from it.
  for (std::size_t i = 0; i < row_bytes; i += 4) std::memcpy(first + i, bgra.data(), 4);
  for (std::uint64_t y = y0 + 1; y < y1; ++y) {
    std::memcpy(&pixels_[(static_cast<std::size_t>(y) * width_ + x0) * 4], first, row_bytes);
  }
}

// The bar jumps back to the left edge after its last full position. At 1920 wide there are (1920 -
// 48) / 16 + 1 = 118 positions, so frame 118 is at x = 0 again.
TestImage::Area TestImage::vbar_area(std::uint64_t n) const {
  // With the band covering the full height, as in a picture 1 pixel high, there is no room for the
  // bar and the empty area is skipped.
  if (band_ >= height_) return {};
  const std::uint64_t positions = (width_ - vbar_width_) / vbar_step_ + 1;
  const std::uint64_t x = vbar_step_ * (n % positions);
  return {static_cast<std::uint32_t>(x), band_,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(x + vbar_width_, width_)), height_};
}

TestImage::Area TestImage::hbar_area(std::uint64_t n) const {
  const std::uint64_t h = height_;
  // The comparison keeps the unsigned subtraction from wrapping in very low pictures; with no room
  // the bar has one position. At 1080 high the room is 918, which gives 918 / 9 + 1 = 103
  // positions.
  const std::uint64_t room = h > std::uint64_t{band_} + hbar_height_ ? h - band_ - hbar_height_ : 0;
  const std::uint64_t positions = room / hbar_step_ + 1;
  const std::uint64_t y = band_ + hbar_step_ * (n % positions);
  return {0, static_cast<std::uint32_t>(std::min(y, h)), width_,
          static_cast<std::uint32_t>(std::min(y + hbar_height_, h))};
}

// The text with a margin of one cell on each side, hence 48 and 8 cells from the text's origin and
// not 47 and 7. It is cut to the picture when the margin does not fit.
TestImage::Area TestImage::text_area() const {
  const std::uint64_t s = digit_scale_;
  const std::uint64_t tx = text_x_;
  const std::uint64_t ty = text_y_;
  return {static_cast<std::uint32_t>(tx > s ? tx - s : 0), static_cast<std::uint32_t>(ty > s ? ty - s : 0),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(tx + 48 * s, width_)),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(ty + 8 * s, height_))};
}

// Draws the layers from back to front, so the order of the fills decides what covers what: the
// horizontal bar crosses over the vertical one, and the black text box hides both. Each fill gets
// the same clip, which makes a partial repaint match a full one.
void TestImage::paint(std::uint64_t n, const Area& clip) {
  const std::uint64_t w = width_;
  fill(0, 0, w, height_, test_colors::background, clip);
  for (std::uint64_t k = 0; k < BARS.size(); ++k) fill(k * w / 8, 0, (k + 1) * w / 8, band_, BARS[k], clip);
  const Area v = vbar_area(n);
  fill(v.left, v.top, v.right, v.bottom, test_colors::white, clip);
  const Area o = hbar_area(n);
  fill(o.left, o.top, o.right, o.bottom, test_colors::orange, clip);
  const Area t = text_area();
  fill(t.left, t.top, t.right, t.bottom, test_colors::black, clip);

  const std::uint64_t s = digit_scale_;
  std::uint64_t number = n % NUMBER_MODULUS;
  std::array<std::uint8_t, DIGITS> digits{};
  // Filled from the last digit backwards, which leaves leading zeros: 42 shows as 00000042.
  for (std::uint32_t i = DIGITS; i-- > 0;) {
    digits[i] = static_cast<std::uint8_t>(number % 10);
    number /= 10;
  }
  for (std::uint64_t i = 0; i < DIGITS; ++i) {
    const auto& glyph = FONT[digits[i]];
    for (std::uint64_t r = 0; r < glyph.size(); ++r) {
      for (std::uint64_t c = 0; c < 5; ++c) {
        if (((glyph[r] >> (4 - c)) & 1u) == 0) continue;
        const std::uint64_t x = std::uint64_t{text_x_} + s * (6 * i + c);
        const std::uint64_t y = std::uint64_t{text_y_} + s * r;
        fill(x, y, x + s, y + s, test_colors::green, clip);
      }
    }
  }
}

// Changes the picture from frame_ to n by repainting where the bars were, where they are now, the
// number, and whatever draw_shape touched.
void TestImage::render(std::uint64_t n) {
  // Outside the moving bars, the number and the blended shapes every frame is the same.
  const std::array<Area, 5> moving = {vbar_area(frame_), vbar_area(n), hbar_area(frame_), hbar_area(n), text_area()};
  // Must follow the building of moving, which needs the old frame number to find the bars' former
  // places.
  frame_ = n;
  const auto repaint = [&](const Area& a) {
    if (a.left >= a.right || a.top >= a.bottom) return;
    paint(n, a);
    note_change(a);
  };
  for (const Area& a : moving) repaint(a);
  // Painting over the blended areas removes the shapes, so a pointer has to be drawn again after
  // each render.
  for (const Area& a : blended_) repaint(a);
  blended_.clear();
}

// Keeps the list bounded: once it holds MAX_CHANGES areas, the next one collapses it to the whole
// picture, and nothing is added after that until take_changes empties it.
void TestImage::note_change(const Area& area) {
  if (changes_.size() == 1 && changes_.front() == whole()) return;
  if (changes_.size() >= MAX_CHANGES) {
    changes_.assign(1, whole());
    return;
  }
  changes_.push_back(area);
}

std::vector<TestImage::Area> TestImage::take_changes() { return std::exchange(changes_, {}); }

// The span views the image's own buffer, so the next advance or draw_shape changes what it shows.
std::span<const std::uint8_t> TestImage::advance() {
  render(frame_ + 1);
  return pixels_;
}

// Places the shape so that its hot spot falls on x, y and blends it in, cut at the picture's
// edges. A shape whose pixel data does not match its size is ignored, as reading it could run past
// the end.
void TestImage::draw_shape(const PointerShape& shape, std::int32_t x, std::int32_t y) {
  if (shape.pixels.size() != static_cast<std::size_t>(shape.width) * shape.height * 4) return;
  // Computed in 64 bits, since a position near the 32-bit limits could overflow once the hot spot
  // or the size is applied.
  const std::int64_t left = static_cast<std::int64_t>(x) - shape.hot_x;
  const std::int64_t top = static_cast<std::int64_t>(y) - shape.hot_y;
  const auto clamp_to = [](std::int64_t v, std::uint32_t most) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, most));
  };
  const Area area{clamp_to(left, width_), clamp_to(top, height_), clamp_to(left + shape.width, width_),
                  clamp_to(top + shape.height, height_)};
  if (area.left < area.right && area.top < area.bottom) {
    // Remembered so that the next render can restore what lies underneath; a shape fully outside
    // adds nothing.
    blended_.push_back(area);
    note_change(area);
  }
  for (std::uint32_t sy = 0; sy < shape.height; ++sy) {
    const std::int64_t iy = top + sy;
    if (iy < 0 || iy >= height_) continue;
    for (std::uint32_t sx = 0; sx < shape.width; ++sx) {
      const std::int64_t ix = left + sx;
      if (ix < 0 || ix >= width_) continue;
      const std::uint8_t* src = &shape.pixels[(static_cast<std::size_t>(sy) * shape.width + sx) * 4];
      const unsigned a = src[3];
      if (a == 0) continue;
      std::uint8_t* dst = &pixels_[(static_cast<std::size_t>(iy) * width_ + static_cast<std::size_t>(ix)) * 4];
      // Straight alpha with integer rounding down: 200 over 100 at alpha 128 gives (25600 + 12700)
      // / 255 = 150.
      const auto mix = [a](unsigned over, unsigned under) {
        return static_cast<std::uint8_t>((over * a + under * (255 - a)) / 255);
      };
      // The shape is stored as RGBA and the picture as BGRA, which is why the source indexes 2 and
      // 0 are crossed.
      dst[0] = mix(src[2], dst[0]);  // blue
      dst[1] = mix(src[1], dst[1]);  // green
      dst[2] = mix(src[0], dst[2]);  // red
      // An opaque picture stays opaque, because 255 underneath gives 255 for any a.
      dst[3] = static_cast<std::uint8_t>((a * 255 + dst[3] * (255 - a)) / 255);
    }
  }
}

// Reads back the value fill was given, in the same byte order. The caller must keep x and y inside
// the picture.
std::uint32_t TestImage::pixel_at(std::uint32_t x, std::uint32_t y) const {
  const std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Fits the size into 1920x1080, or into 1080x1920 when it is taller than wide, without enlarging
// beyond the minimum of 2 per side. For 1440x3200 the height is the tighter side, so the result is
// 864x1920.
PatternSize test_pattern_size(std::uint16_t width, std::uint16_t height) {
  std::uint64_t w = width < 2 ? 1 : width;
  std::uint64_t h = height;
  if (h < 2 && w >= h) h = 1;
  if (w >= h) {
    if (w > 1920 || h > 1080) {
      if (w * 1080 < h * 1920) {
        w = w * 1080 / h;
        h = 1080;
      } else {
        h = h * 1920 / w;
        w = 1920;
      }
    }
  } else if (w > 1080 || h > 1920) {
    if (w * 1920 < h * 1080) {
      w = w * 1920 / h;
      h = 1920;
    } else {
      h = h * 1080 / w;
      w = 1080;
    }
  }
  const auto side = [](std::uint64_t v) -> std::uint16_t {
    v &= ~std::uint64_t{1};
    if (v < 4) return 2;
    if (v > 0xFFFF) return 65534;
    return static_cast<std::uint16_t>(v);
  };
  return {side(w), side(h)};
}

}  // namespace lumaro::host_core
