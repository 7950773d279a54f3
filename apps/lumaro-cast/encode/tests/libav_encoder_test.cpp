// The encoders over libavcodec driven through the whole encoding path: test image, NV12
// conversion, the transform's work thread, the pump and the Annex-B scan; decoded again with
// libavcodec.
#ifdef LUMARO_HAVE_LIBAV

#include <gtest/gtest.h>

#include <map>

#include "encode_fixture.h"
#include "lumaro/encode/annexb.h"
#include "lumaro/host_core/test_image.h"
#include "lumaro/platform/media_foundation_linux.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// libx265 keeps a few buffers of every encoder it opens until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace lumaro::encode {
namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;
using namespace std::chrono_literals;
using protocol::VideoCodec;
using test::EncodeSimTest;
using test::LUID_A;
using test::luma_psnr;

class Decoder {
 public:
  explicit Decoder(VideoCodec codec) {
    const AVCodecID id = codec == VideoCodec::h264 ? AV_CODEC_ID_H264
                         : codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC
                                                     : AV_CODEC_ID_AV1;
    const AVCodec* c = avcodec_find_decoder(id);
    ctx_ = c ? avcodec_alloc_context3(c) : nullptr;
    if (ctx_ && avcodec_open2(ctx_, c, nullptr) < 0) avcodec_free_context(&ctx_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ctx_ != nullptr; }
  // Decodes one frame's bytes; gives the luma planes that came out.
  std::vector<std::vector<std::uint8_t>> decode(const base::Bytes& bytes) {
    std::vector<std::vector<std::uint8_t>> out;
    av_new_packet(packet_, static_cast<int>(bytes.size()));
    std::memcpy(packet_->data, bytes.data(), bytes.size());
    if (avcodec_send_packet(ctx_, packet_) < 0) ++errors;
    av_packet_unref(packet_);
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      std::vector<std::uint8_t> y(std::size_t(frame_->width) * frame_->height);
      for (int r = 0; r < frame_->height; ++r) {
        std::memcpy(y.data() + std::size_t(r) * frame_->width, frame_->data[0] + std::size_t(r) * frame_->linesize[0],
                    frame_->width);
      }
      out.push_back(std::move(y));
      av_frame_unref(frame_);
    }
    return out;
  }
  int errors = 0;

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

class LibavEncoderTest : public EncodeSimTest {
 protected:
  static constexpr std::uint32_t W = 640;
  static constexpr std::uint32_t H = 360;

  void SetUp() override {
    EncodeSimTest::SetUp();
    platform::media_foundation::linux::install_libavcodec_encoders();
  }

  bool has(VideoCodec codec) {
    for (const auto& e : platform::media_foundation::linux::available_encoders()) {
      if (e.subtype == codec_subtype(codec)) return true;
    }
    return false;
  }

  std::expected<SessionEncoder, base::TextError> open_real(VideoCodec codec, std::uint32_t kbps = 8000) {
    const EncoderConfig c{W, H, 60000, kbps, codec};
    return open_session_encoder(device_, LUID_A, c, SourceFormat{W, H, 87}, log_.logger(), host_core::system_clock());
  }

  struct Encoded {
    std::vector<transport::EncodedFrame> frames;
    std::map<std::uint64_t, std::vector<std::uint8_t>> luma;  // by pts: what the encoder was given
  };

  // Encodes test-image frames [first, first + n); `key_at` are the frame numbers forced to be
  // keyframes; `before` runs ahead of frame `at`.
  void encode(SessionEncoder& e, std::uint64_t first, std::uint64_t n, Encoded& out,
              const std::set<std::uint64_t>& key_at = {}) {
    auto tex = bgra(W, H);
    host_core::TestImage image(W, H);
    const std::size_t expected = out.frames.size() + n;
    for (std::uint64_t i = first; i < first + n; ++i) {
      image.render(i);
      device_.context->update_subresource(tex, 0, nullptr, image.pixels().data(), W * 4, 0);
      for (int tries = 0; e.input_requests == 0 && tries < 200; ++tries) collect(e, out, 50ms);
      ASSERT_GT(e.input_requests, 0u) << "no input request for frame " << i;
      const std::uint64_t pts = i * 16667;
      std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
      convert_bgra_to_nv12(image.pixels().data(), W, H, W * 4, Nv12Planes{y.data(), uv.data(), W, H, W});
      out.luma[pts] = std::move(y);
      auto submitted = submit_frame(e, frame_of(tex, pts), pts, key_at.contains(i));
      ASSERT_TRUE(submitted.has_value()) << submitted.error().text();
    }
    for (int tries = 0; out.frames.size() < expected && tries < 400; ++tries) collect(e, out, 50ms);
    ASSERT_EQ(out.frames.size(), expected);
  }

