#include "lumaro/platform/d3d11_video.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <immintrin.h>

#include "lumaro/base/thread.h"
#include "lumaro/platform/media_foundation.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::media_foundation {

namespace {

// A texture's bytes start on a cache line: where the pitch is whole lines, the conversion's
// streaming stores then cover every row from its first byte.
constexpr std::align_val_t PLANE_ALIGNMENT{64};

struct AlignedDelete {
  void operator()(std::uint8_t* p) const { ::operator delete[](p, PLANE_ALIGNMENT); }
};

class Nv12Texture final : public D3dTexture2D, public std::enable_shared_from_this<Nv12Texture> {
 public:
  explicit Nv12Texture(const Texture2DDesc& desc)
      : desc_(desc), slice_bytes_(std::size_t{desc.width} * desc.height * 3 / 2),
        data_(new (PLANE_ALIGNMENT) std::uint8_t[slice_bytes_ * desc.array_size]) {
    // Black in studio range.
    for (std::uint32_t s = 0; s < desc.array_size; ++s) {
      std::uint8_t* base = data_.get() + s * slice_bytes_;
      std::memset(base, 16, std::size_t{desc.width} * desc.height);
      std::memset(base + std::size_t{desc.width} * desc.height, 128, std::size_t{desc.width} * desc.height / 2);
    }
  }
  ComResult<D3dTexture2D> query_texture2d() override { return std::static_pointer_cast<D3dTexture2D>(shared_from_this()); }
  Texture2DDesc get_desc() const override { return desc_; }

  std::optional<Nv12Planes> planes(std::uint32_t slice) {
    if (slice >= desc_.array_size) return std::nullopt;
    std::uint8_t* base = data_.get() + slice * slice_bytes_;
    return Nv12Planes{base, base + std::size_t{desc_.width} * desc_.height, desc_.width, desc_.height, desc_.width};
  }

 private:
  Texture2DDesc desc_;
  std::size_t slice_bytes_;
  std::unique_ptr<std::uint8_t[], AlignedDelete> data_;
};

class Enumerator final : public D3dVideoProcessorEnumerator {
 public:
  explicit Enumerator(const VideoProcessorContentDesc& desc) : desc_(desc) {}
  VideoProcessorContentDesc get_content_desc() const override { return desc_; }
  std::expected<std::uint32_t, HResult> check_video_processor_format(std::uint32_t format) override {
    if (auto f = mf_fault(fmt::format("CheckVideoProcessorFormat({})", format))) {
      if (*f == S_OK) return 0u;
      return std::unexpected(*f);
    }
    switch (format) {
      case dxgi_format::B8G8R8A8_UNORM:
      case dxgi_format::B8G8R8X8_UNORM:
        return D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT;
      case dxgi_format::NV12:
        return D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT | D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT;
      default:
        return 0u;
    }
  }

 private:
  VideoProcessorContentDesc desc_;
};

class Processor final : public D3dVideoProcessor {
 public:
  explicit Processor(ComPtr<Enumerator> enumerator) : enumerator(std::move(enumerator)) {}
  ComPtr<Enumerator> enumerator;
  std::mutex mutex;
  std::uint32_t frame_format = 0;
  bool auto_processing = true;
  std::uint32_t stream_color_space = 0;
  std::uint32_t output_color_space = 0;
  std::optional<Rect> source_rect;
  std::optional<Rect> dest_rect;
  std::optional<Rect> target_rect;
};

class InputView final : public D3dVideoProcessorInputView {
 public:
  InputView(ComPtr<D3dResource> resource, ComPtr<D3dTexture2D> texture, ComPtr<D3dDevice> device)
      : resource_(std::move(resource)), texture(std::move(texture)), device_(std::move(device)) {}
  ComPtr<D3dResource> get_resource() const override { return resource_; }

  // The CPU-readable copy of the texture for a blit that cannot read it where it lies, made at
  // the first such blit.
  ComResult<D3dTexture2D> staging() {
    std::lock_guard lock(mutex_);
    if (staging_) return staging_;
    Texture2DDesc desc = texture->get_desc();
    desc.usage = D3dUsage::Staging;
    desc.bind_flags = 0;
    desc.cpu_access_flags = D3D11_CPU_ACCESS_READ;
    desc.misc_flags = 0;
    auto made = device_->create_texture_2d(desc, nullptr);
    if (!made) return std::unexpected(made.error());
    if (!*made) return std::unexpected(E_OUTOFMEMORY);
    staging_ = std::move(*made);
    return staging_;
  }

 private:
  ComPtr<D3dResource> resource_;

 public:
  const ComPtr<D3dTexture2D> texture;

