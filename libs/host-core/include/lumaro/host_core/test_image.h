// TestImage: the test pattern's picture, drawn on the CPU into a BGRA buffer (4 bytes a pixel:
// blue, green, red, alpha; rows from the top; stride = width x 4): eight colour bars, a white
// bar moving right, an orange bar moving down and the frame number in large green digits, so
// that a stuck, late or skipped frame shows at once. It can blend a PointerShape into itself.
//
// A frame repaints only the parts that can differ from the picture held (the moving bars at their
// old and new places, the number, the shapes blended since the last frame) and notes them as
// changed, so that an upload copies only those.
//
// A plain value used by one thread; the buffer is allocated once. `test_pattern_size` picks the
// picture size for a device's panel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumaro/host_core/pointer_source.h"

namespace lumaro::host_core {

// Colours as 0xAARRGGBB (stored little-endian: blue, green, red, alpha).
namespace test_colors {
inline constexpr std::uint32_t background = 0xFF202020;
inline constexpr std::uint32_t white = 0xFFFFFFFF;
inline constexpr std::uint32_t yellow = 0xFFFFFF00;
inline constexpr std::uint32_t cyan = 0xFF00FFFF;
inline constexpr std::uint32_t green = 0xFF00FF00;
inline constexpr std::uint32_t magenta = 0xFFFF00FF;
inline constexpr std::uint32_t red = 0xFFFF0000;
inline constexpr std::uint32_t blue = 0xFF0000FF;
inline constexpr std::uint32_t black = 0xFF000000;
inline constexpr std::uint32_t orange = 0xFFFF8C00;
}  // namespace test_colors

class TestImage {
 public:
  // Columns [left, right) of rows [top, bottom).
  struct Area {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    bool operator==(const Area&) const = default;
  };

  // A width or height of 0 counts as 1. Frame 0 is drawn.
  TestImage(std::uint32_t width, std::uint32_t height);

  // Draws frame `frame` and remembers its number.
  void render(std::uint64_t frame);
  // Draws the next frame.
  std::span<const std::uint8_t> advance();
  // Blends `shape` with its hot spot at (x, y); pixels outside the image or fully transparent
  // are skipped. A shape whose byte count does not match its size draws nothing.
  void draw_shape(const PointerShape& shape, std::int32_t x, std::int32_t y);

  std::span<const std::uint8_t> pixels() const { return pixels_; }
  // The areas painted since the last call (the whole picture at first), and forgets them. Past
  // MAX_CHANGES areas they are given as the whole picture.
  std::vector<Area> take_changes();
  static constexpr std::size_t MAX_CHANGES = 64;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t stride() const { return static_cast<std::size_t>(width_) * 4; }
  std::uint64_t frame() const { return frame_; }
  // The pixel at (x, y) as 0xAARRGGBB.
  std::uint32_t pixel_at(std::uint32_t x, std::uint32_t y) const;

  std::uint32_t band() const { return band_; }
  std::uint32_t vbar_width() const { return vbar_width_; }
  std::uint32_t vbar_step() const { return vbar_step_; }
  std::uint32_t hbar_height() const { return hbar_height_; }
  std::uint32_t hbar_step() const { return hbar_step_; }
  std::uint32_t digit_scale() const { return digit_scale_; }
  std::uint32_t text_x() const { return text_x_; }
  std::uint32_t text_y() const { return text_y_; }

 private:
  // Fills columns [x0, x1) of rows [y0, y1), clipped to `clip`.
  void fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, std::uint32_t color,
            const Area& clip);
  // Draws frame n inside `clip`.
  void paint(std::uint64_t n, const Area& clip);
  Area whole() const { return {0, 0, width_, height_}; }
  // Where frame n's moving bars lie, and the number's box.
  Area vbar_area(std::uint64_t n) const;
  Area hbar_area(std::uint64_t n) const;
  Area text_area() const;
  void note_change(const Area& area);

  std::vector<std::uint8_t> pixels_;
  std::vector<Area> changes_;
  std::vector<Area> blended_;  // shapes drawn since the last frame
  std::uint32_t band_;
  std::uint32_t vbar_width_;
  std::uint32_t vbar_step_;
  std::uint32_t hbar_height_;
  std::uint32_t hbar_step_;
  std::uint32_t digit_scale_;
  std::uint32_t text_x_;
  std::uint32_t text_y_;
  std::uint64_t frame_ = 0;
  std::uint32_t width_;
  std::uint32_t height_;
};

struct PatternSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const PatternSize&) const = default;
};

// The test picture for a panel of width x height: even sides of at least 2 that fit
// 1920 x 1080 in landscape (or square) and 1080 x 1920 in portrait, keeping the aspect ratio.
PatternSize test_pattern_size(std::uint16_t width, std::uint16_t height);

}  // namespace lumaro::host_core
