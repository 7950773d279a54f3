#include "lumaro/platform/media_foundation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "lumaro/platform/d3d11_video.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/media_foundation_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::media_foundation {
namespace {

TEST(AttributesTest, TypedReadsAndErrors) {
  MfAttributes a;
  a.set_uint32(MF_MT_INTERLACE_MODE, 2);
  a.set_blob(MF_MT_MPEG_SEQUENCE_HEADER, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(*a.get_uint32(MF_MT_INTERLACE_MODE), 2u);
  EXPECT_EQ(a.get_uint64(MF_MT_INTERLACE_MODE).error(), MF_E_INVALIDTYPE);
  EXPECT_EQ(a.get_uint32(MF_MT_SUBTYPE).error(), MF_E_ATTRIBUTENOTFOUND);
  EXPECT_EQ(*a.get_blob_size(MF_MT_MPEG_SEQUENCE_HEADER), 3u);
  std::array<std::uint8_t, 2> small{};
  EXPECT_EQ(a.get_blob(MF_MT_MPEG_SEQUENCE_HEADER, small).error(), MF_E_BUFFERTOOSMALL);
  EXPECT_EQ(hresult_text(MF_E_SAMPLEALLOCATOR_EMPTY),
            "No more samples are available in the sample allocator. (0xC00D4A3E)");
  EXPECT_EQ(hresult_text(0x12345678), "0x12345678");
  EXPECT_EQ(guid_text(CODECAPI_AVEncSliceControlSize), "92F51DF3-07A5-4172-AEFE-C69CA3B60E35");
}

TEST(ConvertTest, UniformColoursSurviveScaling) {
  const std::uint32_t sw = 10, sh = 6, dw = 4, dh = 4;
  std::vector<std::uint8_t> bgra(sw * sh * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = 0;
    bgra[i + 1] = 0;
    bgra[i + 2] = 255;
    bgra[i + 3] = 255;
  }
  std::vector<std::uint8_t> y(dw * dh), uv(dw * dh / 2);
  convert_bgra_to_nv12(bgra.data(), sw, sh, sw * 4, Nv12Planes{y.data(), uv.data(), dw, dh, dw});
  for (auto v : y) EXPECT_EQ(v, 63);
  for (std::size_t i = 0; i < uv.size(); i += 2) {
    EXPECT_EQ(uv[i], 102);
    EXPECT_EQ(uv[i + 1], 240);
  }
}

TEST(ConvertTest, HalvingAveragesNeighbours) {
  // Columns alternate black and white: halved, every pixel is mid grey.
  const std::uint32_t sw = 8, sh = 4;
  std::vector<std::uint8_t> bgra(sw * sh * 4);
  for (std::uint32_t yy = 0; yy < sh; ++yy) {
    for (std::uint32_t x = 0; x < sw; ++x) {
      const std::uint8_t v = (x % 2) ? 255 : 0;
      std::uint8_t* p = bgra.data() + (yy * sw + x) * 4;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  std::vector<std::uint8_t> y(4 * 2), uv(4);
  convert_bgra_to_nv12(bgra.data(), sw, sh, sw * 4, Nv12Planes{y.data(), uv.data(), 4, 2, 4});
  for (auto v : y) EXPECT_NEAR(v, 126, 1);
}

// Scaled, the blit's banded conversion gives the bytes of the conversion in one pass.
TEST(ConvertTest, BandedScalingMatchesOnePass) {
  const std::uint32_t sw = 1366, sh = 768, dw = 1280, dh = 720;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bgra(std::size_t{sw} * sh * 4);
  for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> y(std::size_t{dw} * dh), uv(std::size_t{dw} * dh / 2);
  std::vector<std::uint8_t> want_y = y, want_uv = uv;
  convert_bgra_to_nv12_banded(bgra.data(), sw, sh, sw * 4, Nv12Planes{y.data(), uv.data(), dw, dh, dw});
  convert_bgra_to_nv12(bgra.data(), sw, sh, sw * 4, Nv12Planes{want_y.data(), want_uv.data(), dw, dh, dw});
  EXPECT_TRUE(y == want_y);
  EXPECT_TRUE(uv == want_uv);
}

// The unscaled conversion, pixel by pixel, as the plain formula states it.
void reference_nv12(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, std::size_t pitch,
                    std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& uv, std::size_t out_pitch) {
  const auto at = [&](std::size_t px, std::size_t py, int c) -> std::int32_t { return bgra[py * pitch + px * 4 + c]; };
  const auto clamp = [](std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  for (std::size_t py = 0; py < (h & ~1u); ++py) {
    for (std::size_t px = 0; px < (w & ~1u); ++px) {
      y[py * out_pitch + px] =
          static_cast<std::uint8_t>((11966 * at(px, py, 2) + 40254 * at(px, py, 1) + 4064 * at(px, py, 0) +
                                     (16 << 16) + 32768) >> 16);
    }
  }
  for (std::size_t py = 0; py < (h & ~1u); py += 2) {
    for (std::size_t px = 0; px < (w & ~1u); px += 2) {
      std::int32_t s[3] = {};
      for (int c = 0; c < 3; ++c) s[c] = at(px, py, c) + at(px + 1, py, c) + at(px, py + 1, c) + at(px + 1, py + 1, c);
      uv[py / 2 * out_pitch + px] = clamp((-6598 * s[2] - 22186 * s[1] + 28784 * s[0] + (128 << 18) + (1 << 17)) >> 18);
      uv[py / 2 * out_pitch + px + 1] =
          clamp((28784 * s[2] - 26148 * s[1] - 2636 * s[0] + (128 << 18) + (1 << 17)) >> 18);
    }
  }
}

TEST(ConvertTest, Nv12MatchesThePlainFormulaOnOddSizesAndStrides) {
  struct Case {
    std::uint32_t w, h;
    std::size_t src_pad, dst_pad;
  };
  // Odd sizes leave the last column and row out; pads make the strides odd. 103 pixels take the
  // row kernels through whole blocks and a tail. An odd output stride starts the rows at every
  // offset within a cache line, and every other chroma row at an odd address.
  const Case cases[] = {{1, 1, 3, 1},     {3, 5, 1, 3},  {17, 9, 7, 5},   {33, 31, 5, 1},
                        {641, 359, 3, 7}, {64, 2, 0, 0}, {1920, 4, 0, 0}, {103, 7, 9, 3},
                        {96, 1081, 0, 0}, {641, 359, 1, 6}};
  // Random pixels, then pictures at the ends of the range: black, white, channels at 0, 255 or
  // random, and pure red, green or blue. Pad bytes are random.
  const auto channels = [](std::uint32_t r, std::uint32_t pick) {
    std::uint32_t pixel = 0;
    for (int c = 0; c < 4; ++c, pick /= 3) {
      const std::uint32_t v = pick % 3 == 0 ? 0 : pick % 3 == 1 ? 255 : (r >> (8 * c)) & 255;
      pixel |= v << (8 * c);
    }
    return pixel;
  };
  const std::pair<const char*, std::function<std::uint32_t(std::mt19937&)>> fills[] = {
      {"random", [](std::mt19937& rng) { return std::uint32_t(rng()); }},
      {"black", [](std::mt19937&) { return 0x00000000u; }},
      {"white", [](std::mt19937&) { return 0xffffffffu; }},
      {"saturated", [&](std::mt19937& rng) { return channels(rng(), rng()); }},
      {"primaries", [](std::mt19937& rng) { return 0xff000000u | 0xffu << (8 * (rng() % 3)); }},
  };
  struct Kernels {
    const char* name;
    Nv12Kernels kernels;
    bool banded = false;  // the blit's conversion: bands of rows on several threads
  };
  const Kernels kernel_sets[] = {{"fastest", Nv12Kernels::fastest},
                                 {"portable", Nv12Kernels::portable},
                                 {"avx2", Nv12Kernels::avx2},
                                 {"banded", Nv12Kernels::fastest, true}};
  std::mt19937 rng(42);
  for (const auto& k : kernel_sets) {
    if (!nv12_kernels_supported(k.kernels)) {
      std::printf("note: this processor has no AVX2; the %s kernels are not tested\n", k.name);
      continue;
    }
    for (const auto& [fill_name, fill] : fills) {
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << k.name << " kernels, " << fill_name << ", " << c.w << "x" << c.h);
        const std::size_t pitch = std::size_t(c.w) * 4 + c.src_pad;
        const std::size_t out_pitch = c.w + c.dst_pad;
        std::vector<std::uint8_t> bgra(pitch * c.h);
        for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
        for (std::size_t row = 0; row < c.h; ++row) {
          for (std::size_t x = 0; x < c.w; ++x) {
            const std::uint32_t pixel = fill(rng);
            std::memcpy(&bgra[row * pitch + x * 4], &pixel, 4);
          }
        }
        // Unwritten bytes keep their fill on both sides.
        std::vector<std::uint8_t> y(out_pitch * c.h, 0xA5), uv(out_pitch * ((c.h + 1) / 2), 0x5A);
        std::vector<std::uint8_t> want_y = y, want_uv = uv;
        const Nv12Planes planes{y.data(), uv.data(), c.w, c.h, static_cast<std::uint32_t>(out_pitch)};
        if (k.banded) {
          convert_bgra_to_nv12_banded(bgra.data(), c.w, c.h, static_cast<std::uint32_t>(pitch), planes);
        } else {
          convert_bgra_to_nv12(bgra.data(), c.w, c.h, static_cast<std::uint32_t>(pitch), planes, k.kernels);
        }
        reference_nv12(bgra, c.w, c.h, pitch, want_y, want_uv, out_pitch);
        EXPECT_EQ(y, want_y);
        EXPECT_EQ(uv, want_uv);
      }
    }
  }
}

class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = platform::sim::load_scenario("adapter description=\"GPU\" luid=0x1:0\n");
    ASSERT_TRUE(c.has_value());
    computer_ = *c;
    platform::sim::SimComputer::install(computer_);
    auto factory = create_dxgi_factory1();
    auto adapter = (*factory)->enum_adapters1(0);
    const std::uint32_t levels[] = {D3D_FEATURE_LEVEL_11_1};
    auto dev = d3d11_create_device(*adapter, D3D_DRIVER_TYPE_UNKNOWN, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels,
                                   D3D11_SDK_VERSION);
    ASSERT_TRUE(dev.has_value());
    device_ = dev->device;
  }
  void TearDown() override { platform::sim::SimComputer::install(nullptr); }

  std::shared_ptr<platform::sim::SimComputer> computer_;
  ComPtr<D3dDevice> device_;
};

TEST_F(AllocatorTest, SamplesReturnToThePoolWhenReleased) {
  auto created = mf_create_dxgi_device_manager();
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->manager->reset_device(device_, created->reset_token), S_OK);
  EXPECT_EQ(created->manager->reset_device(device_, created->reset_token + 1), E_INVALIDARG);
  auto allocator = *mf_create_video_sample_allocator_ex();
  auto callback = *allocator->query_callback();
  auto type = std::make_shared<MfMediaType>();
  type->set_guid(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  type->set_uint64(MF_MT_FRAME_SIZE, pack_2u32(64, 32));
  EXPECT_EQ(allocator->initialize_sample_allocator_ex(2, 2, nullptr, type), MF_E_NOT_INITIALIZED);
  ASSERT_EQ(allocator->set_direct_x_manager(created->manager), S_OK);
  ASSERT_EQ(allocator->initialize_sample_allocator_ex(2, 2, nullptr, type), S_OK);
  auto a = allocator->allocate_sample();
  auto b = allocator->allocate_sample();
  ASSERT_TRUE(a && b);
  (*a)->set_sample_time(42);
  EXPECT_EQ(allocator->allocate_sample().error(), MF_E_SAMPLEALLOCATOR_EMPTY);
  EXPECT_EQ(*callback->get_free_sample_count(), 0);
  auto buffer = *(*a)->get_buffer_by_index(0);
  auto dxgi = *buffer->query_dxgi_buffer();
  auto texture = *dxgi->get_resource();
  EXPECT_EQ(texture->get_desc().format, dxgi_format::NV12);
  EXPECT_EQ(*(*buffer->query_2d_buffer())->get_contiguous_length(), 64u * 32 * 3 / 2);
  a->reset();
  EXPECT_EQ(*callback->get_free_sample_count(), 1);
  auto again = allocator->allocate_sample();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)->get_sample_time().has_value());  // a returned sample starts afresh
}

