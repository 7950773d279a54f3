// Direct3D 11 video processing as the encoding code needs it: the video device and video context
// of a graphics device, a processor enumerator and processor made for one source and output
// size, input and output views, and the blit that scales and converts a BGRA texture into an
// NV12 surface (BT.709; full-range RGB in, studio-range YCbCr out). NV12 textures are made by
// this layer (create_nv12_texture), one or more array slices each, in CPU memory.
//
// The blit runs on the CPU: the source is copied through a staging texture of its device with
// the graphics layer's own calls (copy_resource, map), then scaled bilinearly and converted with
// 2x2 chroma averaging. Failures are HRESULTs; the fault hook of media_foundation.h applies to
// every creation call (named as the system's calls, e.g. "CreateVideoProcessorEnumerator";
// "CheckVideoProcessorFormat(103)" with code 0 answers without support).
//
// Threads: views and processors are used by the thread that owns them; the blit takes the
// source device's context calls, which its multithread protection serialises.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "lumaro/platform/graphics.h"

namespace lumaro::platform::media_foundation {

inline constexpr std::uint32_t D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE = 0;
inline constexpr std::uint32_t D3D11_VIDEO_USAGE_PLAYBACK_NORMAL = 0;
inline constexpr std::uint32_t D3D11_VIDEO_USAGE_OPTIMAL_SPEED = 1;
inline constexpr std::uint32_t D3D11_VIDEO_USAGE_OPTIMAL_QUALITY = 2;
inline constexpr std::uint32_t D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT = 1;
inline constexpr std::uint32_t D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT = 2;
inline constexpr std::uint32_t D3D11_VPIV_DIMENSION_TEXTURE2D = 1;
inline constexpr std::uint32_t D3D11_VPOV_DIMENSION_TEXTURE2D = 1;
inline constexpr std::uint32_t D3D11_VPOV_DIMENSION_TEXTURE2DARRAY = 2;
inline constexpr std::uint32_t DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709 = 0;
inline constexpr std::uint32_t DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709 = 8;

struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
  bool operator==(const Rational&) const = default;
};

struct VideoProcessorContentDesc {
  std::uint32_t input_frame_format = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  Rational input_frame_rate;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  Rational output_frame_rate;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
  bool operator==(const VideoProcessorContentDesc&) const = default;
};

struct VideoProcessorInputViewDesc {
  std::uint32_t fourcc = 0;
  std::uint32_t view_dimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  std::uint32_t mip_slice = 0;
  std::uint32_t array_slice = 0;
};

struct VideoProcessorOutputViewDesc {
  std::uint32_t view_dimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  std::uint32_t mip_slice = 0;
  std::uint32_t first_array_slice = 0;  // TEXTURE2DARRAY only
  std::uint32_t array_size = 1;         // TEXTURE2DARRAY only
};

class D3dVideoProcessorEnumerator {
 public:
  virtual ~D3dVideoProcessorEnumerator() = default;
  virtual VideoProcessorContentDesc get_content_desc() const = 0;
  // D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_* flags of `format`.
  virtual std::expected<std::uint32_t, win32::HResult> check_video_processor_format(std::uint32_t format) = 0;
};

class D3dVideoProcessor {
 public:
  virtual ~D3dVideoProcessor() = default;
};

class D3dVideoProcessorInputView {
 public:
  virtual ~D3dVideoProcessorInputView() = default;
  virtual graphics::ComPtr<graphics::D3dResource> get_resource() const = 0;
};

class D3dVideoProcessorOutputView {
 public:
  virtual ~D3dVideoProcessorOutputView() = default;
  virtual graphics::ComPtr<graphics::D3dResource> get_resource() const = 0;
};

// ID3D11VideoDevice.
class D3dVideoDevice {
 public:
  virtual ~D3dVideoDevice() = default;
  virtual graphics::ComResult<D3dVideoProcessorEnumerator> create_video_processor_enumerator(
      const VideoProcessorContentDesc& desc) = 0;
  virtual graphics::ComResult<D3dVideoProcessor> create_video_processor(
      const graphics::ComPtr<D3dVideoProcessorEnumerator>& enumerator, std::uint32_t rate_conversion_index) = 0;
  virtual graphics::ComResult<D3dVideoProcessorInputView> create_video_processor_input_view(
      const graphics::ComPtr<graphics::D3dResource>& resource,
      const graphics::ComPtr<D3dVideoProcessorEnumerator>& enumerator, const VideoProcessorInputViewDesc& desc) = 0;
  virtual graphics::ComResult<D3dVideoProcessorOutputView> create_video_processor_output_view(
      const graphics::ComPtr<graphics::D3dResource>& resource,
      const graphics::ComPtr<D3dVideoProcessorEnumerator>& enumerator, const VideoProcessorOutputViewDesc& desc) = 0;
};

