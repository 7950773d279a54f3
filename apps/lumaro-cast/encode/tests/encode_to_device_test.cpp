// The encoding path end to end, for every codec: test image, NV12 conversion and the session
// encoder over libavcodec (libx264, libx265, libaom), sent by the FrameSender over a sealed
// in-memory link, reassembled by the test device's VideoReceiver and decoded by its
// VideoDecoder. Keyframe flags are held against the bitstream itself, and a live bit-rate change
// must show in the frame sizes without breaking the stream.
#ifdef LUMARO_HAVE_LIBAV

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>

#include "encode_fixture.h"
#include "lumaro/encode/annexb.h"
#include "lumaro/encode/encoder_discovery.h"
#include "lumaro/host_core/stream_choice.h"
#include "lumaro/host_core/test_image.h"
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/test_device/video_decoder.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/lossy_link.h"

namespace lumaro::encode {
namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;
using namespace std::chrono_literals;
using protocol::VideoCodec;
using test::EncodeSimTest;
using test::LUID_A;
using test::keys;
using test::luma_psnr;

// ---- What the bitstream itself says ------------------------------------------------------------

struct BitstreamFacts {
  bool keyframe = false;        // H.264 IDR slice, HEVC IRAP slice, AV1 key frame header
  bool parameter_sets = false;  // H.264 SPS + PPS, HEVC VPS + SPS + PPS, AV1 sequence header
  bool well_formed = true;      // AV1: the units fill the temporal unit exactly
};

BitstreamFacts nal_facts(VideoCodec codec, const base::Bytes& frame) {
  BitstreamFacts facts;
  bool vps = false, sps = false, pps = false;
  for (auto unit : split_nal_units(frame)) {
    if (codec == VideoCodec::h264) {
      const int type = unit[0] & 0x1F;
      facts.keyframe = facts.keyframe || type == 5;
      sps = sps || type == 7;
      pps = pps || type == 8;
    } else {
      const int type = (unit[0] >> 1) & 0x3F;
      facts.keyframe = facts.keyframe || (type >= 16 && type <= 21);
      vps = vps || type == 32;
      sps = sps || type == 33;
      pps = pps || type == 34;
    }
  }
  facts.parameter_sets = sps && pps && (codec == VideoCodec::h264 || vps);
  return facts;
}

// Walks the open bitstream units of one temporal unit. The first frame header (in a frame
// header or frame unit) gives the frame type: its first bits are show_existing_frame (1) and
// frame_type (2, 0 = key frame), as the encoder writes full (not reduced still-picture) headers.
BitstreamFacts av1_facts(const base::Bytes& tu) {
  BitstreamFacts facts;
  bool seen_frame_header = false;
  std::size_t at = 0;
  while (at < tu.size()) {
    const std::uint8_t header = tu[at];
    const int type = (header >> 3) & 0x0F;
    std::size_t pos = at + ((header & 0x04) ? 2 : 1);
    if ((header & 0x80) || !(header & 0x02) || pos > tu.size()) {
      facts.well_formed = false;
      return facts;
    }
    std::uint64_t size = 0;
    bool done = false;
    for (int i = 0; i < 8 && pos < tu.size(); ++i) {
      const std::uint8_t b = tu[pos++];
      size |= std::uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done || size > tu.size() - pos) {
      facts.well_formed = false;
      return facts;
    }
    if (type == 1) facts.parameter_sets = true;
    if ((type == 3 || type == 6) && !seen_frame_header && size > 0) {
      seen_frame_header = true;
      const std::uint8_t first = tu[pos];
      const bool show_existing = (first & 0x80) != 0;
      facts.keyframe = !show_existing && ((first >> 5) & 0x03) == 0;
    }
    at = pos + size;
  }
  facts.well_formed = seen_frame_header;
  return facts;
}

BitstreamFacts bitstream_facts(VideoCodec codec, const base::Bytes& frame) {
  return codec == VideoCodec::av1 ? av1_facts(frame) : nal_facts(codec, frame);
}

// Why this machine cannot run a codec's round trip, if it cannot.
std::optional<std::string> missing_codec(VideoCodec codec) {
  const auto encoders = platform::media_foundation::linux::available_encoders();
  const bool encoder = std::any_of(encoders.begin(), encoders.end(),
                                   [&](const auto& e) { return e.subtype == codec_subtype(codec); });
  if (!encoder) return fmt::format("this machine's libavcodec has no {} encoder", host_core::codec_name(codec));
  if (!test_device::VideoDecoder::create(codec)) {
    return fmt::format("this machine's libavcodec has no {} decoder", host_core::codec_name(codec));
  }
  return std::nullopt;
}

// ---- The path: encoder -> sender -> sealed link -> receiver -------------------------------------

class EncodeToDeviceTest : public EncodeSimTest {
 protected:
  static constexpr std::uint32_t W = 320;
  static constexpr std::uint32_t H = 180;
  static constexpr std::uint32_t EPOCH = 7;
  static constexpr std::uint64_t FRAME_US = 16667;

