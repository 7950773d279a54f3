/*
 * Checks how raw pointer shapes become images of four bytes per pixel: which shapes are refused
 * and with what text, how one-bit masks and colour rows are read across their pitch, and which
 * shape type numbers are known. The tests hand byte buffers to convert_pointer_shape and compare
 * the size, composition and pixels that come back, or the error text. Single pixels are looked up
 * with a helper that relies on the result having no padding between rows.
 */
#include "lumaro/capture/pointer_image.h"

#include <gtest/gtest.h>

#include <array>

namespace lumaro::capture {
namespace {

using Pixel = std::array<std::uint8_t, 4>;  // blue, green, red, alpha

// The converted image has rows of exactly width * 4 bytes, whatever the input's pitch: in a 9 wide
// image, (1, 1) starts at byte (9 + 1) * 4 = 40. Nothing checks the range, so x and y must lie
// inside the image.
Pixel pixel(const PointerImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(ConvertPointerShape, RefusesBadShapesInOrder) {
  // Larger than the 4 MiB of the biggest accepted shape, so a case that passes big.size() cannot
  // fail for want of bytes.
  const std::vector<std::uint8_t> big(8 * 1024 * 1024, 0);
  struct Case {
    PointerShapeKind kind;
    std::uint32_t width, height, pitch;
    std::size_t bytes;
    const char* text;
  };
  // Some shapes break several rules, and the text shows which check answers: 0 x 5 also lacks
  // pitch and bytes, yet is called empty. The last row needs no padding, so 32 x 64 at pitch 6
  // needs 63 * 6 + 4 = 382 bytes.
  const Case cases[] = {
      {PointerShapeKind::Color, 0, 5, 0, 0, "empty pointer shape (0 x 5)"},
      {PointerShapeKind::Monochrome, 8, 0, 1, 0, "empty pointer shape (8 x 0)"},
      {PointerShapeKind::Monochrome, 32, 33, 4, 1000, "a monochrome pointer has an odd height (33), not two equal masks"},
      {PointerShapeKind::Color, 1025, 4, 4100, big.size(), "pointer shape 1025 x 4 is larger than 1024 x 1024"},
      {PointerShapeKind::MaskedColor, 4, 1025, 16, big.size(), "pointer shape 4 x 1025 is larger than 1024 x 1024"},
      {PointerShapeKind::Monochrome, 8, 2050, 1, big.size(), "pointer shape 8 x 1025 is larger than 1024 x 1024"},
      // a width that would overflow 32 bits as a row of colour pixels is refused by its size first
      {PointerShapeKind::Color, 0xFFFFFFFF, 1, 0, 0, "pointer shape 4294967295 x 1 is larger than 1024 x 1024"},
      {PointerShapeKind::Color, 16, 16, 63, big.size(), "pointer pitch 63 is shorter than a row (64 bytes)"},
      {PointerShapeKind::Monochrome, 9, 4, 1, big.size(), "pointer pitch 1 is shorter than a row (2 bytes)"},
      {PointerShapeKind::Color, 16, 16, 64, 16 * 64 - 1, "pointer shape needs 1024 bytes, the buffer has 1023"},
      {PointerShapeKind::Monochrome, 32, 64, 6, 6 * 63 + 3, "pointer shape needs 382 bytes, the buffer has 381"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto image = convert_pointer_shape(c.kind, c.width, c.height, c.pitch, std::span(big.data(), c.bytes));
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().text(), c.text);
  }
}

TEST(ConvertPointerShape, LargestShapesConvert) {
  std::vector<std::uint8_t> bytes(1024 * 1024 * 4, 7);
  auto colour = convert_pointer_shape(PointerShapeKind::Color, 1024, 1024, 4096, bytes);
  ASSERT_TRUE(colour.has_value());
  EXPECT_EQ(colour->height, 1024u);
  // The height counts both masks, so 2048 rows make an image of 1024, just at the limit.
  auto mono = convert_pointer_shape(PointerShapeKind::Monochrome, 1024, 2048, 128, std::span(bytes.data(), 128 * 2048));
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(mono->width, 1024u);
  EXPECT_EQ(mono->height, 1024u);
}

// The 0xEE padding has its top bit set: a reader that took the rows as 2 bytes apart would find
// AND 1 at (0, 1) and give alpha 255 instead of 0.
TEST(ConvertPointerShape, MonochromeMasksMostSignificantBitFirst) {
  // 9 x 2 image: two bytes per mask row, padded to a pitch of 3; the last row needs only 2 bytes.
  // AND rows, then XOR rows.
  const std::vector<std::uint8_t> bytes = {
      0b10100000, 0b10000000, 0xEE,  // AND row 0: columns 0, 2, 8
      0b00000000, 0b00000000, 0xEE,  // AND row 1
      0b11000000, 0b10000000, 0xEE,  // XOR row 0: columns 0, 1, 8
      0b01000000, 0b00000000,        // XOR row 1: column 1
  };
  auto image = convert_pointer_shape(PointerShapeKind::Monochrome, 9, 4, 3, bytes);
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->width, 9u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->composition, Composition::Xor);
  struct Case {
    std::uint32_t x, y;
    Pixel expected;
  };
  const Case cases[] = {
      {0, 0, {255, 255, 255, 255}},  // AND 1, XOR 1: inverts the screen
      {1, 0, {255, 255, 255, 0}},    // AND 0, XOR 1: white
      {2, 0, {0, 0, 0, 255}},        // AND 1, XOR 0: the screen unchanged
      {3, 0, {0, 0, 0, 0}},          // AND 0, XOR 0: black
      {8, 0, {255, 255, 255, 255}},  // column 8 is bit 7 of the second byte
      {1, 1, {255, 255, 255, 0}},
      {0, 1, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(pixel(*image, c.x, c.y), c.expected) << c.x << "," << c.y;
}

TEST(ConvertPointerShape, ColourCopiesRowsAndSkipsPitchPadding) {
  const std::vector<std::uint8_t> bytes = {
      1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xAA,  // row 0 + 2 padding bytes
      9, 10, 11, 12, 13, 14, 15, 16,       // last row: no padding needed
  };
  // The buffer holds 10 + 8 = 18 bytes; asking for a full pitch on the last row would refuse it.
  auto image = convert_pointer_shape(PointerShapeKind::Color, 2, 2, 10, bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->composition, Composition::AlphaBlend);
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST(ConvertPointerShape, MaskedColourMaskBytes) {
  const std::uint8_t masks[] = {0x00, 0x01, 0x80, 0xFF};
  std::vector<std::uint8_t> bytes;
  // The colour is the same in each pixel, so only the mask byte can make the results differ: 0
  // gives alpha 0, while 0x01, 0x80 and 0xFF give 255.
  for (std::uint8_t m : masks) bytes.insert(bytes.end(), {0x10, 0x20, 0x30, m});
  auto image = convert_pointer_shape(PointerShapeKind::MaskedColor, 4, 1, 16, bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->composition, Composition::Xor);
  EXPECT_EQ(pixel(*image, 0, 0), (Pixel{0x10, 0x20, 0x30, 0}));
  for (std::uint32_t x = 1; x < 4; ++x) EXPECT_EQ(pixel(*image, x, 0), (Pixel{0x10, 0x20, 0x30, 255})) << x;
}

TEST(ConvertPointerShape, KindsOfTheDuplicationTypes) {
  EXPECT_EQ(pointer_shape_kind(1), PointerShapeKind::Monochrome);
  EXPECT_EQ(pointer_shape_kind(2), PointerShapeKind::Color);
  EXPECT_EQ(pointer_shape_kind(4), PointerShapeKind::MaskedColor);
  // The numbers do not combine as flags: 3, which is 1 | 2, names no kind.
  EXPECT_FALSE(pointer_shape_kind(3).has_value());
  EXPECT_FALSE(pointer_shape_kind(0).has_value());
}

}  // namespace
}  // namespace lumaro::capture