 private:
  const ComPtr<D3dDevice> device_;
  std::mutex mutex_;
  ComPtr<D3dTexture2D> staging_;
};

class OutputView final : public D3dVideoProcessorOutputView {
 public:
  OutputView(ComPtr<D3dResource> resource, std::shared_ptr<Nv12Texture> texture, std::uint32_t slice)
      : resource_(std::move(resource)), texture(std::move(texture)), slice(slice) {}
  ComPtr<D3dResource> get_resource() const override { return resource_; }

 private:
  ComPtr<D3dResource> resource_;

 public:
  std::shared_ptr<Nv12Texture> texture;
  std::uint32_t slice;
};

class VideoDevice final : public D3dVideoDevice {
 public:
  explicit VideoDevice(ComPtr<D3dDevice> device) : device_(std::move(device)) {}

  ComResult<D3dVideoProcessorEnumerator> create_video_processor_enumerator(
      const VideoProcessorContentDesc& desc) override {
    if (auto f = mf_fault("CreateVideoProcessorEnumerator")) {
      if (*f == S_OK) return ComPtr<D3dVideoProcessorEnumerator>();
      return std::unexpected(*f);
    }
    if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 || desc.output_height == 0 ||
        desc.input_width > 16384 || desc.input_height > 16384 || desc.output_width > 16384 ||
        desc.output_height > 16384) {
      return std::unexpected(E_INVALIDARG);
    }
    if (device_->get_device_removed_reason() != S_OK) return std::unexpected(device_->get_device_removed_reason());
    return std::make_shared<Enumerator>(desc);
  }

  ComResult<D3dVideoProcessor> create_video_processor(const ComPtr<D3dVideoProcessorEnumerator>& enumerator,
                                                      std::uint32_t rate_conversion_index) override {
    if (auto f = mf_fault("CreateVideoProcessor")) {
      if (*f == S_OK) return ComPtr<D3dVideoProcessor>();
      return std::unexpected(*f);
    }
    auto e = std::dynamic_pointer_cast<Enumerator>(enumerator);
    if (!e || rate_conversion_index != 0) return std::unexpected(E_INVALIDARG);
    return std::make_shared<Processor>(std::move(e));
  }

  ComResult<D3dVideoProcessorInputView> create_video_processor_input_view(
      const ComPtr<D3dResource>& resource, const ComPtr<D3dVideoProcessorEnumerator>& enumerator,
      const VideoProcessorInputViewDesc& desc) override {
    if (auto f = mf_fault("CreateVideoProcessorInputView")) {
      if (*f == S_OK) return ComPtr<D3dVideoProcessorInputView>();
      return std::unexpected(*f);
    }
    if (!resource || !std::dynamic_pointer_cast<Enumerator>(enumerator) ||
        desc.view_dimension != D3D11_VPIV_DIMENSION_TEXTURE2D || desc.mip_slice != 0 || desc.array_slice != 0) {
      return std::unexpected(E_INVALIDARG);
    }
    auto texture = resource->query_texture2d();
    if (!texture || !*texture) return std::unexpected(E_INVALIDARG);
    Texture2DDesc sd = (*texture)->get_desc();
    if (sd.format != dxgi_format::B8G8R8A8_UNORM && sd.format != dxgi_format::B8G8R8X8_UNORM) {
      return std::unexpected(E_INVALIDARG);
    }
    return std::make_shared<InputView>(resource, *texture, device_);
  }

  ComResult<D3dVideoProcessorOutputView> create_video_processor_output_view(
      const ComPtr<D3dResource>& resource, const ComPtr<D3dVideoProcessorEnumerator>& enumerator,
      const VideoProcessorOutputViewDesc& desc) override {
    if (auto f = mf_fault("CreateVideoProcessorOutputView")) {
      if (*f == S_OK) return ComPtr<D3dVideoProcessorOutputView>();
      return std::unexpected(*f);
    }
    auto e = std::dynamic_pointer_cast<Enumerator>(enumerator);
    auto texture = std::dynamic_pointer_cast<Nv12Texture>(resource);
    if (!e || !texture || desc.mip_slice != 0) return std::unexpected(E_INVALIDARG);
    const auto td = texture->get_desc();
    std::uint32_t slice = 0;
    if (desc.view_dimension == D3D11_VPOV_DIMENSION_TEXTURE2DARRAY) {
      if (desc.array_size != 1 || desc.first_array_slice >= td.array_size) return std::unexpected(E_INVALIDARG);
      slice = desc.first_array_slice;
    } else if (desc.view_dimension != D3D11_VPOV_DIMENSION_TEXTURE2D || td.array_size != 1) {
      return std::unexpected(E_INVALIDARG);
    }
    if ((td.bind_flags & D3D11_BIND_RENDER_TARGET) == 0) return std::unexpected(E_INVALIDARG);
    return std::make_shared<OutputView>(resource, std::move(texture), slice);
  }