  void SetUp() override {
    EncodeSimTest::SetUp();
    platform::media_foundation::linux::install_libavcodec_encoders();
    auto [host, device] = transport::make_lossy_pair({}, {});
    host_link_ = std::make_shared<transport::DatagramSealer>(std::move(host), keys(0x11, 0x22));
    device_link_ = std::make_shared<transport::DatagramSealer>(std::move(device), keys(0x22, 0x11));
    transport::SenderConfig config;
    config.keyframe_interval = 0ns;  // a device request is served at once
    sender_ = std::make_unique<transport::FrameSender>(host_link_, EPOCH, start_, config, [this] { return now_; });
    test_device::VideoReceiverConfig rc;
    rc.epoch = EPOCH;
    receiver_ = std::make_unique<test_device::VideoReceiver>(device_link_, rc, start_);
  }

  std::expected<SessionEncoder, base::TextError> open_codec(VideoCodec codec, std::uint32_t kbps) {
    return open_session_encoder(device_, LUID_A, EncoderConfig{W, H, 60000, kbps, codec}, SourceFormat{W, H, 87},
                                log_.logger(), host_core::system_clock());
  }

  // Encodes test-image frames [first, first + n) and sends each one as it comes out; `key_at`
  // is a frame forced to be a keyframe. With `noise`, every colour channel of every pixel moves
  // by up to that much, differently each frame (seeded by the frame number), so that the
  // picture needs far more bits than any rate here allows.
  void encode_and_send(SessionEncoder& e, std::uint64_t first, std::uint64_t n,
                       std::optional<std::uint64_t> key_at = std::nullopt, int noise = 0) {
    auto tex = bgra(W, H);
    host_core::TestImage image(W, H);
    std::vector<std::uint8_t> px;
    const std::uint64_t expected = sent_ + n;
    for (std::uint64_t i = first; i < first + n; ++i) {
      image.render(i);
      px.assign(image.pixels().begin(), image.pixels().end());
      if (noise > 0) {
        std::minstd_rand random(static_cast<std::uint32_t>(i + 1));
        std::uniform_int_distribution<int> offset(-noise, noise);
        for (std::size_t p = 0; p < px.size(); ++p) {
          if (p % 4 == 3) continue;  // alpha
          px[p] = static_cast<std::uint8_t>(std::clamp(int(px[p]) + offset(random), 0, 255));
        }
      }
      device_.context->update_subresource(tex, 0, nullptr, px.data(), W * 4, 0);
      for (int tries = 0; e.input_requests == 0 && tries < 200; ++tries) collect(e, 50ms);
      ASSERT_GT(e.input_requests, 0u) << "no input request for frame " << i;
      const std::uint64_t pts = i * FRAME_US;
      std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
      convert_bgra_to_nv12(px.data(), W, H, W * 4, Nv12Planes{y.data(), uv.data(), W, H, W});
      luma_[pts] = std::move(y);
      auto submitted = submit_frame(e, frame_of(tex, pts), pts, key_at == i);
      ASSERT_TRUE(submitted.has_value()) << submitted.error().text();
    }
    for (int tries = 0; sent_ < expected && tries < 400; ++tries) collect(e, 50ms);
    ASSERT_EQ(sent_, expected);
    auto polled = receiver_->poll(std::chrono::steady_clock::now());
    ASSERT_TRUE(polled.has_value()) << polled.error().text();
  }

