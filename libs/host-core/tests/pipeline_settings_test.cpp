/*
 * Pins the default pipeline settings and the bitrate limits derived from them for a given frame
 * size.
 */
#include "lumaro/host_core/pipeline_settings.h"

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;

TEST(PipelineSettings, Defaults) {
  const PipelineSettings s;
  EXPECT_EQ(s.max_wait, 10ms);
  EXPECT_EQ(s.frame_rate_mhz, 60000u);
  EXPECT_EQ(s.max_reopens, 10u);
  EXPECT_TRUE(s.encoder_governor);
  EXPECT_TRUE(s.device_governor);
  EXPECT_EQ(s.sender.keyframe_interval, 500ms);
  EXPECT_EQ(s.sender.limits, (transport::BitrateLimits{1000, 20000, 8000}));
  EXPECT_EQ(s.feedback_timeout, 3s);
  EXPECT_EQ(s.min_kbps, 1000u);
  EXPECT_EQ(s.max_kbps, 20000u);
}

TEST(PipelineSettings, BitrateLimitsForTheStream) {
  struct Case {
    std::uint32_t min, max;
    std::uint16_t width, height;
    transport::BitrateLimits limits;
  };
  // The third limit scales 8000 by pixel count relative to 1280x720, rounds down, then is held
  // within min and max. 1920x1080 has 2.25 times the pixels, giving 18000; 640x480 has a third,
  // giving 2666; 3840x2160 would give 72000 and is cut to 20000. Zero bounds are raised to 1.
  const Case cases[] = {
      {1000, 20000, 1280, 720, {1000, 20000, 8000}},
      {1000, 20000, 1920, 1080, {1000, 20000, 18000}},
      {1000, 20000, 640, 480, {1000, 20000, 2666}},
      {0, 0, 1920, 1080, {1, 1, 1}},
      {1000, 20000, 3840, 2160, {1000, 20000, 20000}},
  };
  for (const auto& c : cases) {
    PipelineSettings s;
    s.min_kbps = c.min;
    s.max_kbps = c.max;
    EXPECT_EQ(bitrate_limits(s, c.width, c.height), c.limits) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace lumaro::host_core