 private:
  ComPtr<D3dDevice> device_;
};

class VideoContext final : public D3dVideoContext1 {
 public:
  explicit VideoContext(ComPtr<D3dDeviceContext> context) : context_(std::move(context)) {}

  static Processor* ours(const ComPtr<D3dVideoProcessor>& p) { return dynamic_cast<Processor*>(p.get()); }

  void set_stream_frame_format(const ComPtr<D3dVideoProcessor>& p, std::uint32_t, std::uint32_t format) override {
    if (auto* q = ours(p)) {
      std::lock_guard lock(q->mutex);
      q->frame_format = format;
    }
  }
  void set_stream_auto_processing_mode(const ComPtr<D3dVideoProcessor>& p, std::uint32_t, bool enable) override {
    if (auto* q = ours(p)) {
      std::lock_guard lock(q->mutex);
      q->auto_processing = enable;
    }
  }
  void set_stream_color_space1(const ComPtr<D3dVideoProcessor>& p, std::uint32_t, std::uint32_t cs) override {
    if (auto* q = ours(p)) {
      std::lock_guard lock(q->mutex);
      q->stream_color_space = cs;
    }
  }
  void set_output_color_space1(const ComPtr<D3dVideoProcessor>& p, std::uint32_t cs) override {
    if (auto* q = ours(p)) {
      std::lock_guard lock(q->mutex);
      q->output_color_space = cs;
    }
  }
  void set_stream_source_rect(const ComPtr<D3dVideoProcessor>& p, std::uint32_t, bool enable,
                              const Rect& rect) override {
    if (auto* q = ours(p)) {
      std::lock_guard lock(q->mutex);
      q->source_rect = enable ? std::optional<Rect>(rect) : std::nullopt;
    }
  }
  void set_stream_dest_rect(const ComPtr<D3dVideoProcessor>& p, std::uint32_t, bool enable,
                            const Rect& rect) override {
    if (auto* q = ours(p)) {
      std::lock_guard lock(q->mutex);
      q->dest_rect = enable ? std::optional<Rect>(rect) : std::nullopt;
    }
  }
  void set_output_target_rect(const ComPtr<D3dVideoProcessor>& p, bool enable, const Rect& rect) override {
    if (auto* q = ours(p)) {
      std::lock_guard lock(q->mutex);
      q->target_rect = enable ? std::optional<Rect>(rect) : std::nullopt;
    }
  }

  HResult video_processor_blt(const ComPtr<D3dVideoProcessor>& p, const ComPtr<D3dVideoProcessorOutputView>& view,
                              std::uint32_t output_frame, std::span<const VideoProcessorStream> streams) override {
    if (auto f = mf_fault("VideoProcessorBlt"); f && *f != S_OK) return *f;
    auto* processor = ours(p);
    auto* out = dynamic_cast<OutputView*>(view.get());
    if (!processor || !out || output_frame != 0 || streams.size() != 1 || !streams[0].enable) return E_INVALIDARG;
    auto* in = dynamic_cast<InputView*>(streams[0].input_surface.get());
    if (!in) return E_INVALIDARG;
    const auto sd = in->texture->get_desc();
    std::optional<Rect> src_rect, dst_rect;
    {
      std::lock_guard lock(processor->mutex);
      src_rect = processor->source_rect;
      dst_rect = processor->dest_rect;
    }
    auto planes = out->texture->planes(out->slice);
    if (!planes) return E_INVALIDARG;

    // The source rectangle, clamped to the texture.
    const Rect full_src{0, 0, static_cast<std::int32_t>(sd.width), static_cast<std::int32_t>(sd.height)};
    Rect s = src_rect.value_or(full_src);
    s.left = std::clamp(s.left, 0, full_src.right);
    s.right = std::clamp(s.right, s.left, full_src.right);
    s.top = std::clamp(s.top, 0, full_src.bottom);
    s.bottom = std::clamp(s.bottom, s.top, full_src.bottom);
    // The destination rectangle, clamped to the surface; outside it the surface is kept.
    Nv12Planes target = *planes;
    if (dst_rect) {
      Rect d = *dst_rect;
      d.left = std::clamp(d.left, 0, static_cast<std::int32_t>(planes->width)) & ~1;
      d.right = std::clamp(d.right, d.left, static_cast<std::int32_t>(planes->width)) & ~1;
      d.top = std::clamp(d.top, 0, static_cast<std::int32_t>(planes->height)) & ~1;
      d.bottom = std::clamp(d.bottom, d.top, static_cast<std::int32_t>(planes->height)) & ~1;
      target.y += std::size_t(d.top) * planes->pitch + std::size_t(d.left);
      target.uv += std::size_t(d.top / 2) * planes->pitch + std::size_t(d.left);
      target.width = static_cast<std::uint32_t>(d.right - d.left);
      target.height = static_cast<std::uint32_t>(d.bottom - d.top);
    }
    const auto convert = [&](const MappedSubresource& pixels) {
      if (s.right <= s.left || s.bottom <= s.top) return;
      const auto* src = static_cast<const std::uint8_t*>(pixels.data) + std::size_t(s.top) * pixels.row_pitch +
                        std::size_t(s.left) * 4;
      convert_bgra_to_nv12_banded(src, static_cast<std::uint32_t>(s.right - s.left),
                                  static_cast<std::uint32_t>(s.bottom - s.top), pixels.row_pitch, target);
    };
    // The processor reads the texture where it lies; a layer that cannot lend its pixels, or a
    // texture of another device, goes through the staging copy.
    const HResult read = context_->read_texture(in->texture, convert);
    if (read != E_NOTIMPL && read != E_INVALIDARG) return read;
    const auto staging = in->staging();
    if (!staging) return staging.error();
    context_->copy_resource(*staging, in->texture);
    auto mapped = context_->map(*staging, 0, D3dMap::Read, 0);
    if (!mapped) return mapped.error();
    convert(*mapped);
    context_->unmap(*staging, 0);
    return S_OK;
  }

