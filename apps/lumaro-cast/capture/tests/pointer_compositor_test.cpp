/*
 * Checks how a mouse pointer is clipped, blended onto a target texture and removed again, on a
 * simulated Direct3D 11 device whose pixels can be read back. A test hands a PointerImage to
 * set_shape(), gets a clipped PointerPatch from pointer_patch(), and calls draw_pointer() with the
 * patch to erase and the patch to draw, either of which may be absent. The compositor keeps the
 * covered pixels between calls, so the patch drawn last has to be handed back as the previous one
 * for the image to be restored. Further tests make single Direct3D calls fail and compare the
 * error texts.
 */
#include "lumaro/capture/pointer_compositor.h"

#include <gtest/gtest.h>

#include <thread>

#include "sim_fixture.h"

namespace lumaro::capture {
namespace {

using platform::graphics::ComPtr;
using platform::graphics::D3dTexture2D;
using test::SimTest;

constexpr std::uint32_t WHITE = 0xFFFFFFFF;
constexpr std::uint32_t BLACK = 0xFF000000;

// A BGRA pixel from 0xAARRGGBB.
std::array<std::uint8_t, 4> bgra(std::uint32_t argb) {
  // Each cast keeps the low eight bits, so no masks are needed: 0xFF102030 gives 0x30, 0x20, 0x10,
  // 0xFF.
  return {static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 8), static_cast<std::uint8_t>(argb >> 16),
          static_cast<std::uint8_t>(argb >> 24)};
}

// Pixels are appended in the order given, four bytes each and without row padding. The caller must
// supply width x height values; the count is not checked here.
PointerImage image_of(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& argb,
                      Composition composition) {
  PointerImage image;
  image.width = width;
  image.height = height;
  image.composition = composition;
  for (std::uint32_t p : argb) {
    const auto b = bgra(p);
    image.pixels.insert(image.pixels.end(), b.begin(), b.end());
  }
  return image;
}

// Gives each test a fresh device and compositor. googletest skips the test body when SetUp() fails
// fatally, so the tests can use compositor_ without checking that it holds a value.
class CompositorTest : public SimTest {
 protected:
  void SetUp() override {
    load(test::ONE_MONITOR);
    // The order is fixed: the monitor comes from the scenario just loaded, and the compositor
    // needs the opened device.
    open_first_monitor();
    auto compositor = PointerCompositor::create(device_);
    ASSERT_TRUE(compositor.has_value()) << compositor.error().text();
    compositor_.emplace(std::move(*compositor));
  }

  // The texture is created without initial data, so a test that compares pixels has to call fill()
  // first. The growth test looks at sizes alone and does without.
  CompositorTarget target(std::uint32_t width, std::uint32_t height) {
    platform::graphics::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.bind_flags = platform::graphics::D3D11_BIND_SHADER_RESOURCE | platform::graphics::D3D11_BIND_RENDER_TARGET;
    auto texture = device_.device->create_texture_2d(desc, nullptr);
    EXPECT_TRUE(texture.has_value());
    return {*texture, width, height, platform::graphics::dxgi_format::B8G8R8A8_UNORM};
  }

  // Fills the target with f(x, y).
  template <class F>
  void fill(const CompositorTarget& t, F f) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t y = 0; y < t.height; ++y) {
      for (std::uint32_t x = 0; x < t.width; ++x) {
        const auto b = bgra(f(x, y));
        bytes.insert(bytes.end(), b.begin(), b.end());
      }
    }
    // The null box replaces the whole texture. Rows were packed without gaps, hence a row pitch of
    // width x 4 bytes.
    device_.context->update_subresource(t.texture, 0, nullptr, bytes.data(), t.width * 4, 0);
  }

  static std::uint32_t at(const CompositorTarget& t, std::uint32_t x, std::uint32_t y) {
    return platform::graphics::sim::texture_pixel(t.texture, x, y);
  }

  // Builds the patch for a visible pointer with a shape, clipped to the target; a position
  // entirely outside fails the expectation. The size comes from the arguments, not from the shape
  // set in the compositor, so a test can draw an 8x8 shape through a 4x4 patch.
  PointerPatch patch_at(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, const CompositorTarget& t,
                        std::uint64_t generation = 1) {
    auto patch = pointer_patch(PointerState{x, y, true, true, w, h, generation}, t.width, t.height);
    EXPECT_TRUE(patch.has_value());
    return *patch;
  }

  // Optional because a compositor can be made only once the device exists; it stays empty until
  // the end of SetUp().
  std::optional<PointerCompositor> compositor_;
};

