/*
 * Tests the simulated Direct3D layer through its public interface: error texts, resource creation,
 * copies, mapping, drawing, compiling and device loss. The fixture builds a small computer with
 * one adapter, then reaches a device and its context through factory and adapter, as an
 * application would. Tests act through the device and context, then check results by reading
 * texels back or by asking the computer for its counters. Invalid context calls return no error,
 * so their effect shows only in unchanged bytes and in the count of dropped calls.
 */
#include "lumaro/platform/graphics_sim.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lumaro/platform/graphics.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::sim;

namespace lumaro::platform::graphics {
namespace {

using platform::sim::SimComputer;

// The test framework builds a new fixture for each test, so counters, memory use and removed
// devices do not carry over. Registered CPU shaders do, as their registry belongs to the whole
// process.
class GraphicsSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim::AdapterSpec adapter;
    adapter.description = u"GPU";
    // 1 MiB, which holds 262144 texels of 4 bytes. It is kept this small so that a modest texture
    // can exhaust it.
    adapter.memory_bytes = 1 << 20;
    // The first adapter, reached as 0 in enum_adapters1, memory_in_use and remove_devices.
    computer_->add_adapter(adapter);
    auto factory = platform::graphics::sim::create_sim_factory(computer_);
    ASSERT_TRUE(factory.has_value());
    auto adapter1 = (*factory)->enum_adapters1(0);
    ASSERT_TRUE(adapter1.has_value());
    adapter_ = *adapter1;
    // An explicit adapter goes with the driver type UNKNOWN; DeviceCreationChecksItsArguments
    // covers the other case.
    auto created = d3d11_create_device(adapter_, D3D_DRIVER_TYPE_UNKNOWN, D3D11_CREATE_DEVICE_BGRA_SUPPORT, {},
                                       D3D11_SDK_VERSION);
    ASSERT_TRUE(created.has_value());
    device_ = created->device;
    context_ = created->context;
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On
  // failure the test goes on with a null texture.
  ComPtr<D3dTexture2D> texture(std::uint32_t w, std::uint32_t h, std::uint32_t bind = D3D11_BIND_SHADER_RESOURCE |
                                                                                         D3D11_BIND_RENDER_TARGET) {
    Texture2DDesc desc;
    desc.width = w;
    desc.height = h;
    desc.bind_flags = bind;
    auto t = device_->create_texture_2d(desc, nullptr);
    EXPECT_TRUE(t.has_value());
    return t ? *t : nullptr;
  }

