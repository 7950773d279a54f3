// Test support: a simulated computer with two adapters on a fake clock, the simulated encoders
// and fault table installed for one test, BGRA source textures, and a logger that keeps lines;
// fixed channel keys for sealed links and the luma PSNR of a decoded picture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lumaro/capture/captured_frame.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/encode/session_encoder.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/media_foundation_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/transport/session_keys.h"

namespace lumaro::encode::test {

using test_support::FakeClock;
using test_support::LogLines;

// Keys of one side of a sealed test link; the other side swaps the two bytes.
inline transport::ChannelKeys keys(std::uint8_t send, std::uint8_t recv) {
  const std::vector<std::uint8_t> s(32, send), r(32, recv);
  return {base::SecretBytes::from(s), base::SecretBytes::from(r)};
}

// The PSNR in dB of two luma planes of one size (99 when they are equal).
inline double luma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  const double mse = se / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

inline constexpr const char* TWO_ADAPTERS = R"(
adapter description="Sim GPU A" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=64 height=48
adapter description="Sim GPU B" luid=0x5678:0
output name="\\\\.\\DISPLAY2" width=64 height=48
)";
inline constexpr std::uint64_t LUID_A = 0x1234;
inline constexpr std::uint64_t LUID_B = 0x5678;

inline platform::media_foundation::sim::SimEncoderSpec sim_spec(
    std::u16string name, std::uint64_t luid = LUID_A,
    const platform::win32::Guid& subtype = platform::media_foundation::MFVideoFormat_H264) {
  platform::media_foundation::sim::SimEncoderSpec spec;
  spec.friendly_name = std::move(name);
  spec.adapter_luid = luid;
  spec.options.subtype = subtype;
  return spec;
}

class EncodeSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The encoder tests pin the software encoders, also on a machine with a VA-API device.
    ::setenv("LUMARO_VAAPI", "0", 1);
    auto loaded = platform::sim::load_scenario(TWO_ADAPTERS, time_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    computer_ = *loaded;
    platform::sim::SimComputer::install(computer_);
    platform::media_foundation::sim::install_sim_faults();
    auto monitors = capture::enum_adapters_outputs();
    ASSERT_TRUE(monitors.has_value()) << monitors.error().text();
    ASSERT_EQ(monitors->size(), 2u);
    auto device = capture::create_d3d_device(monitors->front().adapter);
    ASSERT_TRUE(device.has_value()) << device.error().text();
    device_ = *device;
  }
  void TearDown() override {
    platform::media_foundation::install_transform_catalog(nullptr);
    platform::media_foundation::sim::remove_sim_faults();
    platform::sim::SimComputer::install(nullptr);
  }

  std::vector<std::shared_ptr<platform::media_foundation::sim::SimEncoder>> install(
      std::vector<platform::media_foundation::sim::SimEncoderSpec> specs) {
    return platform::media_foundation::sim::install_sim_encoders(std::move(specs));
  }

  // A BGRA texture of one colour (0xAARRGGBB) on the session's device.
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> bgra(std::uint32_t w, std::uint32_t h,
                                                                    std::uint32_t argb = 0xFF336699) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      px[i] = argb & 0xFF;
      px[i + 1] = (argb >> 8) & 0xFF;
      px[i + 2] = (argb >> 16) & 0xFF;
      px[i + 3] = argb >> 24;
    }
    return texture(w, h, px);
  }
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> texture(std::uint32_t w, std::uint32_t h,
                                                                       const std::vector<std::uint8_t>& px) {
    platform::graphics::Texture2DDesc desc;
    desc.width = w;
    desc.height = h;
    desc.bind_flags = platform::graphics::D3D11_BIND_SHADER_RESOURCE | platform::graphics::D3D11_BIND_RENDER_TARGET;
    platform::graphics::SubresourceData init{px.data(), w * 4, 0};
    auto t = device_.device->create_texture_2d(desc, &init);
    EXPECT_TRUE(t.has_value());
    return t ? *t : nullptr;
  }
  capture::CapturedFrame frame_of(const platform::graphics::ComPtr<platform::graphics::D3dTexture2D>& t,
                                  std::uint64_t captured_us = 0) {
    const auto desc = t->get_desc();
    capture::CapturedFrame f;
    f.texture = t;
    f.width = desc.width;
    f.height = desc.height;
    f.format = desc.format;
    f.captured_us = captured_us;
    return f;
  }

  static EncoderConfig config(std::uint32_t w = 64, std::uint32_t h = 48,
                              protocol::VideoCodec codec = protocol::VideoCodec::h264) {
    return EncoderConfig{w, h, 60000, 8000, codec};
  }

  std::expected<SessionEncoder, base::TextError> open(const EncoderConfig& c = config(),
                                                      std::uint64_t luid = LUID_A) {
    return open_session_encoder(device_, luid, c, SourceFormat{c.width, c.height, 87}, log_.logger(), *time_);
  }

  // Pumps with no wait until the encoder has asked for input.
  void await_input(SessionEncoder& e) {
    for (int i = 0; i < 10 && e.input_requests == 0; ++i) ASSERT_TRUE(pump_encoder(e, {}).has_value());
    ASSERT_GT(e.input_requests, 0u);
  }

  std::shared_ptr<FakeClock> time_ = std::make_shared<FakeClock>(std::chrono::seconds(100));
  std::shared_ptr<platform::sim::SimComputer> computer_;
  capture::GraphicsDevice device_;
  LogLines log_;
};

}  // namespace lumaro::encode::test
