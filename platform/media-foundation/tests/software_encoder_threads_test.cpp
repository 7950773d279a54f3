// The software encoders' thread count: frame size against the computer's cores.
#ifdef LUMARO_HAVE_LIBAV

#include <gtest/gtest.h>

#include <cstdint>

#include "lumaro/platform/media_foundation_linux.h"

namespace lumaro::platform::media_foundation::linux {
namespace {

struct ThreadCase {
  std::uint32_t width;
  std::uint32_t height;
  unsigned cores;
  int threads;
};

TEST(SoftwareEncoderThreadsTest, FollowsTheFrameSizeWithinTheCores) {
  const ThreadCase cases[] = {
      {1920, 1080, 16, 4},  // a quarter of 1080p per thread
      {1920, 1080, 64, 4},  // many cores do not add threads
      {1920, 1080, 3, 3},   // never more than the cores
      {1920, 1080, 1, 1},
      {1920, 1080, 0, 1},   // cores unknown: one
      {1280, 720, 16, 2},
      {960, 540, 16, 1},    // exactly one quarter
      {962, 540, 16, 2},    // a little more than a quarter
      {640, 360, 16, 1},
      {2, 2, 16, 1},
      {0, 0, 16, 1},
      {2560, 1440, 16, 8},
      {3840, 2160, 16, 8},  // at most 8
      {3840, 2160, 6, 6},
      {8192, 8192, 128, 8},
      {65535, 65535, 128, 8},  // no overflow of the pixel count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(software_encoder_threads(c.width, c.height, c.cores), c.threads)
        << c.width << "x" << c.height << " on " << c.cores << " cores";
  }
}

}  // namespace
}  // namespace lumaro::platform::media_foundation::linux

#endif  // LUMARO_HAVE_LIBAV