  std::shared_ptr<SimComputer> computer_ = std::make_shared<SimComputer>();
  ComPtr<DxgiAdapter1> adapter_;
  ComPtr<D3dDevice> device_;
  ComPtr<D3dDeviceContext> context_;
};

TEST(WindowsErrorText, MessageAndCode) {
  EXPECT_EQ(hresult_text(E_ACCESSDENIED), "Access is denied. (0x80070005)");
  // A code without a known message yields just the number, padded to eight digits.
  EXPECT_EQ(hresult_text(0x0000ABCD), "0x0000ABCD");
  EXPECT_EQ(failed_text("DuplicateOutput", DXGI_ERROR_ACCESS_LOST),
            "DuplicateOutput failed: The desktop duplication interface is invalid. (0x887A0026)");
}

TEST_F(GraphicsSimTest, TextureDescriptionsAreChecked) {
  struct Case {
    Texture2DDesc desc;
    bool with_data;
    HResult expected;
  };
  // Every variant below starts from this valid 16x16 description and breaks one rule, so an error
  // has a single possible cause.
  auto base = [] {
    Texture2DDesc d;
    d.width = 16;
    d.height = 16;
    return d;
  };
  Texture2DDesc zero = base();
  zero.width = 0;
  Texture2DDesc wide = base();
  // One above 16384, the largest side of a 2D texture in Direct3D 11.
  wide.width = 16385;
  Texture2DDesc format = base();
  format.format = 103;
  Texture2DDesc mips = base();
  // Direct3D 11 itself reads 0 as a request for the full mip chain; this layer refuses it.
  mips.mip_levels = 0;
  // Content that can never be written later has to be given at creation. The same description is
  // therefore used twice below, failing without data and passing with it.
  Texture2DDesc immutable = base();
  immutable.usage = D3dUsage::Immutable;
  // A staging texture may be read by the CPU but not bound to the pipeline, so the bind flag is
  // what is wrong here.
  Texture2DDesc staging_bound = base();
  staging_bound.usage = D3dUsage::Staging;
  staging_bound.cpu_access_flags = D3D11_CPU_ACCESS_READ;
  staging_bound.bind_flags = D3D11_BIND_SHADER_RESOURCE;
  Texture2DDesc default_cpu = base();
  default_cpu.cpu_access_flags = D3D11_CPU_ACCESS_READ;
  Texture2DDesc too_big = base();
  too_big.width = 1024;
  too_big.height = 1024;  // 4 MiB on an adapter with 1 MiB
  const Case cases[] = {
      {base(), false, S_OK},
      {zero, false, E_INVALIDARG},
      {wide, false, E_INVALIDARG},
      {format, false, E_INVALIDARG},
      {mips, false, E_INVALIDARG},
      {immutable, false, E_INVALIDARG},
      {immutable, true, S_OK},
      {staging_bound, false, E_INVALIDARG},
      {default_cpu, false, E_INVALIDARG},
      {too_big, false, E_OUTOFMEMORY},
  };
  // 16 * 16 texels of 4 bytes are 1024 bytes, and one row is 16 * 4 = 64, the pitch in `initial`.
  const std::vector<std::uint8_t> data(16 * 16 * 4, 1);
  const SubresourceData initial{data.data(), 64, 0};
  // `t` ends with each turn and releases its texture, so the cases do not add up against the 1 MiB
  // limit.
  for (const Case& c : cases) {
    auto t = device_->create_texture_2d(c.desc, c.with_data ? &initial : nullptr);
    EXPECT_EQ(t ? S_OK : t.error(), c.expected) << c.desc.width << "x" << c.desc.height;
  }
  // Also shows that the refused creations, above all the one that ran out of memory, left nothing
  // reserved.
  EXPECT_EQ(computer_->memory_in_use(0), 0u);  // every texture was released again
}

TEST_F(GraphicsSimTest, OutOfBoundsCopiesAreDroppedNotPerformed) {
  auto small = texture(4, 4);
  auto large = texture(8, 8);
  // Left, top, front, right, bottom, back: the box reaches 9 in a texture of 8, one texel too far
  // on both axes.
  const Box outside{2, 2, 0, 9, 9, 1};
  context_->copy_subresource_region(small, 0, 0, 0, 0, large, 0, &outside);
  context_->copy_subresource_region(small, 0, 3, 3, 0, large, 0, nullptr);  // 8x8 into 4x4 at (3,3)
  // copy_resource needs equal sizes, and 8x8 into 4x4 is not cut down to fit.
  context_->copy_resource(small, large);
  const std::vector<std::uint8_t> data(4, 0xFF);
  // Fits in height, as row 3 exists, but runs to column 5 of 4.
  const Box past{3, 3, 0, 5, 4, 1};
  context_->update_subresource(small, 0, &past, data.data(), 8, 0);
  // One for each of the four calls above; the creations are not counted.
  EXPECT_EQ(computer_->calls(sim::DROPPED_CALL), 4u);
  // 4 * 4 * 4 = 64 bytes, still the zeros the texture was made with. A clipped copy would have
  // left a mark in the case of the last update.
  EXPECT_EQ(platform::graphics::sim::texture_bytes(small), std::vector<std::uint8_t>(64, 0));
}

TEST_F(GraphicsSimTest, StagingTextureReadsBackThroughMap) {
  auto source = texture(2, 2);
  const std::uint8_t pixels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  context_->update_subresource(source, 0, nullptr, pixels, 8, 0);
  Texture2DDesc desc;
  desc.width = 2;
  desc.height = 2;
  desc.usage = D3dUsage::Staging;
  desc.cpu_access_flags = D3D11_CPU_ACCESS_READ;
  auto staging = device_->create_texture_2d(desc, nullptr);
  ASSERT_TRUE(staging.has_value());
  // The GPU texture cannot be mapped, so the texels have to pass through a staging texture first.
  context_->copy_resource(*staging, source);
  auto mapped = context_->map(*staging, 0, D3dMap::Read, 0);
  ASSERT_TRUE(mapped.has_value());
  // Comparing all 16 bytes at once also checks that the mapped rows follow each other without a
  // gap, 8 bytes per row.
  EXPECT_EQ(std::memcmp(mapped->data, pixels, 16), 0);
  context_->unmap(*staging, 0);
  EXPECT_FALSE(context_->map(source, 0, D3dMap::Read, 0).has_value());  // not CPU-readable
}

TEST_F(GraphicsSimTest, DrawFillsExactlyTheViewportPixels) {
  // Vertices 0, 1 and 2 become (-1,1), (3,1) and (-1,-3): one triangle large enough to cover the
  // whole viewport. For id 1, (1 * 2) & 2 is 2, and 2 * 2 - 1 is 3.
  register_cpu_shader("test.hlsl", "vs", CpuVertexProgram([](std::uint32_t id) {
                        const float x = static_cast<float>((id * 2) & 2);
                        const float y = static_cast<float>(id & 2);
                        return Float4{x * 2 - 1, 1 - y * 2, 0, 1};
                      }));
  // The position is the pixel's centre, so pixel 3 arrives as 3.5 and (3.5 - 0.5) / 255 is stored
  // as byte 3. Red thus holds the column and green the row.
  register_cpu_shader("test.hlsl", "ps", CpuPixelProgram([](const Float4& p, const ShaderInputs&) {
                        // encodes the pixel centre it ran for
                        return Float4{(p.x - 0.5f) / 255.0f, (p.y - 0.5f) / 255.0f, 0, 1};
                      }));
  // The empty bodies suffice because the compiler only looks for the declarations; the registered
  // programs above do the work.
  const std::string_view source = "float4 vs(uint id : SV_VertexID) { } float4 ps(float4 p) { }";
  auto vs_code = d3d_compile(source, "test.hlsl", "vs", "vs_4_0", 0, 0);
  auto ps_code = d3d_compile(source, "test.hlsl", "ps", "ps_4_0", 0, 0);
  ASSERT_TRUE(vs_code.bytecode && ps_code.bytecode);
  auto vs = device_->create_vertex_shader(*vs_code.bytecode);
  auto ps = device_->create_pixel_shader(*ps_code.bytecode);
  ASSERT_TRUE(vs && ps);
  EXPECT_FALSE(device_->create_pixel_shader(*vs_code.bytecode).has_value());  // a vertex shader's code

  auto target = texture(16, 16);
  auto rtv = device_->create_render_target_view(target);
  ASSERT_TRUE(rtv.has_value());
  // Blue marks the pixels the draw must leave alone.
  context_->clear_render_target_view(*rtv, {0, 0, 1, 1});
  context_->ia_set_primitive_topology(D3dPrimitiveTopology::TriangleList);
  context_->vs_set_shader(*vs);
  context_->ps_set_shader(*ps);
  // Left 3, top 5, width 4, height 2: columns 3 to 6 and rows 5 to 6, the same bounds as `inside`
  // below.
  const Viewport viewport{3, 5, 4, 2, 0, 1};
  context_->rs_set_viewports(std::span(&viewport, 1));
  const ComPtr<D3dRenderTargetView> targets[] = {*rtv};
  context_->om_set_render_targets(targets, nullptr);
  context_->draw(3, 0);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const bool inside = x >= 3 && x < 7 && y >= 5 && y < 7;
      // Alpha is the top byte, then red, green, blue. Pixel (3,5) must read 0xFF030500, and one
      // outside the viewport 0xFF0000FF.
      const std::uint32_t expected = inside ? 0xFF000000u | x << 16 | y << 8 : 0xFF0000FFu;
      EXPECT_EQ(platform::graphics::sim::texture_pixel(target, x, y), expected) << x << "," << y;
    }
  }
}