 private:
  ComPtr<D3dDeviceContext> context_;
};

// BT.709 coefficients, full-range RGB to studio-range YCbCr, in 1/65536.
constexpr std::int32_t YR = 11966, YG = 40254, YB = 4064;
constexpr std::int32_t UR = -6598, UG = -22186, UB = 28784;
constexpr std::int32_t VR = 28784, VG = -26148, VB = -2636;

inline std::uint8_t clamp_u8(std::int32_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The row kernels work in blocks of a fixed pixel count and finish the row pixel by pixel. They
// read a pixel as one little-endian 32-bit word (B in the low byte) so that the vectoriser sees
// plain contiguous loads; indices are size_t so that the addresses are affine. They are the
// portable path and finish the rows of the AVX2 kernels below.
static_assert(std::endian::native == std::endian::little);
constexpr std::size_t ROW_BLOCK = 32;

inline std::uint32_t load_pixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint8_t luma(std::uint32_t pixel) {
  const std::int32_t b = pixel & 255, g = (pixel >> 8) & 255, r = (pixel >> 16) & 255;
  return static_cast<std::uint8_t>((YR * r + YG * g + YB * b + (16 << 16) + 32768) >> 16);
}

// Cb and Cr (Cb in the low byte) of a 2 x 2 block.
inline std::uint16_t chroma(std::uint32_t a0, std::uint32_t a1, std::uint32_t b0, std::uint32_t b1) {
  // B and R sums side by side in 16-bit halves, G sum alone.
  const std::uint32_t br = (a0 & 0x00ff00ff) + (a1 & 0x00ff00ff) + (b0 & 0x00ff00ff) + (b1 & 0x00ff00ff);
  const std::uint32_t g = ((a0 >> 8) & 255) + ((a1 >> 8) & 255) + ((b0 >> 8) & 255) + ((b1 >> 8) & 255);
  const std::int32_t bs = br & 0xffff, rs = br >> 16, gs = static_cast<std::int32_t>(g);
  const std::uint8_t u = clamp_u8((UR * rs + UG * gs + UB * bs + (128 << 18) + (1 << 17)) >> 18);
  const std::uint8_t v = clamp_u8((VR * rs + VG * gs + VB * bs + (128 << 18) + (1 << 17)) >> 18);
  return static_cast<std::uint16_t>(u | (v << 8));
}

// One row of BGRA into one row of Y.
void luma_row(const std::uint8_t* __restrict src,
                                                                   std::size_t width,
                                                                   std::uint8_t* __restrict y) {
  std::size_t x = 0;
  for (; x + ROW_BLOCK <= width; x += ROW_BLOCK) {
    const std::uint8_t* __restrict s = src + 4 * x;
    std::uint8_t* __restrict d = y + x;
    for (std::size_t i = 0; i < ROW_BLOCK; ++i) d[i] = luma(load_pixel(s + 4 * i));
  }
  for (; x < width; ++x) y[x] = luma(load_pixel(src + 4 * x));
}

// Two rows of BGRA (`pairs` pixel pairs each) into one row of interleaved UV.
void chroma_row(const std::uint8_t* __restrict r0,
                                                                     const std::uint8_t* __restrict r1,
                                                                     std::size_t pairs,
                                                                     std::uint8_t* __restrict uv) {
  const auto pair = [](const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::size_t i,
                       std::uint8_t* __restrict out) {
    const std::uint16_t c =
        chroma(load_pixel(a + 8 * i), load_pixel(a + 8 * i + 4), load_pixel(b + 8 * i), load_pixel(b + 8 * i + 4));
    std::memcpy(out + 2 * i, &c, 2);
  };
  std::size_t p = 0;
  for (; p + ROW_BLOCK / 2 <= pairs; p += ROW_BLOCK / 2) {
    const std::uint8_t* __restrict a = r0 + 8 * p;
    const std::uint8_t* __restrict b = r1 + 8 * p;
    std::uint8_t* __restrict out = uv + 2 * p;
    for (std::size_t i = 0; i < ROW_BLOCK / 2; ++i) pair(a, b, i, out);
  }
  for (; p < pairs; ++p) pair(r0, r1, p, uv);
}

// The AVX2 kernels take 32 pixels a step with exactly the integer arithmetic of luma() and
// chroma(), so their output is the same to the bit; the portable kernels finish the row.

// After packing four registers of eight 32-bit results down to bytes, the 4-byte groups stand
// in the order 0, 2, 4, 6, 1, 3, 5, 7; this puts them back.
__attribute__((target("avx2"))) inline __m256i unpermute_packed(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Y of eight pixels as 32-bit lanes, in order. Per pixel, 16-bit lanes (B, G) and (R, G) are
// multiplied and added in pairs; G's coefficient is split over both so that each fits in int16.
__attribute__((target("avx2"))) inline __m256i luma8_avx2(const std::uint8_t* p) {
  constexpr char Z = -128;  // a shuffle index that writes zero
  const __m256i take_bg = _mm256_setr_epi8(0, Z, 1, Z, 4, Z, 5, Z, 8, Z, 9, Z, 12, Z, 13, Z,  //
                                           0, Z, 1, Z, 4, Z, 5, Z, 8, Z, 9, Z, 12, Z, 13, Z);
  const __m256i take_rg = _mm256_setr_epi8(2, Z, 1, Z, 6, Z, 5, Z, 10, Z, 9, Z, 14, Z, 13, Z,  //
                                           2, Z, 1, Z, 6, Z, 5, Z, 10, Z, 9, Z, 14, Z, 13, Z);
  static_assert(YG % 2 == 0 && YG / 2 <= 32767 && YR <= 32767 && YB <= 32767);
  const __m256i bg_coef = _mm256_set1_epi32((YG / 2) << 16 | YB);
  const __m256i rg_coef = _mm256_set1_epi32((YG / 2) << 16 | YR);
  const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i bg = _mm256_madd_epi16(_mm256_shuffle_epi8(px, take_bg), bg_coef);
  const __m256i rg = _mm256_madd_epi16(_mm256_shuffle_epi8(px, take_rg), rg_coef);
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(bg, rg), _mm256_set1_epi32((16 << 16) + 32768)), 16);
}

