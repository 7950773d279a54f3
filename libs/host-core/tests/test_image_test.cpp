#include "lumaro/host_core/test_image.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/host_core/test_pointer.h"

namespace lumaro::host_core {
namespace {

namespace c = test_colors;

// Reads the eight digits back from the cell centres of the number.
std::string read_number(const TestImage& image) {
  static constexpr std::uint8_t FONT[10][7] = {
      {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
      {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
      {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
      {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
      {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
  };
  const std::uint32_t s = image.digit_scale();
  std::string text;
  for (std::uint32_t i = 0; i < 8; ++i) {
    std::uint8_t rows[7] = {};
    for (std::uint32_t r = 0; r < 7; ++r) {
      for (std::uint32_t col = 0; col < 5; ++col) {
        const std::uint32_t x = image.text_x() + s * (6 * i + col) + s / 2;
        const std::uint32_t y = image.text_y() + s * r + s / 2;
        const std::uint32_t p = image.pixel_at(x, y);
        if (p == c::green) {
          rows[r] = static_cast<std::uint8_t>(rows[r] | (0x10 >> col));
        } else if (p != c::black) {
          return "?";
        }
      }
    }
    char digit = '?';
    for (int d = 0; d < 10; ++d) {
      if (std::equal(std::begin(rows), std::end(rows), std::begin(FONT[d]))) digit = static_cast<char>('0' + d);
    }
    text += digit;
  }
  return text;
}

TEST(TestImage, LayoutAt1080p) {
  const TestImage image(1920, 1080);
  EXPECT_EQ(image.pixels().size(), 1920u * 1080u * 4u);
  EXPECT_EQ(image.stride(), 7680u);
  EXPECT_EQ(image.band(), 135u);
  EXPECT_EQ(image.vbar_width(), 48u);
  EXPECT_EQ(image.vbar_step(), 16u);
  EXPECT_EQ(image.hbar_height(), 27u);
  EXPECT_EQ(image.hbar_step(), 9u);
  EXPECT_EQ(image.digit_scale(), 30u);
  EXPECT_EQ(image.text_x(), 255u);
  EXPECT_EQ(image.text_y(), 435u);
  EXPECT_EQ(image.frame(), 0u);
}

TEST(TestImage, FrameZeroPixels) {
  const TestImage image(1920, 1080);
  struct Probe {
    std::uint32_t x, y, color;
  };
  const Probe probes[] = {
      // The bars, 240 columns each, rows 0..134.
      {0, 0, c::white},       {239, 134, c::white},  {240, 0, c::yellow},   {480, 60, c::cyan},
      {720, 0, c::green},     {960, 0, c::magenta},  {1200, 0, c::red},     {1440, 0, c::blue},
      {1919, 134, c::black},
      // The orange bar (rows 135..161) over the white bar (columns 0..47 below the band).
      {10, 135, c::orange},   {1919, 161, c::orange}, {47, 162, c::white},  {48, 162, c::background},
      {0, 1079, c::white},    {100, 300, c::background},
      // The number's box: columns 225..1694, rows 405..674.
      {225, 405, c::black},   {224, 405, c::background}, {225, 404, c::background},
      {1694, 674, c::black},  {1695, 674, c::background}, {1694, 675, c::background},
      // Digit 0 at (255, 435): row 0 is 0x0E, so its first cell is black and its second green.
      {255, 435, c::black},   {285, 435, c::green},   {314, 464, c::green},  {315, 435, c::green},
  };
  for (const auto& p : probes) EXPECT_EQ(image.pixel_at(p.x, p.y), p.color) << p.x << "," << p.y;
  EXPECT_EQ(read_number(image), "00000000");
}

TEST(TestImage, BarsMoveAndWrap) {
  TestImage image(1920, 1080);
  struct Case {
    std::uint64_t frame;
    std::uint32_t white_x;   // first column of the white bar
    std::uint32_t orange_y;  // first row of the orange bar
  };
  const Case cases[] = {
      {1, 16, 144}, {102, 1632, 1053}, {103, 1648, 135}, {117, 1872, 261}, {118, 0, 270},
  };
  for (const auto& k : cases) {
    image.render(k.frame);
    // A row and a column clear of the number box and of the other bar.
    const std::uint32_t row = k.orange_y > 700 ? 300 : 1000;
    EXPECT_EQ(image.pixel_at(k.white_x, row), c::white) << k.frame;
    EXPECT_EQ(image.pixel_at(k.white_x + 47, row), c::white) << k.frame;
    if (k.white_x + 48 < 1920) {
      EXPECT_EQ(image.pixel_at(k.white_x + 48, row), c::background) << k.frame;
    }
    if (k.white_x > 0) {
      EXPECT_EQ(image.pixel_at(k.white_x - 1, row), c::background) << k.frame;
    }
    EXPECT_EQ(image.pixel_at(100, k.orange_y), c::orange) << k.frame;
    EXPECT_EQ(image.pixel_at(100, k.orange_y + 26), c::orange) << k.frame;
    // Above the bar: the band's first (white) colour bar, or the background.
    EXPECT_EQ(image.pixel_at(100, k.orange_y - 1), k.orange_y == 135 ? c::white : c::background) << k.frame;
    if (k.orange_y + 27 < 1080) {
      EXPECT_EQ(image.pixel_at(100, k.orange_y + 27), c::background) << k.frame;
    }
  }
}

TEST(TestImage, Digits) {
  TestImage image(1920, 1080);
  struct Case {
    std::uint64_t frame;
    const char* text;
  };
  const Case cases[] = {
      {7, "00000007"},        {123456789, "23456789"}, {99999999, "99999999"},
      {100000000, "00000000"}, {UINT64_MAX, "09551615"}, {31415926, "31415926"},
  };
  for (const auto& k : cases) {
    image.render(k.frame);
    EXPECT_EQ(read_number(image), k.text) << k.frame;
    EXPECT_EQ(image.frame(), k.frame);
  }
  // Small pictures keep a readable number.
  TestImage small(320, 180);
  small.render(42);
  EXPECT_EQ(small.digit_scale(), 5u);
  EXPECT_EQ(read_number(small), "00000042");
}

TEST(TestImage, AdvanceDrawsTheNextFrame) {
  TestImage image(640, 360);
  const auto pixels = image.advance();
  EXPECT_EQ(image.frame(), 1u);
  EXPECT_EQ(pixels.size(), 640u * 360u * 4u);
  EXPECT_EQ(read_number(image), "00000001");
  image.advance();
  EXPECT_EQ(read_number(image), "00000002");
}

TEST(TestImage, TinyPictures) {
  // 0 x 0 becomes 1 x 1; the one pixel is covered by the last (black) bar and the number's box.
  TestImage none(0, 0);
  EXPECT_EQ(none.width(), 1u);
  EXPECT_EQ(none.height(), 1u);
  EXPECT_EQ(none.pixels().size(), 4u);
  EXPECT_EQ(none.pixel_at(0, 0), c::black);
  none.render(123);
  for (std::uint32_t w : {1u, 2u, 3u, 7u, 47u}) {
    for (std::uint32_t h : {1u, 2u, 5u, 9u}) {
      TestImage image(w, h);
      image.render(12345);
      image.draw_shape(test_pointer_shape(w, h), 0, 0);
      EXPECT_EQ(image.pixels().size(), std::size_t{w} * h * 4);
    }
  }
}

TEST(TestImage, DrawShapeBlends) {
  TestImage image(1920, 1080);
  PointerShape half{.pixels = {255, 255, 255, 128}, .width = 1, .height = 1};
  image.draw_shape(half, 100, 300);
  EXPECT_EQ(image.pixel_at(100, 300), 0xFF8F8F8Fu);  // (255 x 128 + 32 x 127) / 255 = 143

  // Red first in the shape, blue first in the image.
  PointerShape red{.pixels = {255, 0, 0, 255, 0, 0, 255, 255}, .width = 2, .height = 1, .hot_x = 1};
  image.draw_shape(red, 101, 301);
  EXPECT_EQ(image.pixel_at(100, 301), c::red);
  EXPECT_EQ(image.pixel_at(101, 301), c::blue);

  // Transparent pixels and a shape with the wrong byte count leave the image alone.
  PointerShape clear{.pixels = {255, 255, 255, 0}, .width = 1, .height = 1};
  image.draw_shape(clear, 100, 302);
  EXPECT_EQ(image.pixel_at(100, 302), c::background);
  PointerShape broken{.pixels = {255, 255, 255}, .width = 1, .height = 1};
  image.draw_shape(broken, 100, 302);
  EXPECT_EQ(image.pixel_at(100, 302), c::background);
}

TEST(TestImage, DrawShapeClipsAtTheEdges) {
  TestImage image(1920, 1080);
  const auto arrow = test_pointer_shape(1920, 1080);  // 24 x 38, tip black
  image.draw_shape(arrow, 1919, 1079);  // only the tip is inside
  EXPECT_EQ(image.pixel_at(1919, 1079), c::black);
  image.draw_shape(arrow, -2, -2);  // the arrow's cell (1, 1) is black, (1, 2) white at scale 2
  EXPECT_EQ(image.pixel_at(0, 0), c::black);
  EXPECT_EQ(image.pixel_at(0, 2), c::white);
  image.draw_shape(arrow, INT32_MIN, INT32_MAX);
  image.draw_shape(arrow, INT32_MAX, INT32_MIN);
}

// A copy kept up to date with the changed areas alone stays equal to the picture, and the picture
// does not depend on the frames drawn before: frames in order with the pointer blended in (at the
// edges too) against each frame drawn straight from frame 0.
TEST(TestImage, ChangedAreasCarryEveryFrame) {
  constexpr std::uint32_t W = 320, H = 200;
  TestImage image(W, H);
  const auto whole = image.take_changes();
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole.front(), (TestImage::Area{0, 0, W, H}));
  std::vector<std::uint8_t> copy(image.pixels().begin(), image.pixels().end());
  const auto follow = [&] {
    for (const TestImage::Area& a : image.take_changes()) {
      for (std::uint32_t y = a.top; y < a.bottom; ++y) {
        const std::size_t at = (std::size_t{y} * W + a.left) * 4;
        std::copy_n(image.pixels().begin() + static_cast<std::ptrdiff_t>(at), (a.right - a.left) * 4,
                    copy.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    return copy == std::vector<std::uint8_t>(image.pixels().begin(), image.pixels().end());
  };
  const auto arrow = test_pointer_shape(W, H);
  for (std::uint64_t n = 1; n < 200; n += (n % 7 == 0 ? 13 : 1)) {
    image.render(n);
    TestImage straight(W, H);
    straight.render(n);
    EXPECT_TRUE(std::ranges::equal(image.pixels(), straight.pixels())) << "frame " << n;
    const auto x = static_cast<std::int32_t>((n * 37) % (W + 40)) - 20;
    const auto y = static_cast<std::int32_t>((n * 23) % (H + 40)) - 20;
    image.draw_shape(arrow, x, y);
    EXPECT_TRUE(follow()) << "frame " << n;
  }
  // Past the most areas kept, the whole picture is given.
  for (std::size_t i = 0; i <= TestImage::MAX_CHANGES; ++i) image.draw_shape(arrow, static_cast<std::int32_t>(i), 5);
  const auto many = image.take_changes();
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many.front(), (TestImage::Area{0, 0, W, H}));
  EXPECT_TRUE(image.take_changes().empty());
}

TEST(TestPatternSize, FitsThePanel) {
  struct Case {
    std::uint16_t w, h;
    PatternSize size;
  };
  const Case cases[] = {
      {2560, 1600, {1728, 1080}}, {2732, 2048, {1440, 1080}}, {1600, 2560, {1080, 1728}},
      {1170, 2532, {886, 1920}},  {3000, 1000, {1920, 640}},  {800, 600, {800, 600}},
      {1081, 1080, {1080, 1080}}, {7, 3, {6, 2}},             {0, 0, {2, 2}},
      {1920, 1080, {1920, 1080}}, {1080, 1920, {1080, 1920}}, {3840, 2160, {1920, 1080}},
      {2048, 2048, {1080, 1080}}, {1, 65535, {2, 1920}},      {65535, 1, {1920, 2}},
      {1, 0, {2, 2}},             {0, 5, {2, 4}},             {65535, 65535, {1080, 1080}},
  };
  for (const auto& k : cases) EXPECT_EQ(test_pattern_size(k.w, k.h), k.size) << k.w << "x" << k.h;
}

}  // namespace
}  // namespace lumaro::host_core
