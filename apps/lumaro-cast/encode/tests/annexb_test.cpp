/*
 * Pins how inspect_bitstream normalizes encoder output and decides whether a frame is a keyframe,
 * and how split_nal_units cuts a buffer into units. Most checks are rows of one table, run through
 * a single parameterized test that compares the resulting bytes and flag. For H.264 and HEVC the
 * rows let a slice found in the bitstream overrule the encoder's clean-point flag, which counts
 * only when there is no slice. For AV1 a set flag is enough by itself.
 */
#include "lumaro/encode/annexb.h"

#include <gtest/gtest.h>

#include "lumaro/test_support/bytes.h"

namespace lumaro::encode {
namespace {

using base::Bytes;
using protocol::VideoCodec;
using test_support::concat;

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct Case {
  const char* name;
  VideoCodec codec;
  Bytes in;
  CleanPoint clean;
  std::optional<Bytes> header;
  Bytes out;
  bool keyframe;
};

// An SPS (0x67, type 7 in the low five bits) and a PPS (0x68, type 8), each behind a four-byte
// start code.
const Bytes SPS_PPS = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0, 0, 0, 1, 0x68, 0xEE};

class InspectTest : public ::testing::TestWithParam<Case> {};

TEST_P(InspectTest, GivesBytesAndKeyframeFlag) {
  const Case& c = GetParam();
  const InspectedFrame got = inspect_bitstream(c.codec, c.in, c.clean, c.header);
  EXPECT_EQ(got.bytes, c.out);
  EXPECT_EQ(got.keyframe, c.keyframe);
}

// H.264 types are the low five bits: 0x65 is 5, an IDR slice, and 0x41 is 1, a delta. HEVC types
// sit one bit up, so 0x02 is type 1 and 0x40 is 32, a VPS. A length prefix is replaced only if it
// fits: 5 with five bytes left becomes a start code, 9 with three left stays. In AV1, 0x0A is a
// sequence header, 0x30 has no size field, so the walk cannot go on to the 0x0A behind it, and
// 0x36 has an extension byte before its size.
INSTANTIATE_TEST_SUITE_P(
    Cases, InspectTest,
    ::testing::Values(
        Case{"IdrDespiteClearFlag", VideoCodec::h264, {0, 0, 0, 1, 0x65, 1, 2}, CleanPoint::Clear, {},
             {0, 0, 0, 1, 0x65, 1, 2}, true},
        Case{"NonIdrDespiteSetFlag", VideoCodec::h264, {0, 0, 0, 1, 0x41, 1, 2}, CleanPoint::Set, {},
             {0, 0, 0, 1, 0x41, 1, 2}, false},
        Case{"KeyframeGetsHeader", VideoCodec::h264, {0, 0, 0, 1, 0x65, 9}, CleanPoint::Unknown, SPS_PPS,
             concat({SPS_PPS, {0, 0, 0, 1, 0x65, 9}}), true},
        Case{"KeyframeWithSpsKept", VideoCodec::h264, concat({SPS_PPS, {0, 0, 0, 1, 0x65, 9}}), CleanPoint::Set, SPS_PPS,
             concat({SPS_PPS, {0, 0, 0, 1, 0x65, 9}}), true},
        Case{"DeltaGetsNoHeader", VideoCodec::h264, {0, 0, 1, 0x41, 9}, CleanPoint::Set, SPS_PPS,
             {0, 0, 1, 0x41, 9}, false},
        Case{"HeaderNotAnnexBIsNotInserted", VideoCodec::h264, {0, 0, 0, 1, 0x65, 9}, CleanPoint::Set,
             Bytes{0x01, 0x64, 0x00}, {0, 0, 0, 1, 0x65, 9}, true},
        Case{"LengthPrefixedConverted", VideoCodec::h264, {0, 0, 0, 5, 0x65, 0x11, 0x22, 0x33, 0x44},
             CleanPoint::Unknown, {}, {0, 0, 0, 1, 0x65, 0x11, 0x22, 0x33, 0x44}, true},
        Case{"LengthPastEndKept", VideoCodec::h264, {0, 0, 0, 9, 0x65, 0x11, 0x22}, CleanPoint::Clear, {},
             {0, 0, 0, 9, 0x65, 0x11, 0x22}, false},
        Case{"ZeroLengthKept", VideoCodec::h264, {0, 0, 0, 0, 0x65}, CleanPoint::Unknown, {}, {0, 0, 0, 0, 0x65},
             false},
        Case{"HevcCraIsKeyframe", VideoCodec::hevc, {0, 0, 0, 1, 21 << 1, 0x01, 7}, CleanPoint::Clear, {},
             {0, 0, 0, 1, 21 << 1, 0x01, 7}, true},
        Case{"HevcTrailIsDelta", VideoCodec::hevc, {0, 0, 0, 1, 0x02, 0x01, 7}, CleanPoint::Set, {},
             {0, 0, 0, 1, 0x02, 0x01, 7}, false},
        Case{"HevcParameterSetsTakeFlag", VideoCodec::hevc, {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x4E, 0x01},
             CleanPoint::Set, {}, {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x4E, 0x01}, true},
        Case{"HevcParameterSetsUnknownFlag", VideoCodec::hevc, {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x4E, 0x01},
             CleanPoint::Unknown, {}, {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x4E, 0x01}, false},
        Case{"Av1DelimiterThenSequenceHeader", VideoCodec::av1, {0x12, 0x00, 0x0A, 0x01, 0xAA}, CleanPoint::Unknown,
             {}, {0x12, 0x00, 0x0A, 0x01, 0xAA}, true},
        Case{"Av1FrameOnly", VideoCodec::av1, {0x32, 0x02, 0xAA, 0xBB}, CleanPoint::Unknown, {},
             {0x32, 0x02, 0xAA, 0xBB}, false},
        Case{"Av1FlagWins", VideoCodec::av1, {0x32, 0x02, 0xAA, 0xBB}, CleanPoint::Set, {}, {0x32, 0x02, 0xAA, 0xBB},
             true},
        Case{"Av1UnitWithoutSizeStops", VideoCodec::av1, {0x30, 0x0A, 0x00}, CleanPoint::Unknown, {},
             {0x30, 0x0A, 0x00}, false},
        Case{"Av1SizePastEndStops", VideoCodec::av1, {0x12, 0x05, 0x0A, 0x00}, CleanPoint::Unknown, {},
             {0x12, 0x05, 0x0A, 0x00}, false},
        Case{"Av1ExtensionHeaderSkipped", VideoCodec::av1, {0x36, 0x00, 0x01, 0xAA, 0x0A, 0x00}, CleanPoint::Unknown,
             {}, {0x36, 0x00, 0x01, 0xAA, 0x0A, 0x00}, true},
        Case{"EmptyStaysEmpty", VideoCodec::h264, {}, CleanPoint::Set, SPS_PPS, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With no bytes there is no slice to look at, so only a set flag could make a keyframe; unknown
// and clear both give false.
TEST(InspectTest, EmptyBytesWithoutFlagAreNotAKeyframe) {
  EXPECT_TRUE(inspect_bitstream(VideoCodec::h264, {}, CleanPoint::Unknown, {}).bytes.empty());
  EXPECT_FALSE(inspect_bitstream(VideoCodec::hevc, {}, CleanPoint::Clear, {}).keyframe);
}

TEST(SplitNalUnitsTest, DropsTrailingZerosEmptyUnitsAndLeadingBytes) {
  // The two 9s come before the first start code and are dropped. The second start code is followed
  // at once by a third, which leaves an empty unit, and the last two zeros are padding. Three
  // start codes therefore give two units.
  const Bytes b = {9, 9, 0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0, 0, 1, 0x68, 2, 0, 0};
  const auto units = split_nal_units(b);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 2}));
  // Without a start code there are no units at all, not one unit holding everything.
  EXPECT_TRUE(split_nal_units(Bytes{1, 2, 3}).empty());
}

}  // namespace
}  // namespace lumaro::encode