TEST_F(GraphicsSimTest, CompilerRefusesUnknownEntryPointsAndTargets) {
  auto missing = d3d_compile("float4 other() {}", "x.hlsl", "main", "ps_4_0", 0, 0);
  EXPECT_EQ(missing.hr, E_FAIL);
  ASSERT_TRUE(missing.errors.has_value());
  // The error blob includes its closing zero byte, so the expected text needs one as well.
  EXPECT_EQ(std::string(missing.errors->begin(), missing.errors->end()),
            std::string("x.hlsl(1,1): error X3501: 'main': entrypoint not found\n") + '\0');
  EXPECT_FALSE(missing.bytecode.has_value());
  // The source does declare main, so the target alone causes this failure.
  EXPECT_EQ(d3d_compile("float4 main() {}", "x.hlsl", "main", "gs_4_0", 0, 0).hr, E_FAIL);
  EXPECT_EQ(d3d_compile("float4 domain() {}", "x.hlsl", "main", "ps_4_0", 0, 0).hr, E_FAIL);  // not a whole name
  // Three bytes are fewer than the shortest bytecode that can be decoded.
  EXPECT_FALSE(device_->create_pixel_shader(std::vector<std::uint8_t>{1, 2, 3}).has_value());
}

TEST_F(GraphicsSimTest, RemovedDeviceFailsCreationAndIgnoresContextCalls) {
  // Made before the removal, so that there is a texture to write to afterwards.
  auto target = texture(4, 4);
  computer_->remove_devices(0, DXGI_ERROR_DEVICE_HUNG);
  EXPECT_EQ(device_->get_device_removed_reason(), DXGI_ERROR_DEVICE_HUNG);
  Texture2DDesc desc;
  desc.width = 4;
  desc.height = 4;
  auto t = device_->create_texture_2d(desc, nullptr);
  ASSERT_FALSE(t.has_value());
  // Creation reports the general code whatever the cause; the cause given to remove_devices comes
  // from get_device_removed_reason.
  EXPECT_EQ(t.error(), DXGI_ERROR_DEVICE_REMOVED);
  const std::vector<std::uint8_t> data(64, 0xFF);
  context_->update_subresource(target, 0, nullptr, data.data(), 16, 0);
  // The texture object outlives the removal and can still be inspected, but the update must not
  // have reached it.
  EXPECT_EQ(platform::graphics::sim::texture_bytes(target), std::vector<std::uint8_t>(64, 0));
  // A device made afterwards works again.
  auto created = d3d11_create_device(adapter_, D3D_DRIVER_TYPE_UNKNOWN, 0, {}, D3D11_SDK_VERSION);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->device->get_device_removed_reason(), S_OK);
}