// The bytes before the first cache line of the output row that a streaming kernel writes whole.
inline std::size_t to_line(const std::uint8_t* p) { return (64 - (reinterpret_cast<std::uintptr_t>(p) & 63)) & 63; }

// Streaming kernels write their output past the caches (non-temporal stores, whole lines from the
// row's first aligned one): the picture goes out without being read in first. Their caller fences
// before it hands the output on.
template <bool Stream>
__attribute__((target("avx2"))) inline void store_block(std::uint8_t* p, __m256i v) {
  if constexpr (Stream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
}

template <bool Stream>
__attribute__((target("avx2"))) void luma_row_avx2(const std::uint8_t* __restrict src, std::size_t width,
                                                   std::uint8_t* __restrict y) {
  std::size_t x = 0;
  if constexpr (Stream) {
    x = std::min(width, to_line(y));
    luma_row(src, x, y);
  }
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* s = src + 4 * x;
    const __m256i lo = _mm256_packs_epi32(luma8_avx2(s), luma8_avx2(s + 32));
    const __m256i hi = _mm256_packs_epi32(luma8_avx2(s + 64), luma8_avx2(s + 96));
    store_block<Stream>(y + x, unpermute_packed(_mm256_packus_epi16(lo, hi)));
  }
  luma_row(src + 4 * x, width - x, y + x);
}

__attribute__((target("avx2"))) inline __m256i chroma_coef(std::int32_t b, std::int32_t g, std::int32_t r) {
  return _mm256_set1_epi64x(static_cast<long long>(static_cast<std::uint16_t>(b)) |
                            static_cast<long long>(static_cast<std::uint16_t>(g)) << 16 |
                            static_cast<long long>(static_cast<std::uint16_t>(r)) << 32);
}

