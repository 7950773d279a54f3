// The session's Direct3D 11 video processor: one blit per frame scales a captured BGRA texture
// and converts it into an NV12 surface (BT.709, full-range RGB in, studio-range YCbCr out), and
// the rule by which the encoder probe picks its encoded size from a monitor's size.
//
// Ownership: a VideoProcessor owns its references and the input view of the last source texture
// (kept while the same texture comes back). Used on the thread that owns the session encoder.
// Errors are texts; a system failure's text follows a text ending in ": ".
#pragma once

#include <cstdint>
#include <expected>

#include "lumaro/base/error.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/platform/d3d11_video.h"

namespace lumaro::encode {

struct StreamSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const StreamSize&) const = default;
};

// The encoded size for a monitor: within 4096 x 2304 (2304 x 4096 for portrait), aspect kept,
// even sides of at least 2.
StreamSize probe_stream_size(std::uint32_t width, std::uint32_t height);

struct VideoProcessor {
  platform::graphics::ComPtr<platform::media_foundation::D3dVideoDevice> video_device;
  platform::graphics::ComPtr<platform::media_foundation::D3dVideoContext1> video_context;
  platform::graphics::ComPtr<platform::media_foundation::D3dVideoProcessorEnumerator> enumerator;
  platform::graphics::ComPtr<platform::media_foundation::D3dVideoProcessor> processor;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> input_texture;
  platform::graphics::ComPtr<platform::media_foundation::D3dVideoProcessorInputView> input_view;
};

std::expected<VideoProcessor, base::TextError> create_video_processor(const capture::GraphicsDevice& device,
                                                                      std::uint32_t source_format,
                                                                      std::uint32_t source_width,
                                                                      std::uint32_t source_height,
                                                                      std::uint32_t output_width,
                                                                      std::uint32_t output_height,
                                                                      std::uint32_t rate_numerator,
                                                                      std::uint32_t rate_denominator);

std::expected<platform::graphics::ComPtr<platform::media_foundation::D3dVideoProcessorOutputView>, base::TextError>
create_output_view(VideoProcessor& processor,
                   const platform::graphics::ComPtr<platform::graphics::D3dTexture2D>& texture,
                   std::uint32_t subresource);

std::expected<void, base::TextError> convert_frame(
    VideoProcessor& processor, const platform::graphics::ComPtr<platform::graphics::D3dTexture2D>& texture,
    const platform::graphics::ComPtr<platform::media_foundation::D3dVideoProcessorOutputView>& view);

}  // namespace lumaro::encode
