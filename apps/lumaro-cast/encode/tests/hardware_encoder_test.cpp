#include "lumaro/encode/hardware_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encode_fixture.h"

namespace lumaro::encode {
namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;
using ::testing::ElementsAre;
using test::EncodeSimTest;
using test::sim_spec;

TEST(DescribeVideoTypeTest, FrameRatesSizesAndColour) {
  struct Case {
    std::uint32_t mhz;
    std::uint32_t num;
    std::uint32_t den;
  };
  for (const Case c : {Case{60000, 60, 1}, Case{59940, 2997, 50}, Case{30000, 30, 1}, Case{0, 1, 1000}}) {
    MfMediaType type;
    ASSERT_EQ(describe_video_type(type, MFVideoFormat_NV12, EncoderConfig{1920, 1080, c.mhz, 8000}), S_OK);
    EXPECT_EQ(*type.get_uint64(MF_MT_FRAME_RATE), pack_2u32(c.num, c.den)) << c.mhz;
    EXPECT_EQ(*type.get_uint64(MF_MT_FRAME_SIZE), pack_2u32(1920, 1080));
    EXPECT_EQ(*type.get_uint32(MF_MT_YUV_MATRIX), 1u);
    EXPECT_EQ(*type.get_uint32(MF_MT_VIDEO_NOMINAL_RANGE), 2u);
    EXPECT_EQ(*type.get_uint32(MF_MT_TRANSFER_FUNCTION), 5u);
  }
}

TEST(PropertiesReportTest, Groups) {
  EXPECT_EQ(properties_report({}), "no properties set");
  EXPECT_EQ(properties_report({{"a", true}, {"b", false}, {"c", true}}), "accepted: a, c; refused: b");
  EXPECT_EQ(properties_report({{"b", false}}), "refused: b");
  EXPECT_EQ(bits_per_second(4294968), 4294967295u);
  EXPECT_EQ(bits_per_second(4294967), 4294967000u);
}

class HardwareEncoderTest : public EncodeSimTest {
 protected:
  std::expected<HardwareEncoder, base::TextError> create(const EncoderConfig& c = config()) {
    auto list = enum_encoders(c.codec);
    EXPECT_TRUE(list.has_value());
    EXPECT_FALSE(list->empty());
    auto created = mf_create_dxgi_device_manager();
    created->manager->reset_device(device_.device, created->reset_token);
    return create_encoder(list->front(), c, created->manager, log_.logger());
  }
};

TEST_F(HardwareEncoderTest, FullyAcceptedEncoderPrintsItsProperties) {
  auto spec = sim_spec(u"Full");
  spec.options.supported_features = {CODECAPI_AVEncVideoGradualIntraRefresh, CODECAPI_AVEncVideoIntraLayerPrediction,
                                     CODECAPI_AVEncSliceGenerationMode, CODECAPI_AVEncSliceControlMode,
                                     CODECAPI_AVEncSliceControlSize};
  auto enc = install({spec});
  auto e = create();
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_THAT(log_.take(),
              ElementsAre("encoder Full: properties accepted: MF_LOW_LATENCY, low-latency mode, CBR, bitrate, "
                          "B-frames off, long GOP",
                          "encoder Full: optional features, not used: supported: gradual intra refresh, intra layer "
                          "prediction, slice generation mode, slice control mode, slice control size"));
  EXPECT_THAT(enc[0]->control->messages,
              ElementsAre(MftMessage::SetD3DManager, MftMessage::NotifyBeginStreaming, MftMessage::NotifyStartOfStream));
  EXPECT_TRUE(e->provides_samples);
  EXPECT_FALSE(e->sequence_header.has_value());
}

TEST_F(HardwareEncoderTest, RefusedCbrFallsBackToLowDelayVbr) {
  auto spec = sim_spec(u"Picky");
  spec.options.refused_rate_modes = {eAVEncCommonRateControlMode_CBR};
  spec.options.refused_properties = {CODECAPI_AVEncMPVGOPSize};
  install({spec});
  auto e = create();
  ASSERT_TRUE(e.has_value()) << e.error().text();
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "encoder Picky: properties accepted: MF_LOW_LATENCY, low-latency mode, low-delay VBR, bitrate, B-frames "
            "off; refused: CBR, long GOP");
  EXPECT_EQ(lines[1],
            "encoder Picky: optional features, not used: not supported: gradual intra refresh, intra layer "
            "prediction, slice generation mode, slice control mode, slice control size");
}

TEST_F(HardwareEncoderTest, EncoderWithoutCodecApiOpensWithoutRateControl) {
  auto spec = sim_spec(u"Bare");
  spec.options.has_codec_api = false;
  spec.options.refuse_low_latency_attribute = true;
  install({spec});
  auto e = create();
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_FALSE(e->codec_api);
  EXPECT_THAT(log_.take(),
              ElementsAre("encoder Bare: properties refused: MF_LOW_LATENCY, ICodecAPI (rate control, GOP, keyframes)"));
}

