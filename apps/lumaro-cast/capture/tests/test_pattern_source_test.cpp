/*
 * Checks the source that paints numbered test pictures into a texture, either on a time grid or
 * once per call, and the SessionSource that puts it or a desktop capture behind the same calls.
 * Time moves when a test advances the fake clock or the source sleeps on it, so slots and
 * microseconds can be compared exactly. Expected pictures are painted separately and compared byte
 * by byte with the uploaded texture.
 */
#include "lumaro/capture/test_pattern_source.h"

#include <gtest/gtest.h>

#include "lumaro/capture/session_source.h"
#include "lumaro/host_core/test_pointer.h"
#include "sim_fixture.h"

namespace lumaro::capture {
namespace {

using namespace std::chrono_literals;
using test::SimTest;

class TestPatternTest : public SimTest {
 protected:
  // The computer has to be installed before its monitor can be listed and a device made. The
  // origin is the zero of the sources' present and capture times.
  void SetUp() override {
    load(test::ONE_MONITOR);
    open_first_monitor();
    origin_ = time_->now();
  }

  TestPatternSource make(std::uint32_t w, std::uint32_t h, bool pointer, bool paced, std::uint32_t rate_mhz) {
    auto source = create_test_pattern_texture(device_, w, h, origin_, pointer, paced, rate_mhz, *time_);
    EXPECT_TRUE(source.has_value()) << source.error().text();
    return std::move(*source);
  }

  // Unwraps an outcome that may be an error or hold no frame. ASSERT needs a void function, so a
  // miss is recorded and an empty frame returned instead of dereferencing nothing.
  static CapturedFrame frame_of(const CaptureOutcome& outcome) {
    EXPECT_TRUE(outcome.has_value());
    if (!outcome || !*outcome) {
      ADD_FAILURE() << "no frame";
      return {};
    }
    return **outcome;
  }

  // The picture the source should have uploaded: frame `frame` with the pointer at time `t_us`.
  static std::vector<std::uint8_t> expected_picture(std::uint32_t w, std::uint32_t h, std::uint64_t frame,
                                                    std::optional<std::uint64_t> t_us) {
    host_core::TestImage image(w, h);
    image.render(frame);
    if (t_us) {
      const auto at = host_core::test_pointer_position(*t_us, w, h);
      image.draw_shape(host_core::test_pointer_shape(w, h), at.x, at.y);
    }
    return {image.pixels().begin(), image.pixels().end()};
  }

  host_core::Instant origin_{};
};

TEST_F(TestPatternTest, KeepsItsPaceOverTenSeconds) {
  TestPatternSource source = make(64, 36, true, true, 60000);
  std::vector<CapturedFrame> frames;
  std::uint64_t no_frames = 0;
  // The frame loop around it: encoding takes 3 ms, and every seventh round 25 ms (a hiccup).
  for (int round = 0; round < 5000 && time_->now() - origin_ < 10s; ++round) {
    // 10 ms is shorter than a slot of 16.7 ms: after 3 ms of encoding the first call ends empty at
    // 13 ms, and the next one reaches the slot.
    auto outcome = source.next_frame(10ms);
    ASSERT_TRUE(outcome.has_value());
    if (!*outcome) {
      ++no_frames;
      continue;
    }
    frames.push_back(**outcome);
    // Round 6 is the fourth frame, at 50 ms; the 25 ms end at 75 ms, inside slot 4, so the next
    // call gets its frame without sleeping, stamped 66666.
    time_->advance(round % 7 == 6 ? 25ms : 3ms);
  }
  ASSERT_GT(frames.size(), 2u);
  // Over 10 s at 60 Hz: 600 frames within 1 %, skipped slots included in the numbering.
  const std::uint64_t last_index = source.clock().last_index();
  EXPECT_GE(last_index, 594u);
  EXPECT_LE(last_index, 606u);
  const double span_us = static_cast<double>(frames.back().present_us - frames.front().present_us);
  // Divides by grid slots, not by frames received; a skipped slot would otherwise look like a slow
  // pace.
  const double period_us = span_us / static_cast<double>(last_index);
  EXPECT_NEAR(period_us, 1e6 / 60.0, 1e6 / 60.0 / 100.0);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].has_present_time);
    // Strictly rising times mean that no slot is delivered twice.
    ASSERT_GT(frames[i].present_us, frames[i - 1].present_us);
    ASSERT_GE(frames[i].captured_us, frames[i].present_us);
    ASSERT_LT(frames[i].captured_us - frames[i].present_us, 16667u);  // never a slot behind
  }
  EXPECT_GT(no_frames, 0u);  // it slept on the grid instead of producing early
}