TEST(PointerPatch, ClipsToTheImage) {
  const PointerState base{0, 0, true, true, 32, 32, 7};
  struct Case {
    std::int32_t x, y;
    bool visible, has_shape;
    std::optional<PointerPatch> expected;
  };
  // The patch holds left, top, right and bottom, with right and bottom exclusive, then the
  // unclipped position and the generation. At x = -16 a 32 wide pointer ends at column 16, so left
  // is 0 and right is 16, while -16 is kept to find the matching shape column. At x = -32 the
  // right edge is 0 and nothing remains. INT32_MAX + 32 does not fit in 32 bits, so the edges need
  // wider arithmetic.
  const Case cases[] = {
      {10, 20, true, true, PointerPatch{10, 20, 42, 52, 10, 20, 7}},
      {-16, 5, true, true, PointerPatch{0, 5, 16, 37, -16, 5, 7}},      // half off the left
      {90, 70, true, true, PointerPatch{90, 70, 100, 80, 90, 70, 7}},   // clipped right and bottom
      {-32, 0, true, true, std::nullopt},                               // just off the left
      {100, 0, true, true, std::nullopt},                               // off the right
      {0, -40, true, true, std::nullopt},                               // off the top
      {INT32_MAX, INT32_MAX, true, true, std::nullopt},                 // no overflow
      {INT32_MIN, INT32_MIN, true, true, std::nullopt},
      {10, 20, false, true, std::nullopt},                              // hidden
      {10, 20, true, false, std::nullopt},                              // no shape
  };
  for (const Case& c : cases) {
    PointerState s = base;
    s.x = c.x;
    s.y = c.y;
    s.visible = c.visible;
    s.has_shape = c.has_shape;
    EXPECT_EQ(pointer_patch(s, 100, 80), c.expected) << c.x << "," << c.y;
  }
}

// A monochrome shape stacks its AND mask above its XOR mask, so height 2 means one visible row.
// Read by column, AND 1100 and XOR 1010 give the pairs 1/1 (invert), 1/0 (transparent), 0/1
// (white) and 0/0 (black).
TEST_F(CompositorTest, XorRulesOverWhiteAndBlack) {
  // One row of a monochrome pointer: inverting, transparent, white, black; then masked colour that
  // replaces and that XORs.
  auto mono = convert_pointer_shape(PointerShapeKind::Monochrome, 4, 2, 1,
                                    std::vector<std::uint8_t>{0b11000000, 0b10100000});
  ASSERT_TRUE(mono.has_value());
  // Both pixels have the colour 0x102030 and differ only in the mask byte: 0x00 replaces the
  // background, 0xFF XORs with it.
  const std::vector<std::uint8_t> masked_bytes = {0x30, 0x20, 0x10, 0x00, 0x30, 0x20, 0x10, 0xFF};
  auto masked = convert_pointer_shape(PointerShapeKind::MaskedColor, 2, 1, 8, masked_bytes);
  ASSERT_TRUE(masked.has_value());

  struct Case {
    const PointerImage* image;
    std::uint32_t background;
    std::vector<std::uint32_t> expected;  // per shape column
  };
  // Over white the XOR pixel becomes FF^10, FF^20, FF^30 = EF, DF, CF. Over black, XOR and replace
  // give the same 0x102030, so it takes the white background to tell the two apart.
  const Case cases[] = {
      {&*mono, WHITE, {BLACK, WHITE, WHITE, BLACK}},
      {&*mono, BLACK, {WHITE, BLACK, WHITE, BLACK}},
      {&*masked, WHITE, {0xFF102030, 0xFFEFDFCF}},
      {&*masked, BLACK, {0xFF102030, 0xFF102030}},
      {&*masked, 0x80FFFFFF, {0x80102030, 0x80EFDFCF}},  // the image's own alpha stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.background);
    const CompositorTarget t = target(8, 4);
    fill(t, [&](std::uint32_t, std::uint32_t) { return c.background; });
    ASSERT_TRUE(compositor_->set_shape(*c.image).has_value());
    // Drawn at (2, 1) instead of the corner, so that shape column x must land on target column 2 +
    // x and there are neighbours to the left and above to check.
    ASSERT_TRUE(compositor_->draw_pointer(t, std::nullopt, patch_at(2, 1, c.image->width, 1, t)).has_value());
    for (std::uint32_t x = 0; x < c.expected.size(); ++x) {
      EXPECT_EQ(at(t, 2 + x, 1), c.expected[x]) << "column " << x;
    }
    EXPECT_EQ(at(t, 1, 1), c.background);  // around the patch nothing changes
    EXPECT_EQ(at(t, 2, 0), c.background);
  }
}