  void collect(SessionEncoder& e, host_core::Duration wait) {
    auto frame = pump_encoder(e, wait);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    if (!*frame) return;
    auto sent = sender_->send_frame(std::move(**frame), start_, stats_);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    ++sent_;
  }

  // The device asks for a keyframe a while later; the sender takes the request.
  void device_requests_keyframe() {
    now_ += 2s;
    ASSERT_TRUE(receiver_->request_keyframe().has_value());
    for (int tries = 0; !sender_->keyframe_requested() && tries < 50; ++tries) {
      (void)sender_->poll_feedback(2ms);
    }
    ASSERT_TRUE(sender_->keyframe_requested());
    ASSERT_TRUE(sender_->take_keyframe_request(now_));
  }

  // Every received frame whole and in order, flagged as its bitstream says, with parameter sets
  // exactly in its keyframes; `keys` are the frames that must be keyframes (others may not be).
  void expect_frames_as_sent(VideoCodec codec, std::size_t count, const std::set<std::size_t>& keys) {
    const auto& frames = receiver_->frames();
    ASSERT_EQ(frames.size(), count);
    EXPECT_EQ(receiver_->stats().frames_lost, 0u);
    EXPECT_EQ(host_link_->stats()->sealed.load(), device_link_->stats()->opened.load());
    EXPECT_EQ(device_link_->stats()->rejected, 0u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].number, i);
      EXPECT_EQ(frames[i].pts_us, i * FRAME_US);
      const BitstreamFacts facts = bitstream_facts(codec, frames[i].bytes);
      EXPECT_TRUE(facts.well_formed) << "frame " << i;
      EXPECT_EQ(frames[i].keyframe, facts.keyframe) << "frame " << i;
      EXPECT_EQ(facts.parameter_sets, facts.keyframe) << "frame " << i;
      if (keys.contains(i)) {
        EXPECT_TRUE(frames[i].keyframe) << "frame " << i;
      }
    }
  }

  // Decodes every received frame with the device's decoder; each gives one picture of the sent
  // size.
  std::vector<test_device::DecodedPicture> decode_all(VideoCodec codec) {
    std::vector<test_device::DecodedPicture> pictures;
    auto decoder = test_device::VideoDecoder::create(codec);
    EXPECT_TRUE(decoder.has_value()) << decoder.error().text();
    if (!decoder) return pictures;
    const auto& frames = receiver_->frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto out = decoder->decode(frames[i].bytes);
      EXPECT_TRUE(out.has_value()) << "frame " << i << ": " << out.error().text();
      if (!out) return pictures;
      for (auto& p : *out) pictures.push_back(std::move(p));
    }
    auto rest = decoder->flush();
    EXPECT_TRUE(rest.has_value()) << rest.error().text();
    if (rest) {
      for (auto& p : *rest) pictures.push_back(std::move(p));
    }
    EXPECT_EQ(pictures.size(), frames.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].width, W) << "picture " << i;
      EXPECT_EQ(pictures[i].height, H) << "picture " << i;
      EXPECT_EQ(pictures[i].luma.size(), std::size_t(W) * H) << "picture " << i;
      EXPECT_EQ(pictures[i].chroma.size(), std::size_t(W) * H / 2) << "picture " << i;
    }
    return pictures;
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // The sender's clock: moves only when the test says so.
  std::chrono::steady_clock::time_point now_ = start_;
  std::shared_ptr<transport::DatagramSealer> host_link_;
  std::shared_ptr<transport::DatagramSealer> device_link_;
  std::unique_ptr<transport::FrameSender> sender_;
  std::unique_ptr<test_device::VideoReceiver> receiver_;
  transport::SendStats stats_;
  std::uint64_t sent_ = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> luma_;  // by pts: what the encoder was given
};