TEST_F(HardwareEncoderTest, OutputTypeCarriesBitrateAndProfile) {
  struct Case {
    protocol::VideoCodec codec;
    Guid subtype;
    std::optional<std::uint32_t> profile;
  };
  for (const Case c : {Case{protocol::VideoCodec::h264, MFVideoFormat_H264, 100u},
                       Case{protocol::VideoCodec::hevc, MFVideoFormat_HEVC, 1u},
                       Case{protocol::VideoCodec::av1, MFVideoFormat_AV1, std::nullopt}}) {
    install({sim_spec(u"E", test::LUID_A, c.subtype)});
    auto cfg = config();
    cfg.codec = c.codec;
    cfg.bitrate_kbps = 5000000;
    auto e = create(cfg);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    auto type = e->transform->get_output_current_type(0);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(*(*type)->get_uint32(MF_MT_AVG_BITRATE), 4294967295u);
    auto profile = (*type)->get_uint32(MF_MT_MPEG2_PROFILE);
    EXPECT_EQ(profile ? std::optional<std::uint32_t>(*profile) : std::nullopt, c.profile);
    EXPECT_EQ(e->codec_api->get_value(CODECAPI_AVEncCommonMeanBitRate)->value, 4294967295u);
  }
}

TEST_F(HardwareEncoderTest, EncoderRefusingExactNv12OpensWithItsOwnType) {
  auto spec = sim_spec(u"Own");
  spec.options.accepts_exact_nv12 = false;
  spec.options.offered_input_subtypes = {MFVideoFormat_H264, MFVideoFormat_NV12};
  install({spec});
  auto e = create();
  ASSERT_TRUE(e.has_value()) << e.error().text();
}

TEST_F(HardwareEncoderTest, FailuresNameTheStepAndShutTheCandidateDown) {
  struct Case {
    const char* name;
    std::function<void(platform::media_foundation::sim::SimEncoderSpec&)> quirk;
    std::string text;
  };
  const Case cases[] = {
      {"not d3d11", [](auto& s) { s.options.d3d11_aware = false; }, "the encoder cannot take Direct3D 11 textures"},
      {"refuses device", [](auto& s) { s.options.refuse_d3d_manager = true; },
       "the encoder refused the GPU device: The transform cannot use the supplied Direct3D device. (0xC00D6D76)"},
      {"refuses output", [](auto& s) { s.options.refuses_output_type = true; },
       "the encoder refused h264 64x48: The data specified for the media type is invalid, inconsistent, or not "
       "supported by this object. (0xC00D36B4)"},
      {"no nv12", [](auto& s) { s.options.accepts_exact_nv12 = false; s.options.offered_input_subtypes = {}; },
       "the encoder refused NV12 input: The data specified for the media type is invalid, inconsistent, or not "
       "supported by this object. (0xC00D36B4)"},
      {"no events", [](auto& s) { s.options.has_event_generator = false; },
       "the encoder has no event generator: No such interface supported. (0x80004002)"},
      {"activation", [](auto& s) { s.activate_error = E_ACCESSDENIED; },
       "ActivateObject failed: Access is denied. (0x80070005)"},
      {"open", [](auto& s) { s.open_error = E_FAIL; }, "BEGIN_STREAMING failed: Unspecified error. (0x80004005)"},
  };
  for (const auto& c : cases) {
    auto spec = sim_spec(u"Q");
    c.quirk(spec);
    auto enc = install({spec});
    auto e = create();
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().text(), c.text) << c.name;
    std::lock_guard lock(enc[0]->control->mutex);
    EXPECT_EQ(enc[0]->control->transforms_alive, 0u) << c.name;
  }
  log_.take();
}

TEST_F(HardwareEncoderTest, NotD3d11AwareIsRefusedBeforeAnyProperty) {
  auto spec = sim_spec(u"Old");
  spec.options.d3d11_aware = false;
  install({spec});
  ASSERT_FALSE(create().has_value());
  EXPECT_TRUE(log_.take().empty());
}

TEST_F(HardwareEncoderTest, ReleaseEndsTheStreamAndShutsDown) {
  auto enc = install({sim_spec(u"R")});
  {
    auto e = create();
    ASSERT_TRUE(e.has_value());
    HardwareEncoder moved = std::move(*e);
  }
  std::lock_guard lock(enc[0]->control->mutex);
  EXPECT_THAT(enc[0]->control->messages,
              ElementsAre(MftMessage::SetD3DManager, MftMessage::NotifyBeginStreaming, MftMessage::NotifyStartOfStream,
                          MftMessage::NotifyEndOfStream, MftMessage::NotifyEndStreaming));
  EXPECT_EQ(enc[0]->control->transforms_alive, 0u);
  EXPECT_GE(enc[0]->control->shutdowns, 1u);
}

}  // namespace
}  // namespace lumaro::encode