TEST_F(CompositorTest, AlphaBlendIsStraightAndKeepsTheImageAlpha) {
  const PointerImage shape = image_of(4, 1, {0x80000000, 0x00FF0000, 0xFFFF0000, 0x80FF0000}, Composition::AlphaBlend);
  ASSERT_TRUE(compositor_->set_shape(shape).has_value());
  const CompositorTarget t = target(4, 1);
  // The background alpha 0xC0 occurs nowhere in the shape, so a blend that wrote its own alpha
  // would show up in the results.
  fill(t, [](std::uint32_t, std::uint32_t) { return 0xC0FFFFFF; });
  ASSERT_TRUE(compositor_->draw_pointer(t, std::nullopt, patch_at(0, 0, 4, 1, t)).has_value());
  EXPECT_EQ(at(t, 0, 0), 0xC07F7F7Fu);  // black at alpha 128 over white: 255 - 255 x 128/255 = 127
  EXPECT_EQ(at(t, 1, 0), 0xC0FFFFFFu);  // alpha 0: unchanged
  EXPECT_EQ(at(t, 2, 0), 0xC0FF0000u);  // opaque red
  EXPECT_EQ(at(t, 3, 0), 0xC0FF7F7Fu);  // half red over white
}

TEST_F(CompositorTest, PointerHalfOffTheLeftDrawsItsVisibleColumns) {
  const PointerImage shape =
      image_of(4, 1, {0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004}, Composition::AlphaBlend);
  ASSERT_TRUE(compositor_->set_shape(shape).has_value());
  const CompositorTarget t = target(6, 2);
  fill(t, [](std::uint32_t, std::uint32_t) { return WHITE; });
  // The patch starts at target column 0 but remembers the position -2, so column 0 shows shape
  // column 0 - (-2) = 2, the pixel ending in 03. The blue values number the columns to make a
  // shift visible.
  const PointerPatch patch = patch_at(-2, 1, 4, 1, t);
  EXPECT_EQ(patch.left, 0u);
  EXPECT_EQ(patch.right, 2u);
  ASSERT_TRUE(compositor_->draw_pointer(t, std::nullopt, patch).has_value());
  EXPECT_EQ(at(t, 0, 1), 0xFF000003u);
  EXPECT_EQ(at(t, 1, 1), 0xFF000004u);
  EXPECT_EQ(at(t, 2, 1), WHITE);
}

TEST_F(CompositorTest, MovingThePointerLeavesNoTrail) {
  const PointerImage shape = image_of(3, 3, std::vector<std::uint32_t>(9, 0xFF00FF00), Composition::AlphaBlend);
  ASSERT_TRUE(compositor_->set_shape(shape).has_value());
  const CompositorTarget t = target(16, 12);
  // Red holds x and green holds y, so no two pixels are alike and a restore that is off by even
  // one pixel is noticed.
  auto desktop = [](std::uint32_t x, std::uint32_t y) { return 0xFF000000u | (x << 16) | (y << 8) | (x ^ y); };
  fill(t, desktop);

  const PointerPatch first = patch_at(2, 2, 3, 3, t);
  const PointerPatch second = patch_at(10, 7, 3, 3, t);
  ASSERT_TRUE(compositor_->draw_pointer(t, std::nullopt, first).has_value());
  // One call takes the first pointer away and draws the second. The old pixels must be put back
  // before the new ones are saved, because both pass through the same patch texture.
  ASSERT_TRUE(compositor_->draw_pointer(t, first, second).has_value());
  for (std::uint32_t y = 0; y < 12; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const bool pointer = x >= 10 && x < 13 && y >= 7 && y < 10;
      EXPECT_EQ(at(t, x, y), pointer ? 0xFF00FF00u : desktop(x, y)) << x << "," << y;
    }
  }
  // Hiding it restores the image exactly.
  ASSERT_TRUE(compositor_->draw_pointer(t, second, std::nullopt).has_value());
  for (std::uint32_t y = 0; y < 12; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) EXPECT_EQ(at(t, x, y), desktop(x, y)) << x << "," << y;
  }
  // Nothing is left bound to the context, so the textures can be used elsewhere.
  EXPECT_FALSE(platform::graphics::sim::ps_resource_bound(device_.context, 0));
  // Direct3D 11 does not let a texture be a shader input and a render target at the same time, so
  // a binding left behind could upset the next user of these textures.
  EXPECT_FALSE(platform::graphics::sim::ps_resource_bound(device_.context, 1));
  EXPECT_FALSE(platform::graphics::sim::render_target_bound(device_.context));
  // Draws and copies on a context return no result code, so a refused one shows up here only in
  // the simulator's count.
  EXPECT_EQ(computer_->calls(platform::graphics::sim::DROPPED_CALL), 0u);
}

