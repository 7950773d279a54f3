/*
 * Scales captured frames and converts them to NV12 on the GPU with the Direct3D 11 video
 * processor, and works out a stream size that fits a fixed box. Creating the processor checks the
 * formats and fixes rectangles and colour spaces for one source size and one output size. Each
 * destination texture then needs an output view made with the same processor, and convert_frame
 * blits a source texture into that view. The processor object also caches the last input view, so
 * converting changes its state.
 */
#include "lumaro/encode/video_processor.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "lumaro/platform/win32.h"

namespace lumaro::encode {

namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;

base::TextError error(std::string text) { return base::TextError{std::move(text)}; }
base::TextError error(std::string_view prefix, HResult hr) {
  return base::TextError{std::string(prefix) + hresult_text(hr)};
}

// NV12 stores one chroma sample pair per 2x2 block of pixels, so both sides must be even. Rounds
// down but never below 2: 1081 gives 1080, and 1 gives 2.
std::uint32_t even(std::uint64_t x) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(x & ~1ull, 2)); }

// Rectangles have signed edges; a value above the signed maximum is held there, as a plain cast
// would make it negative.
std::int32_t edge(std::uint32_t v) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Fits a size into 4096x2304, or 2304x4096 for portrait, keeping the aspect ratio up to rounding.
// A size already inside the box is only made even, so 1366x767 gives 1366x766, and a zero side
// counts as 1 and ends up as 2.
StreamSize probe_stream_size(std::uint32_t width, std::uint32_t height) {
  std::uint64_t w = std::min<std::uint32_t>(width, 65535);
  std::uint64_t h = std::min<std::uint32_t>(height, 65535);
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  // A square source counts as landscape.
  const bool portrait = width < height;
  const std::uint64_t box_w = portrait ? 2304 : 4096;
  const std::uint64_t box_h = portrait ? 4096 : 2304;
  if (w <= box_w && h <= box_h) return {even(w), even(h)};
  // Cross-multiplied test for w/h being narrower than the box, in which case the height is the
  // limit. For 4000x3000, 2304 * 4000 = 9216000 is less than 3000 * 4096 = 12288000, so the height
  // becomes 2304 and the width 9216000 / 3000 = 3072. For 5120x1440 the width is the limit, and
  // the result is 4096x1152.
  if (box_h * w < h * box_w) return {even(box_h * w / h), static_cast<std::uint32_t>(box_h)};
  return {static_cast<std::uint32_t>(box_w), even(h * box_w / w)};
}