struct CodecCase {
  const char* name;
  VideoCodec codec;
  bool rate_change_in_place;  // the encoder changes its rate without starting over
};

const CodecCase CODECS[] = {
    {"H264", VideoCodec::h264, true},
    {"Hevc", VideoCodec::hevc, false},
    {"Av1", VideoCodec::av1, false},
};

class CodecToDeviceTest : public EncodeToDeviceTest, public ::testing::WithParamInterface<CodecCase> {
 protected:
  void SetUp() override {
    if (auto missing = missing_codec(GetParam().codec)) GTEST_SKIP() << *missing;
    EncodeToDeviceTest::SetUp();
  }
};

TEST_P(CodecToDeviceTest, FramesArriveSealedAndDecodeToThePicture) {
  const CodecCase& c = GetParam();
  auto e = open_codec(c.codec, 8000);
  ASSERT_TRUE(e.has_value()) << e.error().text();

  encode_and_send(*e, 0, 12);
  ASSERT_FALSE(HasFailure());
  device_requests_keyframe();
  ASSERT_FALSE(HasFailure());
  encode_and_send(*e, 12, 12, 12);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(e->missed_keyframes, 0u);

  // Only the first frame and the requested one are keyframes.
  expect_frames_as_sent(c.codec, 24, {0, 12});
  const auto& frames = receiver_->frames();
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].keyframe, i == 0 || i == 12) << i;

  // Every frame decodes, to the size sent, close to what the encoder was given (8000 kbit/s is
  // plenty for this picture with every codec).
  const auto pictures = decode_all(c.codec);
  ASSERT_FALSE(HasFailure());
  auto ref = luma_.begin();
  for (std::size_t i = 0; i < pictures.size(); ++i, ++ref) {
    EXPECT_GT(luma_psnr(pictures[i].luma, ref->second), 35.0) << "frame " << i;
  }
  EXPECT_TRUE(pictures[0].keyframe);
  EXPECT_TRUE(pictures[12].keyframe);
}

TEST_P(CodecToDeviceTest, LiveBitrateChangeShrinksTheFramesAndTheStreamStillDecodes) {
  const CodecCase& c = GetParam();
  constexpr std::uint64_t STRETCH = 60;
  constexpr std::uint64_t SETTLE = 10;  // frames the rate control gets to follow a change
  constexpr int NOISE = 40;
  auto e = open_codec(c.codec, 4000);
  ASSERT_TRUE(e.has_value()) << e.error().text();

  encode_and_send(*e, 0, STRETCH, std::nullopt, NOISE);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(set_mean_bitrate(*e, 250'000).has_value());
  encode_and_send(*e, STRETCH, STRETCH, std::nullopt, NOISE);
  ASSERT_FALSE(HasFailure());

  expect_frames_as_sent(c.codec, 2 * STRETCH, {0});
  const auto& frames = receiver_->frames();
  if (c.rate_change_in_place) {
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].keyframe) << "frame " << i;
  }

  // Average delta-frame size of each stretch once the rate control had time to follow.
  auto average = [&](std::uint64_t from, std::uint64_t to) {
    std::uint64_t bytes = 0, count = 0;
    for (std::uint64_t i = from; i < to; ++i) {
      if (frames[i].keyframe) continue;
      bytes += frames[i].bytes.size();
      ++count;
    }
    return count ? bytes / count : 0;
  };
  const std::uint64_t high = average(SETTLE, STRETCH);
  const std::uint64_t low = average(STRETCH + SETTLE, 2 * STRETCH);
  ASSERT_GT(low, 0u);
  EXPECT_LT(low * 4, high) << "bytes per frame at 4000 kbit/s: " << high << ", at 250 kbit/s: " << low;

  // The stream decodes across the change: one picture of the sent size per frame.
  decode_all(c.codec);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecToDeviceTest, ::testing::ValuesIn(CODECS),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaro::encode

#endif  // LUMARO_HAVE_LIBAV
