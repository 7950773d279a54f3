/*
 * Draws the mouse pointer into an image on the GPU and can take it off again. A pointer state is
 * first clipped to a patch of the image, and the shape is uploaded separately through set_shape.
 * Drawing restores the pixels saved under the previous patch, saves those under the next one, then
 * runs the shader over that area. The saved pixels live in one texture reused between calls, so
 * the previous patch passed in must be the one drawn last.
 */
#include "lumaro/capture/pointer_compositor.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "pointer_shader.h"
#include "text.h"

namespace lumaro::capture {

namespace {

using platform::graphics::ComPtr;
using platform::win32::failed_text;
using platform::win32::hresult_text;

base::TextError error(std::string text) { return base::TextError{std::move(text)}; }

// Four 32-bit integers and one 32-bit mode take 20 bytes; Direct3D 11 wants constant buffer sizes
// in multiples of 16, hence 32.
constexpr std::uint32_t CONSTANTS_SIZE = 32;

// Holds the device lock for one scope.
class DeviceLock {
 public:
  explicit DeviceLock(platform::graphics::D3dMultithread& lock) : lock_(lock) { lock_.enter(); }
  ~DeviceLock() { lock_.leave(); }
  // A copy would leave the lock a second time without having entered it.
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  platform::graphics::D3dMultithread& lock_;
};

}  // namespace

// Clips the pointer to the image and returns nothing if it is hidden, has no shape or lies wholly
// outside. A 32 x 32 shape at (-10, 5) on a 1920 x 1080 image gives left 0, top 5, right 22,
// bottom 37. The unclipped origin (-10, 5) is kept too, since the clipped corner alone no longer
// tells which part of the shape is visible.
std::optional<PointerPatch> pointer_patch(const PointerState& pointer, std::uint32_t image_width,
                                          std::uint32_t image_height) {
  if (!pointer.visible || !pointer.has_shape) return std::nullopt;
  // In 64 bits, position plus size cannot overflow and a negative position stays negative in the
  // comparisons.
  const std::int64_t x = pointer.x;
  const std::int64_t y = pointer.y;
  const std::int64_t right = std::min<std::int64_t>(x + pointer.shape_width, image_width);
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  if (left >= right) return std::nullopt;
  const std::int64_t bottom = std::min<std::int64_t>(y + pointer.shape_height, image_height);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  if (top >= bottom) return std::nullopt;
  return PointerPatch{static_cast<std::uint32_t>(left),   static_cast<std::uint32_t>(top),
                      static_cast<std::uint32_t>(right),  static_cast<std::uint32_t>(bottom),
                      pointer.x,                          pointer.y,
                      pointer.shape_generation};
}

std::expected<std::vector<std::uint8_t>, base::TextError> compile_pointer_shader(std::string_view entry_point,
                                                                                  std::string_view target) {
  register_pointer_programs();
  const auto out = platform::graphics::d3d_compile(
      pointer_shader_source(), POINTER_SHADER_NAME, entry_point, target,
      platform::graphics::D3DCOMPILE_ENABLE_STRICTNESS | platform::graphics::D3DCOMPILE_OPTIMIZATION_LEVEL3, 0);
  // The HRESULT alone decides failure; compiler messages are optional and only extend the error
  // text.
  if (platform::win32::failed(out.hr)) {
    const std::string messages = out.errors ? trim_message(utf8_lossy(*out.errors)) : std::string();
    return std::unexpected(
        error(fmt::format("cannot compile the pointer shader {}: {} {}", entry_point, hresult_text(out.hr), messages)));
  }
  if (!out.bytecode) return std::unexpected(error("D3DCompile returned no bytecode"));
  return *out.bytecode;
}

std::expected<ComPtr<platform::graphics::D3dShaderResourceView>, base::TextError> create_shader_view(
    const ComPtr<platform::graphics::D3dDevice>& device, const ComPtr<platform::graphics::D3dTexture2D>& texture) {
  auto view = device->create_shader_resource_view(texture);
  if (!view) return std::unexpected(error(failed_text("CreateShaderResourceView", view.error())));
  if (!*view) return std::unexpected(error("CreateShaderResourceView returned nothing"));
  return std::move(*view);
}

// Builds everything that does not depend on a shape or a target. An error at any step drops the
// partly filled object, so a caller gets a complete compositor or none. The shape starts out
// absent, and draw_pointer draws nothing until set_shape has succeeded.
std::expected<PointerCompositor, base::TextError> PointerCompositor::create(const GraphicsDevice& device) {
  auto vs_code = compile_pointer_shader("vs_main", "vs_4_0");
  if (!vs_code) return std::unexpected(vs_code.error());
  auto ps_code = compile_pointer_shader("ps_main", "ps_4_0");
  if (!ps_code) return std::unexpected(ps_code.error());

  PointerCompositor c;
  c.device_ = device.device;
  c.context_ = device.context;
  auto multithread = device.context->query_multithread();
  if (!multithread || !*multithread) {
    return std::unexpected(error("the device has no ID3D11Multithread: " +
                                 hresult_text(multithread ? platform::win32::E_NOINTERFACE : multithread.error())));
  }
  c.multithread_ = std::move(*multithread);

  auto vs = device.device->create_vertex_shader(*vs_code);
  if (!vs) return std::unexpected(error(failed_text("CreateVertexShader", vs.error())));
  if (!*vs) return std::unexpected(error("CreateVertexShader returned nothing"));
  c.vertex_shader_ = std::move(*vs);
  auto ps = device.device->create_pixel_shader(*ps_code);
  if (!ps) return std::unexpected(error(failed_text("CreatePixelShader", ps.error())));
  if (!*ps) return std::unexpected(error("CreatePixelShader returned nothing"));
  c.pixel_shader_ = std::move(*ps);

  platform::graphics::BufferDesc desc;
  desc.byte_width = CONSTANTS_SIZE;
  // Default usage allows the UpdateSubresource call that refills this buffer for each drawn
  // pointer.
  desc.usage = platform::graphics::D3dUsage::Default;
  desc.bind_flags = platform::graphics::D3D11_BIND_CONSTANT_BUFFER;
  auto buffer = device.device->create_buffer(desc, nullptr);
  if (!buffer) return std::unexpected(error(failed_text("CreateBuffer", buffer.error())));
  if (!*buffer) return std::unexpected(error("CreateBuffer returned nothing"));
  c.constant_buffer_ = std::move(*buffer);
  return c;
}

// Without a composition, draw_pointer still removes the previous pointer but draws no new one. The
// saved patch is left alone for that reason.
void PointerCompositor::clear_shape() {
  shape_view_.reset();
  composition_.reset();
}

std::expected<void, base::TextError> PointerCompositor::set_shape(const PointerImage& image) {
  // Clearing first means a failed upload leaves no shape at all, rather than an outdated one.
  clear_shape();
  platform::graphics::Texture2DDesc desc;
  desc.width = image.width;
  desc.height = image.height;
  desc.format = platform::graphics::dxgi_format::B8G8R8A8_UNORM;
  // Immutable textures must receive their pixels at creation, so a new shape always gets a new
  // texture.
  desc.usage = platform::graphics::D3dUsage::Immutable;
  desc.bind_flags = platform::graphics::D3D11_BIND_SHADER_RESOURCE;
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    // A malformed image would make the upload read past its pixels.
    return std::unexpected(error("cannot upload the pointer shape: " + hresult_text(platform::win32::E_INVALIDARG)));
  }
  const platform::graphics::SubresourceData initial{image.pixels.data(), image.width * 4, 0};
  auto texture = device_->create_texture_2d(desc, &initial);
  if (!texture) return std::unexpected(error("cannot upload the pointer shape: " + hresult_text(texture.error())));
  if (!*texture) return std::unexpected(error("CreateTexture2D returned nothing"));
  auto view = create_shader_view(device_, *texture);
  if (!view) return std::unexpected(view.error());
  // Set together and only after every step has succeeded, so a present composition implies a
  // usable shape view.
  shape_view_ = std::move(*view);
  composition_ = image.composition;
  return {};
}