TEST_F(TestPatternTest, LateCallSkipsFrameNumbersAndEarlyCallSleepsToTheSlot) {
  TestPatternSource source = make(64, 36, false, true, 60000);
  CapturedFrame first = frame_of(source.next_frame(10ms));
  EXPECT_EQ(first.present_us, 0u);
  EXPECT_EQ(source.image().frame(), 0u);

  // 100 ms is the start of slot 6 at 60 Hz; slots 1 to 5 are dropped, not made up for.
  time_->advance(100ms);
  CapturedFrame late = frame_of(source.next_frame(10ms));
  EXPECT_EQ(source.image().frame(), 6u);  // one frame, numbered by the grid
  EXPECT_EQ(late.present_us, 100000u);

  // Right after a frame: the next slot is 16.6 ms away. A short time-out gives nothing ...
  auto before = time_->now();
  auto none = source.next_frame(5ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(time_->now() - before, 5ms);
  // ... a long one sleeps to the slot and produces it.
  CapturedFrame next = frame_of(source.next_frame(20ms));
  EXPECT_EQ(source.image().frame(), 7u);
  EXPECT_EQ(next.present_us, 116666u);
  EXPECT_EQ(next.captured_us, 116667u);  // the first microsecond at which slot 7 has begun
}

TEST_F(TestPatternTest, RateZeroRunsAtOneMillihertz) {
  TestPatternSource source = make(16, 16, false, true, 0);
  EXPECT_EQ(source.clock().rate_mhz(), 1u);
  frame_of(source.next_frame(10ms));
  // At 1 mHz a slot lasts 1000 s. 999 s plus the 10 ms time-out still lies in slot 0; the further
  // second gives 1000.01 s, in slot 1.
  time_->advance(999s);
  auto none = source.next_frame(10ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  time_->advance(1s);
  CapturedFrame second = frame_of(source.next_frame(10ms));
  EXPECT_EQ(second.present_us, 1'000'000'000u);
}

// Without pacing, each call paints the next number at once; the time-out plays no part and no
// present time is set.
TEST_F(TestPatternTest, FreeRunningCountsUpFromZero) {
  TestPatternSource source = make(32, 18, false, false, 60000);
  for (std::uint64_t n = 0; n < 3; ++n) {
    CapturedFrame f = frame_of(source.next_frame(10ms));
    EXPECT_FALSE(f.has_present_time);
    EXPECT_EQ(source.image().frame(), n);
    EXPECT_EQ(platform::graphics::sim::texture_bytes(f.texture), expected_picture(32, 18, n, std::nullopt));
  }
  EXPECT_EQ(time_->now(), origin_);  // it never waits
}

TEST_F(TestPatternTest, PacedPointerIsPaintedAtThePresentTime) {
  TestPatternSource source = make(320, 180, true, true, 60000);
  frame_of(source.next_frame(10ms));
  time_->advance(16666us + 8ms);  // well into slot 1
  CapturedFrame f = frame_of(source.next_frame(10ms));
  EXPECT_EQ(f.present_us, 16666u);
  EXPECT_EQ(f.captured_us, 24666u);
  const auto bytes = platform::graphics::sim::texture_bytes(f.texture);
  EXPECT_EQ(bytes, expected_picture(320, 180, 1, f.present_us));
  // Shows that the check above can tell the two times apart: the pointer has to land on other
  // pixels 8 ms later.
  EXPECT_NE(bytes, expected_picture(320, 180, 1, f.captured_us));
}

TEST_F(TestPatternTest, FirstFrameUploadsOnceWithoutPointerAndRepaintsWithIt) {
  TestPatternSource plain = make(32, 18, false, false, 60000);
  for (int i = 0; i < 3; ++i) {
    auto f = plain.first_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->has_present_time);
  }
  // Picture 0 without a pointer does not change, so the repeated calls share one upload.
  EXPECT_EQ(plain.uploads(), 1u);

  TestPatternSource with_pointer = make(320, 180, true, false, 60000);
  for (int i = 0; i < 3; ++i) {
    auto f = with_pointer.first_frame();
    ASSERT_TRUE(f.has_value());
    // The same frame number, the pointer only where it is now: no trail of earlier pointers.
    EXPECT_EQ(platform::graphics::sim::texture_bytes(f->texture), expected_picture(320, 180, 0, f->captured_us));
    // Moves the pointer between calls, so that one left over from an earlier call would show up as
    // extra pixels.
    time_->advance(300ms);
  }
  EXPECT_EQ(with_pointer.uploads(), 3u);
}

TEST_F(TestPatternTest, TextureFailures) {
  struct Case {
    std::uint32_t width;
    // The code that texture creation is made to return; 0 is success, here without a texture. When
    // empty, the width itself is refused, such as 1 << 30, whose row of 4-byte pixels would take
    // 2^32 bytes.
    std::optional<std::uint32_t> fault;
    const char* text;
  };
  const Case cases[] = {
      {64, platform::win32::E_OUTOFMEMORY,
       "CreateTexture2D for the test pattern failed: Not enough memory resources are available to complete this "
       "operation. (0x8007000E)"},
      {64, 0u, "CreateTexture2D returned no texture"},
      {0, std::nullopt, "CreateTexture2D for the test pattern failed: The parameter is incorrect. (0x80070057)"},
      {1u << 30, std::nullopt, "CreateTexture2D for the test pattern failed: The parameter is incorrect. (0x80070057)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.fault) computer_->inject_fault("CreateTexture2D", *c.fault);
    auto source = create_test_pattern_texture(device_, c.width, 36, origin_, true, true, 60000, *time_);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().text(), c.text);
  }
}

TEST_F(TestPatternTest, SessionSourceDispatchesOnItsKind) {
  SessionSource pattern(make(32, 18, false, true, 60000));
  EXPECT_TRUE(pattern.is_test_pattern());
  EXPECT_TRUE(pattern.reopen().has_value());
  auto f = pattern.acquire_frame(10ms);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_TRUE((*f)->has_present_time);
  auto current = pattern.current_frame();
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(current->has_present_time);

  auto capture = open_capture(
      device_, monitor_, origin_, nullptr,
      CaptureEnvironment{time_.get(), platform::duplication::sim::sim_performance_counter(computer_), log_.logger()});
  ASSERT_TRUE(capture.has_value());
  SessionSource desktop(std::move(*capture));
  EXPECT_FALSE(desktop.is_test_pattern());
  auto image = desktop.acquire_frame(10ms);
  ASSERT_TRUE(image.has_value() && image->has_value());
  EXPECT_EQ((*image)->width, 64u);
  // A loss comes back as an error, unlike an empty outcome, and the session goes on after a
  // reopen.
  computer_->lose_duplications(first_monitor_id());
  auto lost = desktop.acquire_frame(10ms);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), host_core::PipelineError::capture_lost());
  EXPECT_TRUE(desktop.reopen().has_value());
  auto again = desktop.current_frame();
  ASSERT_TRUE(again.has_value());
  // Reopening keeps the same texture, so whoever held it before the loss still refers to the
  // current picture.
  EXPECT_EQ(again->texture, (*image)->texture);
}

}  // namespace
}  // namespace lumaro::capture
