/*
 * Checks how the user's frame rate and codec settings are read, written back and turned into a
 * codec decision. A parsed CodecChoice is weighed against the device's DecoderSet and the list
 * this computer can encode, with a fallback order for when it cannot be met. codec_offer lists the
 * codecs to propose, pick_codec settles on one, and describe_stream_choice puts the outcome into
 * words.
 */
#include "lumaro/host_core/stream_choice.h"

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

using protocol::DecoderSet;
using protocol::VideoCodec;

// One bit stands for one codec: the lowest is h264, the next hevc and the third av1.
constexpr DecoderSet H264_HEVC{0b011};
constexpr DecoderSet ALL{0b111};
constexpr VideoCodec ENCODABLE_H264_HEVC[] = {VideoCodec::hevc, VideoCodec::h264};
// The order matters, because pick_codec takes the first entry that both sides support.
constexpr VideoCodec FALLBACK[] = {VideoCodec::hevc, VideoCodec::h264, VideoCodec::av1};

// Parsing is an exact match: another case, a leading zero, a trailing space or a rate such as 45
// gives nullopt instead of a nearby value.
TEST(StreamChoice, FrameRateParseAndText) {
  struct Case {
    std::string_view text;
    std::optional<FrameRateChoice> parsed;
  };
  const Case cases[] = {
      {"auto", FrameRateChoice::automatic()}, {"60", FrameRateChoice::fixed(60)},
      {"30", FrameRateChoice::fixed(30)},     {"45", std::nullopt},
      {"060", std::nullopt},                  {"Auto", std::nullopt},
      {"", std::nullopt},                     {"60 ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_frame_rate_choice(c.text), c.parsed) << c.text;
    if (c.parsed) {
      // An accepted text must come back unchanged, so a stored setting survives a round trip.
      EXPECT_EQ(frame_rate_choice_text(*c.parsed), c.text);
    }
  }
  EXPECT_EQ(frame_rate_choice_text(FrameRateChoice::fixed(144)), "144");
}

TEST(StreamChoice, CodecParseAndText) {
  struct Case {
    std::string_view text;
    std::optional<CodecChoice> choice;
    std::optional<VideoCodec> name;
  };
  const Case cases[] = {
      {"auto", CodecChoice::automatic(), std::nullopt},
      {"h264", CodecChoice::of(VideoCodec::h264), VideoCodec::h264},
      {"hevc", CodecChoice::of(VideoCodec::hevc), VideoCodec::hevc},
      {"av1", CodecChoice::of(VideoCodec::av1), VideoCodec::av1},
      {"H264", std::nullopt, std::nullopt},
      {"h265", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_codec_choice(c.text), c.choice) << c.text;
    // "auto" is a choice but not a codec, so only parse_codec_name refuses it.
    EXPECT_EQ(parse_codec_name(c.text), c.name) << c.text;
    if (c.choice) {
      EXPECT_EQ(codec_choice_text(*c.choice), c.text);
    }
  }
}

// A requested codec is offered alone when the device decodes it and this computer encodes it.
// Otherwise the fallback list is returned whole and unfiltered: it still holds av1 when the
// device's set is H264_HEVC.
TEST(StreamChoice, CodecOffer) {
  using V = std::vector<VideoCodec>;
  const V fallback(std::begin(FALLBACK), std::end(FALLBACK));
  EXPECT_EQ(codec_offer(CodecChoice::of(VideoCodec::h264), H264_HEVC, ENCODABLE_H264_HEVC, FALLBACK),
            V{VideoCodec::h264});
  EXPECT_EQ(codec_offer(CodecChoice::automatic(), H264_HEVC, ENCODABLE_H264_HEVC, FALLBACK), fallback);
  // The device cannot decode it.
  EXPECT_EQ(codec_offer(CodecChoice::of(VideoCodec::av1), H264_HEVC, FALLBACK, FALLBACK), fallback);
  // This computer cannot encode it.
  EXPECT_EQ(codec_offer(CodecChoice::of(VideoCodec::av1), ALL, ENCODABLE_H264_HEVC, FALLBACK), fallback);
}

TEST(StreamChoice, PickCodec) {
  EXPECT_EQ(pick_codec(ALL, ENCODABLE_H264_HEVC, FALLBACK), VideoCodec::hevc);
  EXPECT_EQ(pick_codec(DecoderSet{0b001}, ENCODABLE_H264_HEVC, FALLBACK), VideoCodec::h264);
  // The device decodes only av1, which is not in the encodable list, so there is no common codec
  // and the caller must handle nullopt.
  EXPECT_EQ(pick_codec(DecoderSet{0b100}, ENCODABLE_H264_HEVC, FALLBACK), std::nullopt);
  const VideoCodec order[] = {VideoCodec::h264, VideoCodec::hevc};
  // The encodable list starts with hevc, yet h264 wins: preference comes from the last argument,
  // and the encodable list only says what is possible.
  EXPECT_EQ(pick_codec(ALL, ENCODABLE_H264_HEVC, order), VideoCodec::h264);
  EXPECT_EQ(pick_codec(ALL, {}, order), std::nullopt);
}

// The frame rate part comes first. An automatic codec adds nothing, a usable one adds "video ...
// only", and an unusable one adds the reason and the return to automatic.
TEST(StreamChoice, Describe) {
  const std::string automatic = "frame rate automatic (lowered while the device drops frames)";
  const std::string fixed = "frame rate fixed at 30 fps at most";
  EXPECT_EQ(describe_stream_choice(FrameRateChoice::automatic(), CodecChoice::automatic(), H264_HEVC,
                                   ENCODABLE_H264_HEVC),
            automatic);
  EXPECT_EQ(describe_stream_choice(FrameRateChoice::automatic(), CodecChoice::of(VideoCodec::av1),
                                   H264_HEVC, ENCODABLE_H264_HEVC),
            "frame rate automatic (lowered while the device drops frames); av1 asked for, but the "
            "device cannot decode it: automatic");
  // The device's set is tested before this computer's list.
  EXPECT_EQ(describe_stream_choice(FrameRateChoice::fixed(30), CodecChoice::of(VideoCodec::av1),
                                   H264_HEVC, std::span<const VideoCodec>{}),
            fixed + "; av1 asked for, but the device cannot decode it: automatic");
  EXPECT_EQ(describe_stream_choice(FrameRateChoice::fixed(30), CodecChoice::of(VideoCodec::av1), ALL,
                                   ENCODABLE_H264_HEVC),
            fixed + "; av1 asked for, but this computer cannot encode it: automatic");
  EXPECT_EQ(describe_stream_choice(FrameRateChoice::fixed(60), CodecChoice::of(VideoCodec::hevc), ALL,
                                   ENCODABLE_H264_HEVC),
            "frame rate fixed at 60 fps at most; video hevc only");
}

}  // namespace
}  // namespace lumaro::host_core