// Takes the previous pointer off the target, then draws the next. With no next patch it only
// erases; with no previous patch it restores nothing, which suits an image that has no pointer on
// it yet. Restoring must come before saving: where the two patches overlap, the old pointer would
// otherwise be saved as background.
std::expected<void, base::TextError> PointerCompositor::draw_pointer(const CompositorTarget& target,
                                                                     const std::optional<PointerPatch>& previous,
                                                                     const std::optional<PointerPatch>& next) {
  // Held to the end, so that context calls from other threads cannot change the pipeline state
  // between its setup and the draw.
  DeviceLock lock(*multithread_);

  // The copy needs a source box inside the patch texture and a compatible format, so a patch that
  // does not fit these is not restored.
  if (previous && patch_texture_ && patch_width_ >= previous->width() && patch_height_ >= previous->height() &&
      patch_format_ == target.format) {
    // Saved pixels start at the texture's top left corner, wherever the patch lies on the target,
    // and may fill only part of the texture.
    const platform::graphics::Box box{0, 0, 0, previous->width(), previous->height(), 1};
    context_->copy_subresource_region(target.texture, 0, previous->left, previous->top, 0, patch_texture_, 0, &box);
  }
  if (!next || !composition_) return {};

  // Replacing the texture loses the saved pixels, which is why this waits until the restore above
  // is done.
  if (!patch_texture_ || patch_width_ < next->width() || patch_height_ < next->height() ||
      patch_format_ != target.format) {
    std::uint32_t width = next->width();
    std::uint32_t height = next->height();
    // Each side only grows while the format stays the same: a 32 x 16 texture asked to hold 16 x
    // 32 becomes 32 x 32, and then serves both sizes without another allocation.
    if (patch_texture_ && patch_format_ == target.format) {
      width = std::max(width, patch_width_);
      height = std::max(height, patch_height_);
    }
    platform::graphics::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = target.format;
    desc.usage = platform::graphics::D3dUsage::Default;
    desc.bind_flags = platform::graphics::D3D11_BIND_SHADER_RESOURCE;
    auto texture = device_->create_texture_2d(desc, nullptr);
    if (!texture) return std::unexpected(error("cannot create the pointer patch: " + hresult_text(texture.error())));
    if (!*texture) return std::unexpected(error("CreateTexture2D returned nothing"));
    auto view = create_shader_view(device_, *texture);
    if (!view) return std::unexpected(view.error());
    // Members change only once both texture and view exist, so a failure above leaves the old
    // patch consistent.
    patch_texture_ = std::move(*texture);
    patch_view_ = std::move(*view);
    patch_width_ = width;
    patch_height_ = height;
    patch_format_ = target.format;
  }

  // The view is reused while the target stays the same. Both members are dropped before the new
  // view is created, so a failure cannot leave a view paired with the wrong texture.
  if (!target_view_ || target_texture_ != target.texture) {
    target_view_.reset();
    target_texture_.reset();
    auto view = device_->create_render_target_view(target.texture);
    if (!view) return std::unexpected(error(failed_text("CreateRenderTargetView", view.error())));
    if (!*view) return std::unexpected(error("CreateRenderTargetView returned nothing"));
    target_view_ = std::move(*view);
    target_texture_ = target.texture;
  }

  // This copy serves the next restore and is also the background the shader reads, because a
  // texture cannot be render target and shader input at once.
  const platform::graphics::Box saved{next->left, next->top, 0, next->right, next->bottom, 1};
  context_->copy_subresource_region(patch_texture_, 0, 0, 0, 0, target.texture, 0, &saved);

  std::array<std::uint8_t, CONSTANTS_SIZE> constants{};
  // Origin and patch corner differ when the pointer is clipped: origin x -10 with left 0 means the
  // first 10 columns of the shape are cut off.
  const std::int32_t values[4] = {next->origin_x, next->origin_y, static_cast<std::int32_t>(next->left),
                                  static_cast<std::int32_t>(next->top)};
  std::memcpy(constants.data(), values, sizeof values);
  // The mode goes in as a number at byte 16, right after the four integers, so the enum values and
  // this layout must agree with the shader. The rest stays zero.
  const auto composition = static_cast<std::uint32_t>(*composition_);
  std::memcpy(constants.data() + 16, &composition, 4);
  context_->update_subresource(constant_buffer_, 0, nullptr, constants.data(), 0, 0);

  // No input layout or vertex buffer is used; the vertex shader has to derive its three corners
  // from the vertex index.
  context_->ia_set_input_layout(nullptr);
  context_->ia_set_primitive_topology(platform::graphics::D3dPrimitiveTopology::TriangleList);
  context_->vs_set_shader(vertex_shader_);
  // Unused stages and states are reset explicitly, since the context keeps whatever earlier work
  // left bound.
  context_->hs_set_shader(nullptr);
  context_->ds_set_shader(nullptr);
  context_->gs_set_shader(nullptr);
  context_->ps_set_shader(pixel_shader_);
  const ComPtr<platform::graphics::D3dBuffer> buffers[] = {constant_buffer_};
  context_->ps_set_constant_buffers(0, buffers);
  const ComPtr<platform::graphics::D3dShaderResourceView> views[] = {patch_view_, shape_view_};
  context_->ps_set_shader_resources(0, views);
  context_->rs_set_state(nullptr);
  // Limits drawing to the saved patch, so restoring that patch later removes every pixel the
  // pointer changed.
  const platform::graphics::Viewport viewport{static_cast<float>(next->left),
                                              static_cast<float>(next->top),
                                              static_cast<float>(next->width()),
                                              static_cast<float>(next->height()),
                                              0.0f,
                                              1.0f};
  context_->rs_set_viewports(std::span(&viewport, 1));
  // A null blend state turns blending off: the shader's output replaces the target pixels, already
  // combined with the background.
  context_->om_set_blend_state(nullptr, {1.0f, 1.0f, 1.0f, 1.0f}, 0xFFFFFFFF);
  context_->om_set_depth_stencil_state(nullptr, 0);
  const ComPtr<platform::graphics::D3dRenderTargetView> targets[] = {target_view_};
  context_->om_set_render_targets(targets, nullptr);

  context_->draw(3, 0);

  // Unbinding lets the target be read and the patch be written later without clashing with a
  // binding left here.
  context_->om_set_render_targets({}, nullptr);
  const ComPtr<platform::graphics::D3dShaderResourceView> none[] = {nullptr, nullptr};
  context_->ps_set_shader_resources(0, none);
  return {};
}

}  // namespace lumaro::capture
