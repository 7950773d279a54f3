/*
 * Checks a synthetic mouse pointer: its arrow image, its path over the picture and the pacing of
 * its samples. test_pointer_shape and test_pointer_position compute their results from the
 * arguments alone, and TestPointer combines them, turning the time since its origin into a
 * position. Waiting goes through FakeClock, which the wait itself moves forward, so the tests can
 * check exact times without sleeping.
 */
#include "lumaro/host_core/test_pointer.h"

#include <gtest/gtest.h>

#include "lumaro/test_support/fake_clock.h"

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using test_support::FakeClock;

// RGBA of the shape pixel at (x, y).
std::array<std::uint8_t, 4> rgba(const PointerShape& s, std::uint32_t x, std::uint32_t y) {
  // Pixels are stored row by row, four bytes each: (1, 2) in a 12 wide shape starts at byte (2 x
  // 12 + 1) x 4 = 100. The caller must keep x and y inside the shape.
  const auto* p = &s.pixels[(static_cast<std::size_t>(y) * s.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<std::uint8_t, 4> BLACK{0, 0, 0, 255};
constexpr std::array<std::uint8_t, 4> WHITE{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> CLEAR{0, 0, 0, 0};

// The 12 x 19 arrow is enlarged by height / 540 in whole steps, at least 1: 1079 gives 1, 1080
// gives 2 and 1920 gives 3. The width has no influence.
TEST(TestPointerShape, ScalesWithTheHeight) {
  struct Case {
    std::uint32_t width, height, shape_width, shape_height;
  };
  const Case cases[] = {
      {640, 360, 12, 19},   {1920, 1079, 12, 19}, {1920, 1080, 24, 38}, {1080, 1920, 36, 57},
      {100, 1620, 36, 57},  {0, 0, 12, 19},       {8000, 540, 12, 19},  {1, 2160, 48, 76},
  };
  for (const auto& c : cases) {
    const auto shape = test_pointer_shape(c.width, c.height);
    EXPECT_EQ(shape.width, c.shape_width) << c.width << "x" << c.height;
    EXPECT_EQ(shape.height, c.shape_height) << c.width << "x" << c.height;
    EXPECT_EQ(shape.pixels.size(), std::size_t{c.shape_width} * c.shape_height * 4);
    EXPECT_EQ(shape.hot_x, 0u);
    EXPECT_EQ(shape.hot_y, 0u);
  }
}

TEST(TestPointerShape, ArrowPixels) {
  // 1080 x 1920: every pattern cell is a 3 x 3 block.
  const auto shape = test_pointer_shape(1080, 1920);
  struct Cell {
    std::uint32_t column, row;
    std::array<std::uint8_t, 4> color;
  };
  const Cell cells[] = {
      {0, 0, BLACK},  {1, 0, CLEAR},   {1, 1, BLACK},  {1, 2, WHITE},  {2, 2, BLACK},
      {9, 10, WHITE}, {10, 10, BLACK}, {11, 10, CLEAR}, {11, 11, BLACK}, {4, 12, BLACK},
      {5, 12, WHITE}, {3, 14, CLEAR},  {8, 14, BLACK}, {0, 17, CLEAR}, {7, 18, BLACK},
      {8, 18, BLACK}, {9, 18, CLEAR},  {6, 17, BLACK}, {8, 17, WHITE},
  };
  for (const auto& c : cells) {
    for (std::uint32_t dy = 0; dy < 3; ++dy) {
      for (std::uint32_t dx = 0; dx < 3; ++dx) {
        EXPECT_EQ(rgba(shape, c.column * 3 + dx, c.row * 3 + dy), c.color) << c.column << "," << c.row;
      }
    }
  }
  // At scale 1 the arrow has 49 black, 69 white and 110 transparent pixels.
  const auto small = test_pointer_shape(640, 360);
  int black = 0, white = 0, clear = 0;
  for (std::uint32_t y = 0; y < small.height; ++y) {
    for (std::uint32_t x = 0; x < small.width; ++x) {
      const auto p = rgba(small, x, y);
      black += p == BLACK;
      white += p == WHITE;
      clear += p == CLEAR;
    }
  }
  // 49 + 69 + 110 = 228 = 12 x 19, so every pixel is exactly one of the three colours.
  EXPECT_EQ(black, 49);
  EXPECT_EQ(white, 69);
  EXPECT_EQ(clear, 110);
}

// The radius is 3/10 of the shorter side: 324 at 1080, so the path starts at 960 + 324 = 1284. A
// turn takes 1.8 s; after two turns the pointer stays 16 pixels right of the picture for 0.4 s,
// and the cycle repeats every 4 s. Sides beyond the signed 32-bit range are clamped, so the
// results still fit.
TEST(TestPointerPosition, CirclesAndLeaves) {
  struct Case {
    std::uint64_t t_us;
    std::uint32_t width, height;
    PicturePoint at;
  };
  const Case cases[] = {
      {0, 1920, 1080, {1284, 540}},
      {450000, 1920, 1080, {960, 864}},  // a quarter turn, clockwise on the screen
      {900000, 1920, 1080, {636, 540}},
      {1350000, 1920, 1080, {960, 216}},
      {1800000, 1920, 1080, {1284, 540}},  // second turn
      {3599999, 1920, 1080, {1284, 540}},
      {3600000, 1920, 1080, {1936, 540}},  // just right of the picture
      {3999999, 1920, 1080, {1936, 540}},
      {4000000, 1920, 1080, {1284, 540}},
      {4450000, 1920, 1080, {960, 864}},
      {0, 1080, 1920, {864, 960}},
      {225000, 1000, 1000, {712, 712}},  // 45 degrees: 300 x 0.7071 = 212.1
      {0, 0, 0, {0, 0}},
      {3600000, 0, 0, {16, 0}},
      {3600000, 0x80000000u, 0xFFFFFFFFu, {2147483647, 1073741823}},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu, {1073741815 + 644245089, 1073741823}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_pointer_position(c.t_us, c.width, c.height), c.at) << c.t_us << " " << c.width;
  }
}

TEST(TestPointer, PacesSamplesTwoMillisecondsApart) {
  FakeClock clock(Instant{} + 100s);
  const Instant origin = clock.now() - 1s;
  TestPointer pointer(1920, 1080, origin, clock);
  EXPECT_EQ(pointer.size(), (PictureSize{1920, 1080}));

  // The clock already stands 1 s past the origin, so the first sample comes at once and is stamped
  // with that elapsed time.
  const auto first = pointer.next_sample(20ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time_us, 1000000u);
  EXPECT_TRUE(first->visible);
  EXPECT_EQ(first->shape, pointer.shape());
  EXPECT_EQ((PicturePoint{first->x, first->y}), test_pointer_position(1000000, 1920, 1080));
  EXPECT_EQ(clock.now(), origin + 1s);

  // The next one is due in 2 ms: a 1 ms time-out passes without a sample.
  EXPECT_FALSE(pointer.next_sample(1ms));
  EXPECT_EQ(clock.now(), origin + 1s + 1ms);
  // The time-out did not shift the schedule: 1 ms of the 2 ms had passed, so this call waits only
  // for the other one.
  const auto second = pointer.next_sample(20ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->time_us, 1002000u);
  EXPECT_EQ(clock.now(), origin + 1s + 2ms);
}

TEST(TestPointer, NoBurstAfterFallingBehind) {
  FakeClock clock(Instant{} + 10s);
  TestPointer pointer(640, 360, clock.now(), clock);
  ASSERT_TRUE(pointer.next_sample(20ms));
  clock.advance(100ms);
  const auto late = pointer.next_sample(20ms);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->time_us, 100000u);
  // The next sample is due 2 ms after the late one, not after the missed slots, or this call would
  // return one at once. The second 1 ms wait ends exactly on the due time, and that counts as a
  // sample rather than a time-out.
  EXPECT_FALSE(pointer.next_sample(1ms));
  EXPECT_TRUE(pointer.next_sample(1ms));
}

// At 3600 ms the path is in its outside phase. The sample still says visible, so a consumer has to
// find out from x = 1920 + 16 that nothing shows.
TEST(TestPointer, HiddenOnlyByPosition) {
  FakeClock clock(Instant{} + 3600ms);
  TestPointer pointer(1920, 1080, Instant{}, clock);
  const auto outside = pointer.next_sample(20ms);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->visible);
  EXPECT_EQ(outside->x, 1936);
}

}  // namespace
}  // namespace lumaro::host_core
