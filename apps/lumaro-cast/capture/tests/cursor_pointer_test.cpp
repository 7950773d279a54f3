#include "lumaro/capture/cursor_pointer.h"

#include <gtest/gtest.h>

#include "lumaro/platform/cursor_sim.h"
#include "sim_fixture.h"

namespace lumaro::capture {
namespace {

using namespace std::chrono_literals;
using test::SimTest;

const char* const TWO_MONITORS = R"(
adapter description="Sim GPU" luid=0x1:0
output name="MAIN" left=0 top=0 width=1920 height=1080
output name="TABLET" left=1920 top=0 width=1280 height=800
)";

class CursorPointerTest : public SimTest {
 protected:
  void SetUp() override {
    load(TWO_MONITORS);
    tablet_ = *computer_->find_monitor("TABLET");
    origin_ = time_->now();
  }

  // The source for the tablet, reading its position from the computer like the host's lookup does.
  CursorPointer source() {
    auto lookup = [computer = computer_, id = tablet_]() -> std::optional<host_core::PicturePoint> {
      auto spec = computer->monitor(id);
      if (!spec) return std::nullopt;
      return host_core::PicturePoint{spec->rect.left, spec->rect.top};
    };
    return CursorPointer({1920, 0}, 1280, 800, lookup, slot_, origin_,
                         platform::cursor::sim::sim_cursor_reader(computer_), *time_);
  }

  platform::sim::MonitorId tablet_ = 0;
  host_core::Instant origin_{};
  host_core::SharedPointerShapeSlot slot_ = std::make_shared<host_core::PointerShapeSlot>();
};

TEST_F(CursorPointerTest, SamplesAreSpacedTwoMillisecondsWithoutBursts) {
  CursorPointer cursor = source();
  EXPECT_EQ(cursor.size(), (host_core::PictureSize{1280, 800}));
  auto first = cursor.next_sample(20ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->time_us, 0u);

  // A time-out shorter than the way to the next sample: no sample after the whole time-out.
  EXPECT_FALSE(cursor.next_sample(1ms).has_value());
  EXPECT_EQ(time_->now() - origin_, 1ms);
  auto second = cursor.next_sample(20ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->time_us, 2000u);

  // After a long pause: one sample at once, then 2 ms apart again.
  time_->advance(1s);
  auto late = cursor.next_sample(20ms);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->time_us, 1'002'000u);
  auto next = cursor.next_sample(20ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->time_us, 1'004'000u);
}

TEST_F(CursorPointerTest, PositionsAreOnTheStreamedMonitorAndUnfiltered) {
  CursorPointer cursor = source();
  struct Case {
    std::int32_t desktop_x, desktop_y;
    std::int32_t x, y;
  };
  const Case cases[] = {
      {1930, 15, 10, 15},    // on the tablet
      {100, 500, -1820, 500},  // on the main monitor: outside the streamed picture
      {3300, 900, 1380, 900},  // beyond it
  };
  for (const Case& c : cases) {
    computer_->move_cursor(c.desktop_x, c.desktop_y);
    auto s = cursor.next_sample(20ms);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->x, c.x);
    EXPECT_EQ(s->y, c.y);
    EXPECT_TRUE(s->visible);
  }
  computer_->show_cursor(false);
  auto hidden = cursor.next_sample(20ms);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(hidden->visible);

  computer_->move_cursor(INT32_MIN, INT32_MAX);
  auto far = cursor.next_sample(20ms);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->x, INT32_MIN);  // saturated, not wrapped
  EXPECT_EQ(far->y, INT32_MAX);
}

TEST_F(CursorPointerTest, MovingTheMonitorShiftsPositionsWithinAQuarterSecond) {
  CursorPointer cursor = source();
  computer_->move_cursor(2000, 100);
  ASSERT_EQ(cursor.next_sample(20ms)->x, 80);
  computer_->set_mode(tablet_, {2020, 0, 3300, 800});
  time_->advance(100ms);
  EXPECT_EQ(cursor.next_sample(20ms)->x, 80);  // the old origin is still in use
  time_->advance(150ms);
  EXPECT_EQ(cursor.next_sample(20ms)->x, -20);
  EXPECT_EQ(cursor.origin(), (host_core::PicturePoint{2020, 0}));

  // A lookup that cannot answer keeps the origin.
  computer_->remove_monitor(tablet_);
  time_->advance(300ms);
  EXPECT_EQ(cursor.next_sample(20ms)->x, -20);
}

TEST_F(CursorPointerTest, ShapeComesFromTheSlotAndFailuresGiveNoSample) {
  CursorPointer cursor = source();
  EXPECT_FALSE(cursor.next_sample(20ms)->shape);
  auto shape = std::make_shared<const host_core::PointerShape>(host_core::PointerShape{{1, 2, 3, 4}, 1, 1, 0, 0});
  slot_->put(shape);
  EXPECT_EQ(cursor.next_sample(20ms)->shape, shape);  // shared, not copied

  computer_->inject_fault("GetCursorInfo", 1400);
  EXPECT_FALSE(cursor.next_sample(20ms).has_value());
  EXPECT_TRUE(cursor.next_sample(20ms).has_value());
}

}  // namespace
}  // namespace lumaro::capture
