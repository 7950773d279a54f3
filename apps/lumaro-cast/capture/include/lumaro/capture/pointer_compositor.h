// PointerCompositor: draws the mouse pointer into the capture's own copy of the desktop image.
// It renders exactly the pointer's rectangle with one triangle and a pixel shader that
// alpha-blends a colour pointer or applies the AND/XOR rule of monochrome and masked-colour
// pointers. Before drawing it saves the area under the pointer into a patch texture, and before
// drawing elsewhere it puts that area back, so that a pointer moving over a still image leaves no
// trail.
//
// Used on the frame-loop thread only; the drawing runs inside the device lock because the
// encoder shares the immediate context. Every failure is returned as text; the compositor does
// not log. A skipped restore (patch texture too small or of another format) is no error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/capture/pointer_image.h"
#include "lumaro/platform/graphics.h"

namespace lumaro::capture {

// The pointer's rectangle on the image, clipped to it; equal patches need no redrawing.
struct PointerPatch {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;   // one past the last column
  std::uint32_t bottom = 0;  // one past the last row
  std::int32_t origin_x = 0;  // top-left of the whole pointer image (may be negative)
  std::int32_t origin_y = 0;
  std::uint64_t shape_generation = 0;
  bool operator==(const PointerPatch&) const = default;

  std::uint32_t width() const { return right - left; }
  std::uint32_t height() const { return bottom - top; }
};

// What the capture knows of the pointer.
struct PointerState {
  std::int32_t x = 0;  // top-left of the pointer image on the captured image
  std::int32_t y = 0;
  bool visible = false;
  bool has_shape = false;
  std::uint32_t shape_width = 0;
  std::uint32_t shape_height = 0;
  std::uint64_t shape_generation = 0;
};

// The patch for the pointer on an image of `image_width` x `image_height`; none when the pointer
// is hidden, has no shape or lies entirely off the image.
std::optional<PointerPatch> pointer_patch(const PointerState& pointer, std::uint32_t image_width,
                                          std::uint32_t image_height);

// The pointer shader's entry point compiled for `target`.
std::expected<std::vector<std::uint8_t>, base::TextError> compile_pointer_shader(std::string_view entry_point,
                                                                                  std::string_view target);

std::expected<platform::graphics::ComPtr<platform::graphics::D3dShaderResourceView>, base::TextError>
create_shader_view(const platform::graphics::ComPtr<platform::graphics::D3dDevice>& device,
                   const platform::graphics::ComPtr<platform::graphics::D3dTexture2D>& texture);

// The shader's source text and its name in compiler messages.
std::string_view pointer_shader_source();
inline constexpr std::string_view POINTER_SHADER_NAME = "pointer.hlsl";

// The texture the pointer is drawn into.
struct CompositorTarget {
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> texture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;
};

class PointerCompositor {
 public:
  // Compiles the shaders and makes the constant buffer; no shape yet.
  static std::expected<PointerCompositor, base::TextError> create(const GraphicsDevice& device);

  // Uploads a new shape; the previous one is gone whatever the outcome.
  std::expected<void, base::TextError> set_shape(const PointerImage& image);
  // Drops the shape; the compositor then draws nothing.
  void clear_shape();
  bool has_shape() const { return composition_.has_value(); }

  // Restores `previous` (when given) from the patch texture, then saves and draws `next` (when
  // given and a shape is held).
  std::expected<void, base::TextError> draw_pointer(const CompositorTarget& target,
                                                    const std::optional<PointerPatch>& previous,
                                                    const std::optional<PointerPatch>& next);

  // The patch texture's size (0 x 0 before the first draw).
  std::uint32_t patch_width() const { return patch_width_; }
  std::uint32_t patch_height() const { return patch_height_; }
  // The texture the cached render-target view was made for.
  const platform::graphics::ComPtr<platform::graphics::D3dTexture2D>& target_texture() const { return target_texture_; }

 private:
  PointerCompositor() = default;

  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> patch_texture_;
  platform::graphics::ComPtr<platform::graphics::D3dShaderResourceView> patch_view_;
  std::uint32_t patch_width_ = 0;
  std::uint32_t patch_height_ = 0;
  std::uint32_t patch_format_ = 0;
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> target_texture_;
  platform::graphics::ComPtr<platform::graphics::D3dRenderTargetView> target_view_;
  platform::graphics::ComPtr<platform::graphics::D3dDevice> device_;
  platform::graphics::ComPtr<platform::graphics::D3dDeviceContext> context_;
  platform::graphics::ComPtr<platform::graphics::D3dMultithread> multithread_;
  platform::graphics::ComPtr<platform::graphics::D3dVertexShader> vertex_shader_;
  platform::graphics::ComPtr<platform::graphics::D3dPixelShader> pixel_shader_;
  platform::graphics::ComPtr<platform::graphics::D3dBuffer> constant_buffer_;
  platform::graphics::ComPtr<platform::graphics::D3dShaderResourceView> shape_view_;
  std::optional<Composition> composition_;
};

}  // namespace lumaro::capture