// Each call has one thing wrong in arguments that are otherwise accepted. In order: a driver type
// other than UNKNOWN with an adapter, an unknown flag, a wrong SDK version (the valid one is 7),
// and UNKNOWN without an adapter.
TEST_F(GraphicsSimTest, DeviceCreationChecksItsArguments) {
  EXPECT_EQ(d3d11_create_device(adapter_, D3D_DRIVER_TYPE_HARDWARE, 0, {}, 7).error(), E_INVALIDARG);
  EXPECT_EQ(d3d11_create_device(adapter_, D3D_DRIVER_TYPE_UNKNOWN, 0x40000000, {}, 7).error(), E_INVALIDARG);
  EXPECT_EQ(d3d11_create_device(adapter_, D3D_DRIVER_TYPE_UNKNOWN, 0, {}, 6).error(), E_INVALIDARG);
  EXPECT_EQ(d3d11_create_device(nullptr, D3D_DRIVER_TYPE_UNKNOWN, 0, {}, 7).error(), E_INVALIDARG);
  // The debug flag is a known one, so it is refused with a code of its own and not with
  // E_INVALIDARG.
  EXPECT_EQ(d3d11_create_device(adapter_, D3D_DRIVER_TYPE_UNKNOWN, D3D11_CREATE_DEVICE_DEBUG, {}, 7).error(),
            0x887A002Du);
}

}  // namespace
}  // namespace lumaro::platform::graphics