struct VideoProcessorStream {
  bool enable = false;
  std::uint32_t output_index = 0;
  std::uint32_t input_frame_or_field = 0;
  std::uint32_t past_frames = 0;
  std::uint32_t future_frames = 0;
  graphics::ComPtr<D3dVideoProcessorInputView> input_surface;
  graphics::ComPtr<D3dVideoProcessorInputView> input_surface_right;
};

// ID3D11VideoContext1. The set calls return nothing, as on the system; a call for another
// layer's processor is ignored.
class D3dVideoContext1 {
 public:
  virtual ~D3dVideoContext1() = default;
  virtual void set_stream_frame_format(const graphics::ComPtr<D3dVideoProcessor>& processor, std::uint32_t stream,
                                       std::uint32_t format) = 0;
  virtual void set_stream_auto_processing_mode(const graphics::ComPtr<D3dVideoProcessor>& processor,
                                               std::uint32_t stream, bool enable) = 0;
  virtual void set_stream_color_space1(const graphics::ComPtr<D3dVideoProcessor>& processor, std::uint32_t stream,
                                       std::uint32_t color_space) = 0;
  virtual void set_output_color_space1(const graphics::ComPtr<D3dVideoProcessor>& processor,
                                       std::uint32_t color_space) = 0;
  virtual void set_stream_source_rect(const graphics::ComPtr<D3dVideoProcessor>& processor, std::uint32_t stream,
                                      bool enable, const graphics::Rect& rect) = 0;
  virtual void set_stream_dest_rect(const graphics::ComPtr<D3dVideoProcessor>& processor, std::uint32_t stream,
                                    bool enable, const graphics::Rect& rect) = 0;
  virtual void set_output_target_rect(const graphics::ComPtr<D3dVideoProcessor>& processor, bool enable,
                                      const graphics::Rect& rect) = 0;
  virtual win32::HResult video_processor_blt(const graphics::ComPtr<D3dVideoProcessor>& processor,
                                             const graphics::ComPtr<D3dVideoProcessorOutputView>& view,
                                             std::uint32_t output_frame,
                                             std::span<const VideoProcessorStream> streams) = 0;
};

// QueryInterface of a device for ID3D11VideoDevice, of an immediate context for
// ID3D11VideoContext1.
graphics::ComResult<D3dVideoDevice> query_video_device(const graphics::ComPtr<graphics::D3dDevice>& device);
graphics::ComResult<D3dVideoContext1> query_video_context1(const graphics::ComPtr<graphics::D3dDeviceContext>& context);

// An NV12 texture of `array_size` slices (width and height even, at least 2).
graphics::ComResult<graphics::D3dTexture2D> create_nv12_texture(const graphics::ComPtr<graphics::D3dDevice>& device,
                                                                std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t array_size, std::uint32_t bind_flags,
                                                                graphics::D3dUsage usage);

// The planes of one slice of an NV12 texture of this layer: `y` is width x height bytes, `uv`
// width x height / 2 bytes of interleaved Cb, Cr (row pitch = width for both). Nothing for
// another texture or a slice out of range. The pointers live as long as the texture.
struct Nv12Planes {
  std::uint8_t* y = nullptr;
  std::uint8_t* uv = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
};
std::optional<Nv12Planes> nv12_planes(const graphics::ComPtr<graphics::D3dTexture2D>& texture, std::uint32_t slice);

// The conversion the blit does, on plain memory: BGRA (`src_pitch` bytes a row) scaled to the
// planes' size. Exposed for the benchmark and tests. `kernels` picks the row code: the fastest
// the processor runs (AVX2 where it has it), or the portable code; all give the same bytes.
enum class Nv12Kernels { fastest, portable, avx2 };
bool nv12_kernels_supported(Nv12Kernels kernels);  // avx2 only where the processor has it
void convert_bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t src_width, std::uint32_t src_height,
                          std::uint32_t src_pitch, const Nv12Planes& out,
                          Nv12Kernels kernels = Nv12Kernels::fastest);
// The same conversion (fastest kernels, same bytes) as the blit runs it: bands of rows at once on
// a few conversion threads and the calling thread, as the device's processor runs many units. It
// writes the planes past the caches (a large picture's conversion is bound by memory), and they
// are complete in memory when it returns.
void convert_bgra_to_nv12_banded(const std::uint8_t* bgra, std::uint32_t src_width, std::uint32_t src_height,
                                 std::uint32_t src_pitch, const Nv12Planes& out);

}  // namespace lumaro::platform::media_foundation
