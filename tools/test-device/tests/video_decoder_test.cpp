// The device's picture decoder on input it must refuse without harm.
#include "lumaro/test_device/video_decoder.h"

#include <gtest/gtest.h>

namespace lumaro::test_device {
namespace {

using protocol::VideoCodec;

TEST(VideoDecoderTest, RefusesEmptyAndSurvivesGarbage) {
  for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc, VideoCodec::av1}) {
    auto decoder = VideoDecoder::create(codec);
    if (!decoder) continue;  // libavcodec built without this decoder
    EXPECT_FALSE(decoder->decode(base::ByteView{}).has_value());
    // Start codes around bytes that are no valid unit: no picture, and no crash.
    const base::Bytes garbage{0, 0, 0, 1, 0x65, 0xFF, 0x13, 0x37, 0, 0, 1, 0x41, 0x9A, 0x00, 0x7F};
    for (int i = 0; i < 3; ++i) {
      auto out = decoder->decode(garbage);
      if (out) {
        EXPECT_TRUE(out->empty());
      }
    }
    auto rest = decoder->flush();
    if (rest) {
      EXPECT_TRUE(rest->empty());
    }
    EXPECT_EQ(decoder->pictures(), 0u);
    // Moved-from decoders are inert.
    VideoDecoder moved = std::move(*decoder);
    EXPECT_EQ(moved.pictures(), 0u);
  }
  EXPECT_TRUE(VideoDecoder::create(VideoCodec::h264).has_value());
}

}  // namespace
}  // namespace lumaro::test_device