TEST_F(CompositorTest, PatchTextureGrowsPerAxisAndTargetViewFollowsTheTarget) {
  const PointerImage shape = image_of(8, 8, std::vector<std::uint32_t>(64, 0xFF0000FF), Composition::AlphaBlend);
  ASSERT_TRUE(compositor_->set_shape(shape).has_value());
  const CompositorTarget t = target(32, 32);
  ASSERT_TRUE(compositor_->draw_pointer(t, std::nullopt, patch_at(0, 0, 4, 4, t)).has_value());
  EXPECT_EQ(compositor_->patch_width(), 4u);
  EXPECT_EQ(compositor_->patch_height(), 4u);
  // Each axis keeps its larger value: after 4x4, a 2x8 patch leaves the width at 4 and raises the
  // height to 8. The texture does not shrink to fit the smaller width.
  ASSERT_TRUE(compositor_->draw_pointer(t, std::nullopt, patch_at(0, 0, 2, 8, t)).has_value());
  EXPECT_EQ(compositor_->patch_width(), 4u);
  EXPECT_EQ(compositor_->patch_height(), 8u);
  EXPECT_EQ(compositor_->target_texture(), t.texture);

  const CompositorTarget other = target(20, 20);
  // A different target texture must replace the remembered one, or the pointer would be drawn into
  // the old image. The 3x3 patch fits the existing 4x8 texture, which is kept.
  ASSERT_TRUE(compositor_->draw_pointer(other, std::nullopt, patch_at(1, 1, 3, 3, other)).has_value());
  EXPECT_EQ(compositor_->target_texture(), other.texture);
  EXPECT_EQ(compositor_->patch_width(), 4u);  // big enough already
}

TEST_F(CompositorTest, RestoreIsSkippedWhenThePatchTextureIsTooSmall) {
  const PointerImage shape = image_of(2, 2, std::vector<std::uint32_t>(4, BLACK), Composition::AlphaBlend);
  ASSERT_TRUE(compositor_->set_shape(shape).has_value());
  const CompositorTarget t = target(8, 8);
  fill(t, [](std::uint32_t, std::uint32_t) { return WHITE; });
  ASSERT_TRUE(compositor_->draw_pointer(t, std::nullopt, patch_at(0, 0, 2, 2, t)).has_value());
  // A previous patch larger than anything saved is not restored (and is no error).
  const PointerPatch bogus{0, 0, 6, 6, 0, 0, 1};
  ASSERT_TRUE(compositor_->draw_pointer(t, bogus, std::nullopt).has_value());
  // Black is the pointer itself, still in place; a restore would have brought back white.
  EXPECT_EQ(at(t, 0, 0), BLACK);
  EXPECT_EQ(computer_->calls(platform::graphics::sim::DROPPED_CALL), 0u);
}

TEST_F(CompositorTest, WithoutShapeNothingIsDrawn) {
  const CompositorTarget t = target(4, 4);
  fill(t, [](std::uint32_t, std::uint32_t) { return WHITE; });
  // The patch is written by hand because set_shape() was never called. Drawing without a shape
  // counts as success and issues no Draw at all.
  ASSERT_TRUE(compositor_->draw_pointer(t, std::nullopt, PointerPatch{0, 0, 4, 4, 0, 0, 1}).has_value());
  EXPECT_EQ(at(t, 0, 0), WHITE);
  EXPECT_EQ(computer_->calls("Draw"), 0u);
}