// U and V of four 2 x 2 blocks (eight pixels of each row) as 32-bit lanes, U0 U1 V0 V1 for the
// two blocks of each 128-bit half, not yet clamped.
__attribute__((target("avx2"))) inline __m256i chroma4_avx2(const std::uint8_t* a, const std::uint8_t* b) {
  // Bytes of a pixel pair side by side per channel (B0 B1 G0 G1 R0 R1 A0 A1), so that a
  // multiply-add by ones sums each channel over the pair.
  const __m256i by_channel = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                              0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  // The block sums in 16-bit lanes (B, G, R, A), at most 1020, against (UB, UG, UR, 0) and
  // (VB, VG, VR, 0); every coefficient fits in int16.
  static_assert(std::max({-UR, -UG, UB, VR, -VG, -VB}) <= 32767);
  const __m256i pa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i pb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(pa, by_channel), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(pb, by_channel), ones));
  const __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(sums, chroma_coef(UB, UG, UR)),
                                       _mm256_madd_epi16(sums, chroma_coef(VB, VG, VR)));
  return _mm256_srai_epi32(_mm256_add_epi32(uv, _mm256_set1_epi32((128 << 18) + (1 << 17))), 18);
}

template <bool Stream>
__attribute__((target("avx2"))) void chroma_row_avx2(const std::uint8_t* __restrict r0,
                                                     const std::uint8_t* __restrict r1, std::size_t pairs,
                                                     std::uint8_t* __restrict uv) {
  // U0 U1 V0 V1 of each 4-byte group to U0 V0 U1 V1.
  const __m256i interleave = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15,  //
                                              0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
  std::size_t p = 0;
  if constexpr (Stream) {
    // A row that starts at an odd address is written through the caches.
    if (reinterpret_cast<std::uintptr_t>(uv) & 1) return chroma_row_avx2<false>(r0, r1, pairs, uv);
    p = std::min(pairs, to_line(uv) / 2);
    chroma_row(r0, r1, p, uv);
  }
  for (; p + 16 <= pairs; p += 16) {
    const std::uint8_t* a = r0 + 8 * p;
    const std::uint8_t* b = r1 + 8 * p;
    // The saturating packs clamp to 0..255 as clamp_u8 does.
    const __m256i lo = _mm256_packs_epi32(chroma4_avx2(a, b), chroma4_avx2(a + 32, b + 32));
    const __m256i hi = _mm256_packs_epi32(chroma4_avx2(a + 64, b + 64), chroma4_avx2(a + 96, b + 96));
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), interleave);
    store_block<Stream>(uv + 2 * p, unpermute_packed(bytes));
  }
  chroma_row(r0 + 8 * p, r1 + 8 * p, pairs - p, uv + 2 * p);
}

struct RowKernels {
  void (*luma)(const std::uint8_t*, std::size_t, std::uint8_t*);
  void (*chroma)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*);
  bool streams;  // the kernels' stores need a fence before the output is handed on
};

bool have_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

RowKernels row_kernels(Nv12Kernels kernels, bool stream) {
  if (kernels != Nv12Kernels::portable && have_avx2()) {
    if (stream) return {luma_row_avx2<true>, chroma_row_avx2<true>, true};
    return {luma_row_avx2<false>, chroma_row_avx2<false>, false};
  }
  return {luma_row, chroma_row, false};
}

// Two rows of BGRA (same width, even) into two rows of Y and one of interleaved UV.
void convert_row_pair(const RowKernels& k, const std::uint8_t* r0, const std::uint8_t* r1, std::size_t width,
                      std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  k.luma(r0, width, y0);
  k.luma(r1, width, y1);
  k.chroma(r0, r1, width / 2, uv);
}

// One output row of BGRA, bilinearly sampled from the source at the row's centre.
void scale_row(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint32_t pitch, std::uint32_t dw,
               std::uint32_t dh, std::uint32_t row, const std::vector<std::int32_t>& x0,
               const std::vector<std::int32_t>& fx, std::uint8_t* out) {
  // Source y in 1/256: (row + 0.5) * sh / dh - 0.5.
  const std::int64_t sy256 = ((2 * std::int64_t{row} + 1) * sh * 256) / (2 * std::int64_t{dh}) - 128;
  std::int64_t y0 = sy256 >> 8;
  std::int32_t fy = static_cast<std::int32_t>(sy256 & 255);
  if (sy256 < 0) {
    y0 = 0;
    fy = 0;
  }
  const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, sh - 1);
  y0 = std::min<std::int64_t>(y0, sh - 1);
  const std::uint8_t* ra = src + std::size_t(y0) * pitch;
  const std::uint8_t* rb = src + std::size_t(y1) * pitch;
  for (std::uint32_t x = 0; x < dw; ++x) {
    const std::int32_t xa = x0[x];
    const std::int32_t xb = std::min<std::int32_t>(xa + 1, static_cast<std::int32_t>(sw) - 1);
    const std::int32_t f = fx[x];
    for (int c = 0; c < 4; ++c) {
      const std::int32_t top = ra[xa * 4 + c] * (256 - f) + ra[xb * 4 + c] * f;
      const std::int32_t bottom = rb[xa * 4 + c] * (256 - f) + rb[xb * 4 + c] * f;
      out[x * 4 + c] = static_cast<std::uint8_t>((top * (256 - fy) + bottom * fy + 32768) >> 16);
    }
  }
}

}  // namespace

