// The encoding path end to end: test image, NV12 conversion and the libx264 session encoder,
// sent by the FrameSender over a sealed in-memory link, reassembled by the test device's
// VideoReceiver and decoded by its VideoDecoder.
#ifdef LUMARO_HAVE_LIBAV

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "encode_fixture.h"
#include "lumaro/encode/annexb.h"
#include "lumaro/host_core/test_image.h"
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/test_device/video_decoder.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/lossy_link.h"

namespace lumaro::encode {
namespace {

using namespace lumaro::platform;
using namespace std::chrono_literals;
using protocol::VideoCodec;
using testing::EncodeSimTest;
using testing::LUID_A;

double luma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  const double mse = se / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

transport::ChannelKeys keys(std::uint8_t send, std::uint8_t recv) {
  const std::vector<std::uint8_t> s(32, send), r(32, recv);
  return {transport::SecretBytes::from(s), transport::SecretBytes::from(r)};
}

class EncodeToDeviceTest : public EncodeSimTest {
 protected:
  static constexpr std::uint32_t W = 320;
  static constexpr std::uint32_t H = 180;
  static constexpr std::uint32_t EPOCH = 7;

  void SetUp() override {
    EncodeSimTest::SetUp();
    mf_linux::install_libavcodec_encoders();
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

  // Encodes test-image frames [first, first + n) and sends each one as it comes out; `key_at`
  // is a frame forced to be a keyframe.
  void encode_and_send(SessionEncoder& e, std::uint64_t first, std::uint64_t n,
                       std::optional<std::uint64_t> key_at = std::nullopt) {
    auto tex = bgra(W, H);
    host_core::TestImage image(W, H);
    const std::uint64_t expected = sent_ + n;
    for (std::uint64_t i = first; i < first + n; ++i) {
      image.render(i);
      device_.context->update_subresource(tex, 0, nullptr, image.pixels().data(), W * 4, 0);
      for (int tries = 0; e.input_requests == 0 && tries < 200; ++tries) collect(e, 50ms);
      ASSERT_GT(e.input_requests, 0u) << "no input request for frame " << i;
      const std::uint64_t pts = i * 16667;
      std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
      convert_bgra_to_nv12(image.pixels().data(), W, H, W * 4, Nv12Planes{y.data(), uv.data(), W, H, W});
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

bool has_idr(const base::Bytes& frame) {
  for (auto unit : split_nal_units(frame)) {
    if ((unit[0] & 0x1F) == 5) return true;
  }
  return false;
}

TEST_F(EncodeToDeviceTest, H264FramesArriveSealedAndDecodeToThePicture) {
  auto e = open_session_encoder(device_, LUID_A, EncoderConfig{W, H, 60000, 8000, VideoCodec::h264},
                                SourceFormat{W, H, 87}, log_.logger(), host_core::system_clock());
  ASSERT_TRUE(e.has_value()) << e.error().text();

  encode_and_send(*e, 0, 12);
  ASSERT_FALSE(HasFailure());

  // A while later the device asks for a keyframe; the sender serves it on the next frame.
  now_ += 2s;
  ASSERT_TRUE(receiver_->request_keyframe().has_value());
  for (int tries = 0; !sender_->keyframe_requested() && tries < 50; ++tries) {
    (void)sender_->poll_feedback(2ms);
  }
  ASSERT_TRUE(sender_->keyframe_requested());
  ASSERT_TRUE(sender_->take_keyframe_request(now_));
  encode_and_send(*e, 12, 12, 12);
  ASSERT_FALSE(HasFailure());

  const auto& frames = receiver_->frames();
  ASSERT_EQ(frames.size(), 24u);
  EXPECT_EQ(receiver_->stats().frames_lost, 0u);
  EXPECT_EQ(host_link_->stats()->sealed.load(), device_link_->stats()->opened.load());
  EXPECT_EQ(device_link_->stats()->rejected, 0u);

  auto decoder = test_device::VideoDecoder::create(VideoCodec::h264);
  ASSERT_TRUE(decoder.has_value()) << decoder.error().text();
  std::vector<test_device::DecodedPicture> pictures;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].number, i);
    EXPECT_EQ(frames[i].pts_us, i * 16667);
    const bool key = i == 0 || i == 12;
    EXPECT_EQ(frames[i].keyframe, key) << i;
    EXPECT_EQ(has_idr(frames[i].bytes), key) << i;
    auto out = decoder->decode(frames[i].bytes);
    ASSERT_TRUE(out.has_value()) << i << ": " << out.error().text();
    for (auto& p : *out) pictures.push_back(std::move(p));
  }
  auto rest = decoder->flush();
  ASSERT_TRUE(rest.has_value()) << rest.error().text();
  for (auto& p : *rest) pictures.push_back(std::move(p));

  // Every frame decodes, to the size sent, close to what the encoder was given.
  ASSERT_EQ(pictures.size(), frames.size());
  auto ref = luma_.begin();
  for (std::size_t i = 0; i < pictures.size(); ++i, ++ref) {
    ASSERT_EQ(pictures[i].width, W);
    ASSERT_EQ(pictures[i].height, H);
    EXPECT_EQ(pictures[i].chroma.size(), std::size_t(W) * H / 2);
    EXPECT_GT(luma_psnr(pictures[i].luma, ref->second), 35.0) << "frame " << i;
  }
  EXPECT_TRUE(pictures[12].keyframe);
}

}  // namespace
}  // namespace lumaro::encode

#endif  // LUMARO_HAVE_LIBAV