  void collect(SessionEncoder& e, Encoded& out, host_core::Duration wait) {
    auto frame = pump_encoder(e, wait);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    if (*frame) out.frames.push_back(std::move(**frame));
  }

  // Decodes every frame; the lowest luma PSNR against the encoder's input.
  double lowest_psnr(VideoCodec codec, const Encoded& enc) {
    Decoder decoder(codec);
    EXPECT_TRUE(decoder.ok());
    if (!decoder.ok()) return 0;
    double lowest = 99;
    std::size_t decoded = 0;
    for (const auto& f : enc.frames) {
      for (const auto& y : decoder.decode(f.bytes)) {
        EXPECT_EQ(y.size(), std::size_t(W) * H);
        if (y.size() != std::size_t(W) * H) return 0;
        const auto& ref = std::next(enc.luma.begin(), static_cast<std::ptrdiff_t>(decoded))->second;
        lowest = std::min(lowest, luma_psnr(y, ref));
        ++decoded;
      }
    }
    EXPECT_EQ(decoder.errors, 0);
    EXPECT_GE(decoded + 2, enc.frames.size());  // a decoder may hold the last frame or two
    return lowest;
  }

  void round_trip(VideoCodec codec, double min_psnr) {
    if (!has(codec)) GTEST_SKIP() << "libavcodec has no encoder for this codec";
    auto e = open_real(codec);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    Encoded enc;
    encode(*e, 0, 12, enc);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(enc.frames.front().keyframe);
    for (std::size_t i = 0; i < enc.frames.size(); ++i) EXPECT_EQ(enc.frames[i].pts_us, i * 16667);
    EXPECT_GT(lowest_psnr(codec, enc), min_psnr);
  }
};

TEST_F(LibavEncoderTest, H264RoundTripKeepsThePicture) { round_trip(VideoCodec::h264, 35.0); }
TEST_F(LibavEncoderTest, HevcRoundTripKeepsThePicture) { round_trip(VideoCodec::hevc, 35.0); }
TEST_F(LibavEncoderTest, Av1RoundTripKeepsThePicture) { round_trip(VideoCodec::av1, 30.0); }

TEST_F(LibavEncoderTest, H264KeyframeRequestGivesAnIdrWithParameterSets) {
  auto e = open_real(VideoCodec::h264);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  Encoded enc;
  encode(*e, 0, 10, enc, {6});
  ASSERT_FALSE(HasFailure());
  for (std::size_t i = 0; i < enc.frames.size(); ++i) {
    const bool expect_key = i == 0 || i == 6;
    EXPECT_EQ(enc.frames[i].keyframe, expect_key) << i;
    bool idr = false;
    bool sps = false;
    for (auto unit : split_nal_units(enc.frames[i].bytes)) {
      idr = idr || (unit[0] & 0x1F) == 5;
      sps = sps || (unit[0] & 0x1F) == 7;
    }
    EXPECT_EQ(idr, expect_key) << i;
    EXPECT_EQ(sps, expect_key) << i;
  }
  EXPECT_EQ(e->missed_keyframes, 0u);
}

TEST_F(LibavEncoderTest, H264BitrateChangeTakesEffect) {
  auto e = open_real(VideoCodec::h264, 8000);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  Encoded high;
  encode(*e, 0, 60, high);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(set_mean_bitrate(*e, 300000).has_value());
  Encoded low;
  encode(*e, 60, 60, low);
  ASSERT_FALSE(HasFailure());
  auto tail_bytes = [](const Encoded& enc) {
    std::uint64_t sum = 0;
    for (std::size_t i = enc.frames.size() - 30; i < enc.frames.size(); ++i) sum += enc.frames[i].bytes.size();
    return sum;
  };
  // The last half second keeps to the new rate (a quarter over at most) and is far below the old
  // one, which this simple picture does not fill.
  const std::uint64_t budget = 300000 / 8 / 2;
  EXPECT_LE(tail_bytes(low), budget + budget / 4) << tail_bytes(low);
  EXPECT_LT(tail_bytes(low) * 3, tail_bytes(high)) << tail_bytes(low) << " vs " << tail_bytes(high);
  // No keyframe was needed for the change.
  for (const auto& f : low.frames) EXPECT_FALSE(f.keyframe);
}

TEST_F(LibavEncoderTest, ProbeFindsEveryLibavcodecEncoder) {
  const VideoCodec codecs[] = {VideoCodec::h264, VideoCodec::hevc, VideoCodec::av1};
  auto results = probe_codecs(device_, LUID_A, 1280, 720, 8000, codecs, log_.logger());
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(r.available, has(r.codec)) << r.text;
  EXPECT_EQ(results[0].text, "libx264 H.264 encoder");
}

}  // namespace
}  // namespace lumaro::encode

#endif  // LUMARO_HAVE_LIBAV