TEST_F(AllocatorTest, FaultHookReachesTheSimulatedComputer) {
  media_foundation::sim::install_sim_faults();
  computer_->inject_fault("MFCreateMediaType", E_OUTOFMEMORY);
  EXPECT_EQ(mf_create_media_type().error(), E_OUTOFMEMORY);
  EXPECT_TRUE(mf_create_media_type().has_value());
  media_foundation::sim::remove_sim_faults();
}

// The blit reads a texture of its own device where it lies; only a texture it cannot read so goes
// through a staging copy, made at the first such blit (a failure to make it is that blit's) and
// kept for the next.
TEST_F(AllocatorTest, TheVideoProcessorMakesItsStagingCopyOnlyForTheFallback) {
  auto factory = create_dxgi_factory1();
  auto adapter = (*factory)->enum_adapters1(0);
  const std::uint32_t levels[] = {D3D_FEATURE_LEVEL_11_1};
  auto other = d3d11_create_device(*adapter, D3D_DRIVER_TYPE_UNKNOWN, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels,
                                   D3D11_SDK_VERSION);
  ASSERT_TRUE(other.has_value());
  constexpr std::uint32_t W = 4, H = 2;
  std::vector<std::uint8_t> red(W * H * 4);
  for (std::size_t i = 0; i < red.size(); i += 4) {
    red[i + 2] = 255;
    red[i + 3] = 255;
  }
  Texture2DDesc desc;
  desc.width = W;
  desc.height = H;
  desc.bind_flags = D3D11_BIND_SHADER_RESOURCE;
  const SubresourceData pixels{red.data(), W * 4, W * H * 4};
  auto here = device_->create_texture_2d(desc, &pixels);
  auto there = other->device->create_texture_2d(desc, &pixels);
  ASSERT_TRUE(here && there);

  auto video = *query_video_device(device_);
  auto context = *query_video_context1(device_->get_immediate_context());
  VideoProcessorContentDesc content;
  content.input_width = content.output_width = W;
  content.input_height = content.output_height = H;
  auto enumerator = *video->create_video_processor_enumerator(content);
  auto processor = *video->create_video_processor(enumerator, 0);
  auto out = *create_nv12_texture(device_, W, H, 1, D3D11_BIND_RENDER_TARGET, D3dUsage::Default);
  auto output = *video->create_video_processor_output_view(out, enumerator, VideoProcessorOutputViewDesc{});

  const std::uint64_t made = computer_->calls("CreateTexture2D");
  auto view_here = video->create_video_processor_input_view(*here, enumerator, VideoProcessorInputViewDesc{});
  auto view_there = video->create_video_processor_input_view(*there, enumerator, VideoProcessorInputViewDesc{});
  ASSERT_TRUE(view_here && view_there);
  const auto blit = [&](const ComPtr<D3dVideoProcessorInputView>& view) {
    VideoProcessorStream stream;
    stream.enable = true;
    stream.input_surface = view;
    return context->video_processor_blt(processor, output, 0, std::span(&stream, 1));
  };
  EXPECT_EQ(blit(*view_here), S_OK);
  EXPECT_EQ(nv12_planes(out, 0)->y[0], 63);  // red
  EXPECT_EQ(computer_->calls("CreateTexture2D"), made);

  computer_->inject_fault("CreateTexture2D", E_OUTOFMEMORY);
  EXPECT_EQ(blit(*view_there), E_OUTOFMEMORY);
  EXPECT_EQ(blit(*view_there), S_OK);
  EXPECT_EQ(blit(*view_there), S_OK);
  EXPECT_EQ(computer_->calls("CreateTexture2D"), made + 2);
}

}  // namespace
}  // namespace lumaro::platform::media_foundation