std::expected<VideoProcessor, base::TextError> create_video_processor(const capture::GraphicsDevice& device,
                                                                      std::uint32_t source_format,
                                                                      std::uint32_t source_width,
                                                                      std::uint32_t source_height,
                                                                      std::uint32_t output_width,
                                                                      std::uint32_t output_height,
                                                                      std::uint32_t rate_numerator,
                                                                      std::uint32_t rate_denominator) {
  VideoProcessor vp;
  auto video_device = query_video_device(device.device);
  if (!video_device) return std::unexpected(error("the GPU has no video device: ", video_device.error()));
  if (!*video_device) return std::unexpected(error("the GPU has no video device: ", E_NOINTERFACE));
  vp.video_device = *video_device;
  auto video_context = query_video_context1(device.context);
  if (!video_context) return std::unexpected(error("the GPU has no ID3D11VideoContext1: ", video_context.error()));
  if (!*video_context) return std::unexpected(error("the GPU has no ID3D11VideoContext1: ", E_NOINTERFACE));
  vp.video_context = *video_context;

  VideoProcessorContentDesc desc;
  desc.input_frame_format = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  desc.input_frame_rate = {rate_numerator, rate_denominator};
  desc.input_width = source_width;
  desc.input_height = source_height;
  // Input and output rates are equal, so no frame-rate conversion is asked for.
  desc.output_frame_rate = {rate_numerator, rate_denominator};
  desc.output_width = output_width;
  desc.output_height = output_height;
  desc.usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  auto enumerator = vp.video_device->create_video_processor_enumerator(desc);
  if (!enumerator) return std::unexpected(error("CreateVideoProcessorEnumerator failed: ", enumerator.error()));
  if (!*enumerator) return std::unexpected(error("CreateVideoProcessorEnumerator failed: ", E_POINTER));
  vp.enumerator = *enumerator;

  auto input = vp.enumerator->check_video_processor_format(source_format);
  // A failed query and a missing support bit are treated alike. Checking both formats here makes
  // an unsupported one fail at creation, with a clear message, and not at the first frame.
  if (!input || (*input & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT) == 0) {
    return std::unexpected(error(fmt::format("the GPU's video processor cannot read DXGI_FORMAT({})", source_format)));
  }
  auto output = vp.enumerator->check_video_processor_format(dxgi_format::NV12);
  if (!output || (*output & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT) == 0) {
    return std::unexpected(error("the GPU's video processor cannot write NV12"));
  }
  auto processor = vp.video_device->create_video_processor(vp.enumerator, 0);
  if (!processor) return std::unexpected(error("CreateVideoProcessor failed: ", processor.error()));
  if (!*processor) return std::unexpected(error("CreateVideoProcessor failed: ", E_POINTER));
  vp.processor = *processor;

  auto& ctx = *vp.video_context;
  ctx.set_stream_frame_format(vp.processor, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  // With automatic processing on, the driver may apply its own picture enhancements to the stream.
  ctx.set_stream_auto_processing_mode(vp.processor, 0, false);
  // Full-range RGB goes in and studio-range BT.709 comes out, so black 0 becomes luma 16 and white
  // 255 becomes luma 235. A decoder that assumes another range or matrix shows wrong contrast or
  // colours.
  ctx.set_stream_color_space1(vp.processor, 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  ctx.set_output_color_space1(vp.processor, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
  ctx.set_stream_source_rect(vp.processor, 0, true, Rect{0, 0, edge(source_width), edge(source_height)});
  // Destination and target are both the full output, so the picture fills it; a source of another
  // aspect ratio is stretched, not given bars.
  const Rect out{0, 0, edge(output_width), edge(output_height)};
  ctx.set_stream_dest_rect(vp.processor, 0, true, out);
  ctx.set_output_target_rect(vp.processor, true, out);
  vp.source_width = source_width;
  vp.source_height = source_height;
  return vp;
}

std::expected<ComPtr<D3dVideoProcessorOutputView>, base::TextError> create_output_view(
    VideoProcessor& processor, const ComPtr<D3dTexture2D>& texture, std::uint32_t subresource) {
  const Texture2DDesc td = texture->get_desc();
  VideoProcessorOutputViewDesc desc;
  // The subresource index is used as the array slice. Direct3D counts subresources as mip + slice
  // * mip levels, so the two agree only for textures with a single mip level. A texture that is
  // not an array ignores the index.
  if (td.array_size >= 2) {
    desc.view_dimension = D3D11_VPOV_DIMENSION_TEXTURE2DARRAY;
    desc.mip_slice = 0;
    desc.first_array_slice = subresource;
    desc.array_size = 1;
  } else {
    desc.view_dimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    desc.mip_slice = 0;
  }
  auto view = processor.video_device->create_video_processor_output_view(texture, processor.enumerator, desc);
  if (!view) return std::unexpected(error("CreateVideoProcessorOutputView failed: ", view.error()));
  if (!*view) return std::unexpected(error("CreateVideoProcessorOutputView returned nothing"));
  return *view;
}

std::expected<void, base::TextError> convert_frame(VideoProcessor& processor, const ComPtr<D3dTexture2D>& texture,
                                                   const ComPtr<D3dVideoProcessorOutputView>& view) {
  // The input view is rebuilt only when another texture arrives. The cache holds a reference to
  // its texture, so a new texture cannot turn up at the same address and match by mistake. Both
  // fields are set after the view exists, so a failure leaves the old pair consistent.
  if (!processor.input_texture || processor.input_texture != texture) {
    VideoProcessorInputViewDesc desc{0, D3D11_VPIV_DIMENSION_TEXTURE2D, 0, 0};
    auto input = processor.video_device->create_video_processor_input_view(texture, processor.enumerator, desc);
    if (!input) return std::unexpected(error("CreateVideoProcessorInputView failed: ", input.error()));
    if (!*input) return std::unexpected(error("CreateVideoProcessorInputView returned nothing"));
    processor.input_texture = texture;
    processor.input_view = *input;
  }
  VideoProcessorStream stream;
  stream.enable = true;
  stream.output_index = 0;
  stream.input_frame_or_field = 0;
  stream.past_frames = 0;
  stream.future_frames = 0;
  stream.input_surface = processor.input_view;
  if (HResult hr = processor.video_context->video_processor_blt(processor.processor, view, 0,
                                                                std::span<const VideoProcessorStream>(&stream, 1));
      failed(hr)) {
    return std::unexpected(error("VideoProcessorBlt failed: ", hr));
  }
  return {};
}

}  // namespace lumaro::encode