bool nv12_kernels_supported(Nv12Kernels kernels) { return kernels != Nv12Kernels::avx2 || have_avx2(); }

namespace {

// One conversion, done by row pairs of the output: pairs [begin, end) go to their rows of the planes.
class Conversion {
 public:
  Conversion(const std::uint8_t* bgra, std::uint32_t sw, std::uint32_t sh, std::uint32_t pitch, const Nv12Planes& out,
             Nv12Kernels kernels, bool stream = false)
      : k_(row_kernels(kernels, stream)), bgra_(bgra), sw_(sw), sh_(sh), pitch_(pitch), out_(out),
        dw_(out.width & ~1u), dh_(out.height & ~1u) {
    if (empty() || unscaled()) return;
    x0_.resize(dw_);
    fx_.resize(dw_);
    for (std::uint32_t x = 0; x < dw_; ++x) {
      const std::int64_t sx256 = ((2 * std::int64_t{x} + 1) * sw * 256) / (2 * std::int64_t{dw_}) - 128;
      if (sx256 < 0) {
        x0_[x] = 0;
        fx_[x] = 0;
      } else {
        x0_[x] = static_cast<std::int32_t>(std::min<std::int64_t>(sx256 >> 8, sw - 1));
        fx_[x] = static_cast<std::int32_t>(sx256 & 255);
      }
    }
  }

  bool empty() const { return dw_ == 0 || dh_ == 0 || sw_ == 0 || sh_ == 0; }
  std::uint32_t row_pairs() const { return empty() ? 0 : dh_ / 2; }

  void rows(std::uint32_t begin, std::uint32_t end) const {
    const std::size_t out_pitch = out_.pitch;
    if (unscaled()) {
      const std::size_t src_pitch = pitch_;
      for (std::size_t y = std::size_t{begin} * 2; y < std::size_t{end} * 2; y += 2) {
        convert_row_pair(k_, bgra_ + y * src_pitch, bgra_ + (y + 1) * src_pitch, dw_, out_.y + y * out_pitch,
                         out_.y + (y + 1) * out_pitch, out_.uv + (y / 2) * out_pitch);
      }
      if (k_.streams) _mm_sfence();
      return;
    }
    // Two scaled rows, kept by the thread from band to band and picture to picture.
    thread_local std::vector<std::uint8_t> scaled;
    const std::size_t row_bytes = std::size_t(dw_) * 4;
    if (scaled.size() < 2 * row_bytes) scaled.resize(2 * row_bytes);
    std::uint8_t* r0 = scaled.data();
    std::uint8_t* r1 = r0 + row_bytes;
    for (std::uint32_t y = begin * 2; y < end * 2; y += 2) {
      scale_row(bgra_, sw_, sh_, pitch_, dw_, dh_, y, x0_, fx_, r0);
      scale_row(bgra_, sw_, sh_, pitch_, dw_, dh_, y + 1, x0_, fx_, r1);
      convert_row_pair(k_, r0, r1, dw_, out_.y + std::size_t(y) * out_pitch, out_.y + std::size_t(y + 1) * out_pitch,
                       out_.uv + std::size_t(y / 2) * out_pitch);
    }
    if (k_.streams) _mm_sfence();
  }

 private:
  bool unscaled() const { return sw_ == out_.width && sh_ == out_.height; }

  RowKernels k_;
  const std::uint8_t* bgra_;
  std::uint32_t sw_, sh_, pitch_;
  Nv12Planes out_;
  std::uint32_t dw_, dh_;
  std::vector<std::int32_t> x0_, fx_;
};

// Worker threads that take bands of one job at a time together with the thread that runs it; a
// band is claimed before it is run, so the caller finishes the job alone when no worker wakes.
// A job that finds the workers busy with another runs on its caller alone.
class BandWorkers {
 public:
  static BandWorkers& instance() {
    static BandWorkers* workers = new BandWorkers(count());  // lives until exit; its threads wait
    return *workers;
  }

  // Seven beside the caller where the processors are there: a large picture's conversion is
  // bound by memory beyond eight threads.
  static std::size_t count() {
    static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8) - 1;
    return n;
  }