TEST_F(CompositorTest, ShapeAndDrawFailures) {
  const PointerImage shape = image_of(2, 2, std::vector<std::uint32_t>(4, BLACK), Composition::AlphaBlend);
  computer_->inject_fault("CreateTexture2D", platform::win32::E_OUTOFMEMORY);
  auto set = compositor_->set_shape(shape);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "cannot upload the pointer shape: Not enough memory resources are available to "
                                "complete this operation. (0x8007000E)");
  EXPECT_FALSE(compositor_->has_shape());

  // The earlier CreateTexture2D fault was used up by one call, so this attempt gets past the
  // texture and on to the view. Code 0 means success with a null view, which is reported with a
  // text of its own.
  computer_->inject_fault("CreateShaderResourceView", 0);
  set = compositor_->set_shape(shape);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "CreateShaderResourceView returned nothing");

  PointerImage malformed = shape;
  // A 2x2 shape needs 16 bytes and this one has 15. It has to be turned down before the upload,
  // which takes its length from the dimensions and would read past the end of the vector.
  malformed.pixels.pop_back();
  set = compositor_->set_shape(malformed);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "cannot upload the pointer shape: The parameter is incorrect. (0x80070057)");

  // The shape is uploaded and the target created before the next fault is armed. Both go through
  // CreateTexture2D and would otherwise use up the fault meant for the patch texture.
  ASSERT_TRUE(compositor_->set_shape(shape).has_value());
  const CompositorTarget t = target(8, 8);
  computer_->inject_fault("CreateTexture2D", platform::win32::DXGI_ERROR_DEVICE_REMOVED);
  auto drawn = compositor_->draw_pointer(t, std::nullopt, patch_at(0, 0, 2, 2, t));
  ASSERT_FALSE(drawn.has_value());
  EXPECT_EQ(drawn.error().text(),
            "cannot create the pointer patch: The GPU device instance has been suspended. (0x887A0005)");

  // The failed draw stopped at the patch texture, before it had made a view of the target, so this
  // draw still has to call CreateRenderTargetView.
  computer_->inject_fault("CreateRenderTargetView", platform::win32::E_INVALIDARG);
  drawn = compositor_->draw_pointer(t, std::nullopt, patch_at(0, 0, 2, 2, t));
  ASSERT_FALSE(drawn.has_value());
  EXPECT_EQ(drawn.error().text(), "CreateRenderTargetView failed: The parameter is incorrect. (0x80070057)");

  // The device lock was left on every path: another thread can take it.
  std::thread other([&] {
    // A second thread is needed because the lock can be entered again by the thread that already
    // holds it, so a check on the test's own thread would prove nothing.
    auto lock = device_.context->query_multithread();
    (*lock)->enter();
    (*lock)->leave();
  });
  // If a failed draw had kept the lock, enter() would block and the test would hang here instead
  // of reporting a failed expectation.
  other.join();
}

TEST_F(CompositorTest, CreationFailures) {
  struct Case {
    const char* op;
    std::uint32_t code;
    const char* text;
  };
  // Code 0 stands for a call that reports success but returns nothing, and is tested apart from
  // real error codes. In the first case the compiler's own message follows the result text;
  // vs_main is named because it is the first shader compiled.
  const Case cases[] = {
      {"D3DCompile", platform::win32::E_FAIL,
       "cannot compile the pointer shader vs_main: Unspecified error. (0x80004005) pointer.hlsl(1,1): error X1000: "
       "the compiler failed"},
      {"D3DCompile", 0, "D3DCompile returned no bytecode"},
      {"QueryInterface(ID3D11Multithread)", platform::win32::E_NOINTERFACE,
       "the device has no ID3D11Multithread: No such interface supported. (0x80004002)"},
      {"CreateVertexShader", platform::win32::E_OUTOFMEMORY,
       "CreateVertexShader failed: Not enough memory resources are available to complete this operation. "
       "(0x8007000E)"},
      {"CreateVertexShader", 0, "CreateVertexShader returned nothing"},
      {"CreatePixelShader", platform::win32::E_INVALIDARG,
       "CreatePixelShader failed: The parameter is incorrect. (0x80070057)"},
      {"CreatePixelShader", 0, "CreatePixelShader returned nothing"},
      {"CreateBuffer", platform::win32::E_INVALIDARG, "CreateBuffer failed: The parameter is incorrect. (0x80070057)"},
      {"CreateBuffer", 0, "CreateBuffer returned nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // All cases share one device and machine, so each create() has to use up its own fault; one
    // left over would strike in the next case. The fixture's compositor was made before any fault
    // was armed.
    computer_->inject_fault(c.op, c.code);
    auto compositor = PointerCompositor::create(device_);
    ASSERT_FALSE(compositor.has_value());
    EXPECT_EQ(compositor.error().text(), c.text);
  }
}

// Compiling needs no device, so this runs without the fixture.
TEST(PointerShader, CompilerMessagesNameTheEntryPoint) {
  auto code = compile_pointer_shader("main", "ps_4_0");
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().text(),
            "cannot compile the pointer shader main: Unspecified error. (0x80004005) pointer.hlsl(1,1): error X3501: "
            "'main': entrypoint not found");
  // Same profile as the failing call, but an entry point that exists, so the error above is due to
  // the name and not to the shader source or the profile.
  EXPECT_TRUE(compile_pointer_shader("ps_main", "ps_4_0").has_value());
  EXPECT_TRUE(compile_pointer_shader("vs_main", "vs_4_0").has_value());
}

}  // namespace
}  // namespace lumaro::capture
