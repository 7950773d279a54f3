/*
 * Checks how pointer images are built from captured bytes, shrunk to a size that can be sent, and
 * handed from one thread to another. Two constructors read BGRA, one with plain alpha and one
 * whose fourth byte says whether a pixel replaces the screen or is XORed with it; both give RGBA
 * with the hot spot inside the image. Halving takes a shape together with its picture size and
 * halves both until neither side of the shape is above 256. The slot holds one reference to the
 * current shape for its readers. Small helpers turn drawn grids into bytes and shapes back into
 * characters, so that a failed comparison shows the picture.
 */
#include "lumaro/host_core/pointer_shape.h"

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel pixel_at(const PointerShape& s, std::uint32_t x, std::uint32_t y) {
  // Pixels lie row by row, four bytes each, with no padding. Widening `y` first keeps the product
  // out of 32-bit arithmetic; the caller must keep x and y inside the shape.
  const auto* p = &s.pixels[(std::size_t{y} * s.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Bytes of a grid of pixels, one character per pixel, each mapped through `palette`.
std::vector<std::uint8_t> image(const std::vector<std::string_view>& rows, auto palette) {
  // Rows are joined without padding, so the byte count fits width x height x 4 only if all rows
  // have the same length.
  std::vector<std::uint8_t> bytes;
  for (std::string_view row : rows) {
    for (char c : row) {
      const Pixel p = palette(c);
      bytes.insert(bytes.end(), p.begin(), p.end());
    }
  }
  return bytes;
}

// The shape drawn back as characters: B opaque black, W opaque white, . transparent, ? other.
std::vector<std::string> draw(const PointerShape& s) {
  std::vector<std::string> rows;
  for (std::uint32_t y = 0; y < s.height; ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < s.width; ++x) {
      const Pixel p = pixel_at(s, x, y);
      // Transparent here means that all four bytes are zero. A pixel with alpha 0 but some colour
      // left is drawn as '?', so leftover colour makes the comparison fail too.
      row += p == Pixel{0, 0, 0, 255} ? 'B' : p == Pixel{255, 255, 255, 255} ? 'W' : p == Pixel{} ? '.' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

SharedPointerShape solid(std::uint32_t w, std::uint32_t h, Pixel rgba, std::uint32_t hot_x = 0,
                         std::uint32_t hot_y = 0) {
  // Fills the fields directly, without the constructors' checks or clamping, so tests can start
  // from a valid shape and break it. `i % 4` repeats the four bytes of `rgba` over the whole
  // image.
  PointerShape s;
  s.width = w;
  s.height = h;
  s.hot_x = hot_x;
  s.hot_y = hot_y;
  s.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = rgba[i % 4];
  return std::make_shared<const PointerShape>(std::move(s));
}

using Constructor = decltype(&PointerShape::from_bgra);

TEST(PointerShapeConstruction, RefusesAnyByteCountButTheExactOne) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    const char* text;
  };
  // A side of 0 is refused even when the byte count matches. The two huge cases are chosen so that
  // 32-bit arithmetic would accept them: 65536 * 16384 * 4 is 2^32 and wraps to 0, and the larger
  // product wraps to 4, which are just the counts given. The larger product does not fit in 64
  // bits either, yet the text has to show it in full.
  const Case cases[] = {
      {16, 16, 1023, "a 16 x 16 pointer needs 1024 bytes, not 1023"},
      {16, 16, 1025, "a 16 x 16 pointer needs 1024 bytes, not 1025"},
      // Rows padded to a wider stride are not taken for a smaller image.
      {3, 2, 32, "a 3 x 2 pointer needs 24 bytes, not 32"},
      {0, 4, 0, "a 0 x 4 pointer needs 0 bytes, not 0"},
      {4, 0, 0, "a 4 x 0 pointer needs 0 bytes, not 0"},
      {0, 0, 4, "a 0 x 0 pointer needs 0 bytes, not 4"},
      // The product does not wrap around.
      {4294967295u, 4294967295u, 4, "a 4294967295 x 4294967295 pointer needs 73786976260478468100 bytes, not 4"},
      {65536, 16384, 0, "a 65536 x 16384 pointer needs 4294967296 bytes, not 0"},
  };
  for (Constructor make : {&PointerShape::from_bgra, &PointerShape::from_xor_bgra}) {
    for (const auto& c : cases) {
      const std::vector<std::uint8_t> bytes(c.bytes, 0x7F);
      const auto shape = make(c.width, c.height, 0, 0, bytes);
      ASSERT_FALSE(shape.has_value()) << c.text;
      EXPECT_EQ(shape.error().text(), c.text);
    }
  }
}

TEST(PointerShapeConstruction, HotSpotIsClampedIntoTheImage) {
  struct Case {
    std::uint32_t hot_x, hot_y, want_x, want_y;
  };
  // The limits are width - 1 = 3 and height - 1 = 2, so a hot spot at 4, 3 is the first one
  // outside. With 4294967295 a comparison made after adding one would wrap to 0 and miss it.
  const Case cases[] = {{0, 0, 0, 0}, {3, 2, 3, 2}, {4, 3, 3, 2}, {4294967295u, 1, 3, 1}, {1, 100, 1, 2}};
  const std::vector<std::uint8_t> bytes(4 * 3 * 4, 0);
  for (Constructor make : {&PointerShape::from_bgra, &PointerShape::from_xor_bgra}) {
    for (const auto& c : cases) {
      const auto shape = make(4, 3, c.hot_x, c.hot_y, bytes);
      ASSERT_TRUE(shape.has_value());
      EXPECT_EQ(shape->hot_x, c.want_x) << c.hot_x;
      EXPECT_EQ(shape->hot_y, c.want_y) << c.hot_y;
      EXPECT_TRUE(pointer_shape_is_valid(*shape));
    }
  }
}

TEST(PointerShapeConstruction, ColourSwapsBlueAndRedOnly) {
  // The second pixel has alpha 0 and keeps its colour, and the first has alpha 4 and is not scaled
  // by it: this constructor only reorders bytes.
  const std::vector<std::uint8_t> bgra = {1, 2, 3, 4, 10, 20, 30, 0, 255, 0, 128, 255};
  const auto shape = PointerShape::from_bgra(3, 1, 0, 0, bgra);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->pixels, (std::vector<std::uint8_t>{3, 2, 1, 4, 30, 20, 10, 0, 128, 0, 255, 255}));
  EXPECT_EQ(shape->width, 3u);
  EXPECT_EQ(shape->height, 1u);
}

// A mask byte of 0 means the pixel replaces the screen and becomes opaque. Any other mask means
// XOR, which cannot be expressed as RGBA: no colour leaves the screen as it is and becomes
// transparent, any colour becomes opaque black. Each case is a 1 x 1 image, so no neighbour can
// receive an outline.
TEST(PointerShapeConstruction, XorPixelRules) {
  struct Case {
    Pixel bgra;
    Pixel rgba;
  };
  const Case cases[] = {
      {{0, 0, 0, 255}, {0, 0, 0, 0}},            // screen shows through
      {{0, 0, 0, 1}, {0, 0, 0, 0}},              // any mask value counts
      {{255, 255, 255, 255}, {0, 0, 0, 255}},    // inverted screen becomes black
      {{1, 0, 0, 255}, {0, 0, 0, 255}},          // any colour XORed is black
      {{0, 0, 9, 200}, {0, 0, 0, 255}},
      {{10, 20, 30, 0}, {30, 20, 10, 255}},      // colour replaces the screen
      {{0, 0, 0, 0}, {0, 0, 0, 255}},            // black replaces it
      {{255, 255, 255, 0}, {255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    const auto shape = PointerShape::from_xor_bgra(1, 1, 0, 0, c.bgra);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(pixel_at(*shape, 0, 0), c.rgba) << int{c.bgra[0]} << "," << int{c.bgra[3]};
  }
}

// X: inverted screen, .: screen unchanged, K: black replacing the screen.
Pixel xor_palette(char c) {
  switch (c) {
    case 'X': return {255, 255, 255, 255};
    case 'K': return {0, 0, 0, 0};
    default: return {0, 0, 0, 255};
  }
}

TEST(PointerShapeConstruction, InvertedIBeamArrivesBlackWithWhiteOutline) {
  const std::vector<std::string_view> ibeam = {
      ".......",  //
      ".XXXXX.",  //
      "...X...",  //
      "...X...",  //
      "...X...",  //
      "...X...",  //
      "...X...",  //
      ".XXXXX.",  //
      ".......",  //
  };
  const auto shape = PointerShape::from_xor_bgra(7, 9, 3, 4, image(ibeam, xor_palette));
  ASSERT_TRUE(shape.has_value());
  // The outline takes all eight neighbours of a black pixel, corners included: the W at the top
  // left touches the B below it only diagonally. The image keeps its 7 x 9 size, so the outline
  // fits only because the source has an empty border. In the middle rows the two outermost columns
  // on each side are more than one pixel away from the stem and stay transparent.
  const std::vector<std::string> want = {
      "WWWWWWW",  //
      "WBBBBBW",  //
      "WWWBWWW",  //
      "..WBW..",  //
      "..WBW..",  //
      "..WBW..",  //
      "WWWBWWW",  //
      "WBBBBBW",  //
      "WWWWWWW",  //
  };
  EXPECT_EQ(draw(*shape), want);
  EXPECT_EQ(shape->hot_x, 3u);
  EXPECT_EQ(shape->hot_y, 4u);
}

TEST(PointerShapeConstruction, OutlineComesOnlyFromXoredPixels) {
  // Replacing black pixels draw no outline; the outline is clipped at the edges and never
  // covers an opaque pixel.
  const std::vector<std::string_view> rows = {
      "X..K.",  //
      "...K.",  //
      "....X",  //
  };
  const auto shape = PointerShape::from_xor_bgra(5, 3, 0, 0, image(rows, xor_palette));
  ASSERT_TRUE(shape.has_value());
  // The X at the top left turns its three neighbours white. The X at the bottom right does the
  // same to the pixels above and to the left of it, but the K diagonally next to it stays black.
  // The top right pixel touches only K pixels and stays transparent.
  const std::vector<std::string> want = {
      "BW.B.",  //
      "WW.BW",  //
      "...WB",  //
  };
  EXPECT_EQ(draw(*shape), want);
}

// Each round halves both sides, the hot spot and the picture together, rounding down but never
// below 1 for a side. The hot spot is then held inside the smaller image.
TEST(PointerShapeHalving, SizesHotSpotsAndPictures) {
  struct Case {
    std::uint32_t w, h, hot_x, hot_y;
    PictureSize picture;
    std::uint32_t want_w, want_h, want_hot_x, want_hot_y;
    PictureSize want_picture;
  };
  // 600 wide goes to 300 and then 150, its hot spot 599 to 299 and then 149, and the picture 1920
  // to 960 and then 480. With 257 wide, hot spot 256 halves to 128, one past the last column of
  // the 128 left, and is pulled back to 127. The 2048 x 8 shape takes three rounds, which bring
  // its height down to 1.
  const Case cases[] = {
      {300, 40, 0, 0, {1920, 1080}, 150, 20, 0, 0, {960, 540}},
      {600, 600, 599, 300, {1920, 1080}, 150, 150, 149, 75, {480, 270}},
      {257, 1, 0, 0, {1920, 1080}, 128, 1, 0, 0, {960, 540}},
      {257, 3, 256, 2, {3, 1}, 128, 1, 127, 0, {1, 1}},
      {1, 300, 0, 299, {1, 0}, 1, 150, 0, 149, {1, 1}},
      {512, 512, 511, 0, {3840, 2160}, 256, 256, 255, 0, {1920, 1080}},
      {1024, 1024, 1023, 1023, {7680, 4320}, 256, 256, 255, 255, {1920, 1080}},
      {2048, 8, 0, 0, {8192, 8192}, 256, 1, 0, 0, {1024, 1024}},
  };
  for (const auto& c : cases) {
    const auto halved = halve_pointer_shape(solid(c.w, c.h, {1, 2, 3, 255}, c.hot_x, c.hot_y), c.picture);
    ASSERT_TRUE(halved.shape) << c.w << "x" << c.h;
    EXPECT_EQ(halved.shape->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(halved.shape->height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(halved.shape->hot_x, c.want_hot_x) << c.w << "x" << c.h;
    EXPECT_EQ(halved.shape->hot_y, c.want_hot_y) << c.w << "x" << c.h;
    EXPECT_EQ(halved.picture, c.want_picture) << c.w << "x" << c.h;
    EXPECT_TRUE(pointer_shape_is_valid(*halved.shape));
    // A blend of equal pixels gives the same pixel, so the far corner would show a block that read
    // beyond the image or missed its edge.
    EXPECT_EQ(pixel_at(*halved.shape, halved.shape->width - 1, halved.shape->height - 1), (Pixel{1, 2, 3, 255}));
  }
}

TEST(PointerShapeHalving, ShapesThatFitAreTheSameObject) {
  for (auto [w, h] : {std::pair{256u, 256u}, {1u, 1u}, {256u, 1u}, {12u, 19u}}) {
    const auto shape = solid(w, h, {9, 9, 9, 9}, w - 1, h - 1);
    const auto halved = halve_pointer_shape(shape, {1920, 1080});
    // This compares pointers: a shape that fits, 256 included, is handed back without a copy.
    EXPECT_EQ(halved.shape, shape);
    EXPECT_EQ(halved.picture, (PictureSize{1920, 1080}));
  }
}

TEST(PointerShapeHalving, BlendsByAlpha) {
  struct Case {
    const char* name;
    std::array<Pixel, 4> block;  // top-left, top-right, bottom-left, bottom-right
    Pixel want;
  };
  // Colours are weighted by alpha and rounded down, while alpha is the plain mean rounded to
  // nearest. In the half transparent case the alphas add up to 447: red is (255 * 255 + 255 * 64)
  // / 447 = 181.98, giving 181, and alpha is 447 / 4 = 111.75, giving 112. A block with alpha sum
  // 0 has no weights to divide by and becomes all zero. A lone alpha of 1 rounds to 0 but keeps
  // its colour.
  const Case cases[] = {
      {"fully transparent", {{{200, 100, 50, 0}, {1, 2, 3, 0}, {255, 255, 255, 0}, {9, 9, 9, 0}}}, {0, 0, 0, 0}},
      {"opaque", {{{100, 0, 0, 255}, {0, 100, 0, 255}, {0, 0, 100, 255}, {100, 100, 100, 255}}}, {50, 50, 50, 255}},
      {"half transparent",
       {{{255, 0, 0, 255}, {0, 0, 255, 128}, {9, 9, 9, 0}, {255, 255, 255, 64}}},
       {181, 36, 109, 112}},
      {"alpha rounds to nearest", {{{10, 20, 30, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}, {10, 20, 30, 0}},
      {"alpha two quarters", {{{10, 20, 30, 1}, {10, 20, 30, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}}, {10, 20, 30, 1}},
  };
  for (const auto& c : cases) {
    // A 258 x 2 shape halves once to 129 x 1; the block sits at its left end.
    PointerShape s = *solid(258, 2, {0, 0, 0, 0});
    auto put = [&](std::uint32_t x, std::uint32_t y, Pixel p) {
      std::copy(p.begin(), p.end(), s.pixels.begin() + static_cast<std::ptrdiff_t>((y * 258 + x) * 4));
    };
    put(0, 0, c.block[0]);
    put(1, 0, c.block[1]);
    put(0, 1, c.block[2]);
    put(1, 1, c.block[3]);
    const auto halved = halve_pointer_shape(std::make_shared<const PointerShape>(s), {100, 100});
    ASSERT_TRUE(halved.shape);
    EXPECT_EQ(pixel_at(*halved.shape, 0, 0), c.want) << c.name;
  }
}

TEST(PointerShapeHalving, OddSidesRepeatTheLastRowAndColumn) {
  // 1 x 258: column 0 counts twice, so the colour stays and alpha is the mean.
  PointerShape tall = *solid(1, 258, {0, 0, 0, 0});
  const Pixel red{100, 0, 0, 255};
  // The red pixel and the clear one below it each count twice: alpha is 2 * 255 / 4 = 127.5,
  // rounded up to 128, and the clear pixel has no weight in the colour.
  std::copy(red.begin(), red.end(), tall.pixels.begin());
  auto halved = halve_pointer_shape(std::make_shared<const PointerShape>(tall), {10, 10});
  ASSERT_TRUE(halved.shape);
  EXPECT_EQ(halved.shape->width, 1u);
  EXPECT_EQ(pixel_at(*halved.shape, 0, 0), (Pixel{100, 0, 0, 128}));

  // 257 wide: the last new column comes from columns 254 and 255; column 256 is dropped.
  PointerShape wide = *solid(257, 1, {0, 0, 0, 0});
  const Pixel green{0, 200, 0, 255};
  // The single row counts twice, so green gives alpha 128 again. Red in column 256 must leave no
  // trace, since a side longer than 1 drops its odd last column and does not repeat it.
  std::copy(green.begin(), green.end(), wide.pixels.begin() + 255 * 4);
  std::copy(red.begin(), red.end(), wide.pixels.begin() + 256 * 4);
  halved = halve_pointer_shape(std::make_shared<const PointerShape>(wide), {10, 10});
  ASSERT_TRUE(halved.shape);
  EXPECT_EQ(pixel_at(*halved.shape, 127, 0), (Pixel{0, 200, 0, 128}));
}

TEST(PointerShapeHalving, MalformedShapesGiveNoShape) {
  // At 300 wide a valid copy would be halved, so the unchanged picture size below shows that a
  // malformed shape is turned away before any halving.
  const auto good = *solid(300, 2, {1, 1, 1, 1});
  std::vector<PointerShape> bad(5, good);
  bad[0].pixels.pop_back();  // one byte short
  bad[1].pixels.resize(good.pixels.size() + 4);
  bad[2].width = 0;
  // 300 is the width itself, the first column outside the image.
  bad[3].hot_x = 300;
  bad[4].height = 3;  // claims more rows than it has
  for (const auto& s : bad) {
    EXPECT_FALSE(pointer_shape_is_valid(s));
    const auto halved = halve_pointer_shape(std::make_shared<const PointerShape>(s), {640, 480});
    EXPECT_EQ(halved.shape, nullptr);
    EXPECT_EQ(halved.picture, (PictureSize{640, 480}));
  }
  EXPECT_EQ(halve_pointer_shape(nullptr, {1, 1}).shape, nullptr);
}

TEST(PointerShapeSlotTest, HoldsOneReference) {
  PointerShapeSlot slot;
  EXPECT_EQ(slot.current(), nullptr);
  auto first = solid(2, 2, {1, 2, 3, 4});
  slot.put(first);
  EXPECT_EQ(slot.current(), first);
  // One reference is held here and one by the slot. The one that current() gave to the line above
  // is gone by the end of that statement and does not count.
  EXPECT_EQ(first.use_count(), 2);
  auto second = solid(3, 3, {5, 6, 7, 8});
  slot.put(second);
  EXPECT_EQ(slot.current(), second);
  EXPECT_EQ(first.use_count(), 1);  // the slot let go of the old shape
  slot.clear();
  EXPECT_EQ(slot.current(), nullptr);
  EXPECT_EQ(second.use_count(), 1);
}

TEST(PointerShapeSlotTest, WriterAndReaderOnTwoThreads) {
  auto slot = std::make_shared<PointerShapeSlot>();
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    // Every seventh put clears the slot, so the reader meets both states. The width runs from 1 to
    // 5, so a size seen together with another shape's pixels would fail the validity check.
    for (std::uint32_t i = 1; i <= 2000; ++i) slot->put(i % 7 == 0 ? nullptr : solid(i % 5 + 1, 1, {1, 1, 1, 1}));
    done = true;
  });
  std::size_t reads = 0;
  // The cap on reads bounds the loop even if the writer is slow. `shape` holds its own reference
  // during the check, so a put at the same moment cannot free the pixels being read.
  while (!done && reads < 1000000) {
    if (const auto shape = slot->current()) {
      EXPECT_TRUE(pointer_shape_is_valid(*shape));
    }
    ++reads;
  }
  // The loop may have ended at the cap, so the writer must be finished before the last shape is
  // checked. It is not null, as 2000 is not a multiple of 7.
  writer.join();
  ASSERT_TRUE(slot->current());
  EXPECT_EQ(slot->current()->width, 1u);  // the last one put: 2000 % 5 + 1
}

}  // namespace
}  // namespace lumaro::host_core