  void run(std::size_t bands, const std::function<void(std::size_t)>& work) {
    std::unique_lock job(job_mutex_, std::try_to_lock);
    if (!job.owns_lock()) {
      for (std::size_t b = 0; b < bands; ++b) work(b);
      return;
    }
    std::unique_lock lock(mutex_);
    work_ = &work;
    bands_ = bands;
    next_ = 0;
    done_ = 0;
    lock.unlock();
    wake_.notify_all();
    lock.lock();
    while (next_ < bands_) {
      const std::size_t b = next_++;
      lock.unlock();
      run_band(work, b);
      lock.lock();
      ++done_;
    }
    finished_.wait(lock, [&] { return done_ == bands_; });
    work_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  explicit BandWorkers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) std::thread([this] { serve(); }).detach();
  }

  void serve() {
    base::set_current_thread_name("nv12-convert");  // and the thread start hook, as every named thread
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return work_ && next_ < bands_; });
      const std::size_t b = next_++;
      const auto* work = work_;
      lock.unlock();
      run_band(*work, b);
      lock.lock();
      if (++done_ == bands_) finished_.notify_all();
    }
  }

  // A band's exception is kept (the first of a job) and rethrown on the job's caller once every
  // band is done, so a worker thread never ends the process with it.
  void run_band(const std::function<void(std::size_t)>& work, std::size_t b) {
    try {
      work(b);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  std::mutex job_mutex_;  // one job at a time
  std::mutex mutex_;      // the job's fields
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t bands_ = 0;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  std::exception_ptr failure_;
};

// Below this many row pairs a picture is converted in one band.
constexpr std::uint32_t MIN_BANDED_PAIRS = 64;
// The row pairs of a band: small, so that a conversion thread the system takes off its processor
// in the middle of a band holds back little of the picture.
constexpr std::uint32_t BAND_PAIRS = 8;

}  // namespace

void convert_bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t sw, std::uint32_t sh, std::uint32_t pitch,
                          const Nv12Planes& out, Nv12Kernels kernels) {
  const Conversion conversion(bgra, sw, sh, pitch, out, kernels);
  conversion.rows(0, conversion.row_pairs());
}

void convert_bgra_to_nv12_banded(const std::uint8_t* bgra, std::uint32_t sw, std::uint32_t sh, std::uint32_t pitch,
                                 const Nv12Planes& out) {
  const Conversion conversion(bgra, sw, sh, pitch, out, Nv12Kernels::fastest, true);
  const std::uint32_t pairs = conversion.row_pairs();
  if (pairs < MIN_BANDED_PAIRS) return conversion.rows(0, pairs);
  const std::uint32_t bands = pairs / BAND_PAIRS;
  BandWorkers::instance().run(bands, [&](std::size_t b) {
    const auto band = static_cast<std::uint32_t>(b);
    conversion.rows(static_cast<std::uint32_t>(std::uint64_t{pairs} * band / bands),
                    static_cast<std::uint32_t>(std::uint64_t{pairs} * (band + 1) / bands));
  });
}

ComResult<D3dVideoDevice> query_video_device(const ComPtr<D3dDevice>& device) {
  if (auto f = mf_fault("QueryInterface(ID3D11VideoDevice)")) {
    if (*f == S_OK) return ComPtr<D3dVideoDevice>();
    return std::unexpected(*f);
  }
  if (!device) return std::unexpected(E_POINTER);
  return std::make_shared<VideoDevice>(device);
}

ComResult<D3dVideoContext1> query_video_context1(const ComPtr<D3dDeviceContext>& context) {
  if (auto f = mf_fault("QueryInterface(ID3D11VideoContext1)")) {
    if (*f == S_OK) return ComPtr<D3dVideoContext1>();
    return std::unexpected(*f);
  }
  if (!context) return std::unexpected(E_POINTER);
  return std::make_shared<VideoContext>(context);
}

ComResult<D3dTexture2D> create_nv12_texture(const ComPtr<D3dDevice>& device, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t array_size, std::uint32_t bind_flags,
                                            D3dUsage usage) {
  if (auto f = mf_fault("CreateTexture2D(NV12)")) {
    if (*f == S_OK) return ComPtr<D3dTexture2D>();
    return std::unexpected(*f);
  }
  if (!device) return std::unexpected(E_POINTER);
  if (device->get_device_removed_reason() != S_OK) return std::unexpected(device->get_device_removed_reason());
  if (width < 2 || height < 2 || width % 2 || height % 2 || width > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
      height > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION || array_size == 0 || array_size > 64) {
    return std::unexpected(E_INVALIDARG);
  }
  Texture2DDesc desc;
  desc.width = width;
  desc.height = height;
  desc.array_size = array_size;
  desc.format = dxgi_format::NV12;
  desc.usage = usage;
  desc.bind_flags = bind_flags;
  return std::make_shared<Nv12Texture>(desc);
}

std::optional<Nv12Planes> nv12_planes(const ComPtr<D3dTexture2D>& texture, std::uint32_t slice) {
  auto* t = dynamic_cast<Nv12Texture*>(texture.get());
  if (!t) return std::nullopt;
  return t->planes(slice);
}

}  // namespace lumaro::platform::media_foundation
