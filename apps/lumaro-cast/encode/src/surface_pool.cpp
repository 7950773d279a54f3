/*
 * Builds a fixed-size pool of NV12 GPU textures on Media Foundation's sample allocator and hands
 * them out one at a time. A pool has to be created first; taking a surface then draws a sample
 * from the allocator and digs out its texture and subresource index, while the free count comes
 * from the allocator's callback interface. There is no call to give a surface back: it returns
 * once its sample is released. Failures are reported as text, with the HRESULT where there is one.
 */
#include "lumaro/encode/surface_pool.h"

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

}  // namespace

std::expected<SurfacePool, base::TextError> create_surface_pool(const ComPtr<MfDxgiDeviceManager>& manager,
                                                                const EncoderConfig& config, std::uint64_t n) {
  // The allocator takes 32-bit counts, so a larger n would be cut by the cast further down:
  // 0x100000001 would ask for one surface.
  if (n > 0xFFFFFFFFull) return std::unexpected(error("too many surfaces"));
  auto allocator = mf_create_video_sample_allocator_ex();
  if (!allocator) return std::unexpected(error("MFCreateVideoSampleAllocatorEx failed: ", allocator.error()));
  if (!*allocator) return std::unexpected(error("MFCreateVideoSampleAllocatorEx returned nothing"));
  // free_surfaces depends on this interface, so an allocator without it is refused here and not at
  // the first count.
  auto callback = (*allocator)->query_callback();
  if (!callback) return std::unexpected(error("the sample allocator cannot count samples: ", callback.error()));
  if (!*callback) return std::unexpected(error("the sample allocator cannot count samples: ", E_NOINTERFACE));
  auto attributes = mf_create_attributes(2);
  if (!attributes) return std::unexpected(error("MFCreateAttributes failed: ", attributes.error()));
  if (!*attributes) return std::unexpected(error("MFCreateAttributes returned nothing"));
  auto type = nv12_media_type(config);
  if (!type) return std::unexpected(type.error());
  // Direct3D 11 makes a video processor output view only on a texture with the render-target bind
  // flag.
  if (HResult hr = (*attributes)->set_uint32(MF_SA_D3D11_BINDFLAGS, D3D11_BIND_RENDER_TARGET); failed(hr)) {
    return std::unexpected(error("cannot set the surface bind flags: ", hr));
  }
  if (HResult hr = (*attributes)->set_uint32(MF_SA_D3D11_USAGE, 0); failed(hr)) {
    return std::unexpected(error("cannot set the surface usage: ", hr));
  }
  // The device manager has to be set before the allocator is initialized, because initialization
  // creates the textures on that device.
  if (HResult hr = (*allocator)->set_direct_x_manager(manager); failed(hr)) {
    return std::unexpected(error("the sample allocator refused the GPU device: ", hr));
  }
  const auto count = static_cast<std::uint32_t>(n);
  // The same count as initial and maximum size keeps the pool from growing: with n = 4, a fifth
  // sample taken while four are held gives MF_E_SAMPLEALLOCATOR_EMPTY.
  if (HResult hr = (*allocator)->initialize_sample_allocator_ex(count, count, *attributes, *type); failed(hr)) {
    return std::unexpected(error("cannot create the NV12 surfaces: ", hr));
  }
  return SurfacePool{*allocator, *callback, n};
}

std::expected<std::optional<Nv12Surface>, base::TextError> take_surface(SurfacePool& pool) {
  auto sample = pool.allocator->allocate_sample();
  // An exhausted pool is a normal state, reported as an empty optional so that the caller can tell
  // it from a real failure.
  if (!sample && sample.error() == MF_E_SAMPLEALLOCATOR_EMPTY) return std::nullopt;
  if (!sample) return std::unexpected(error("AllocateSample failed: ", sample.error()));
  if (!*sample) return std::unexpected(error("AllocateSample failed: ", E_POINTER));
  // Any failure below drops the sample, which gives the surface back.
  auto buffer = (*sample)->get_buffer_by_index(0);
  if (!buffer) return std::unexpected(error("the surface sample has no buffer: ", buffer.error()));
  if (!*buffer) return std::unexpected(error("the surface sample has no buffer: ", E_POINTER));
  auto dxgi = (*buffer)->query_dxgi_buffer();
  if (!dxgi) return std::unexpected(error("the surface buffer is not a GPU surface: ", dxgi.error()));
  if (!*dxgi) return std::unexpected(error("the surface buffer is not a GPU surface: ", E_NOINTERFACE));
  auto texture = (*dxgi)->get_resource();
  if (!texture) return std::unexpected(error("the surface has no texture: ", texture.error()));
  if (!*texture) return std::unexpected(error("the surface buffer returned no texture"));
  // Surfaces may be slices of one shared texture array, so the texture alone does not say which
  // surface this is.
  auto subresource = (*dxgi)->get_subresource_index();
  if (!subresource) return std::unexpected(error("GetSubresourceIndex failed: ", subresource.error()));
  auto two_d = (*buffer)->query_2d_buffer();
  if (!two_d) return std::unexpected(error("the surface buffer has no IMF2DBuffer: ", two_d.error()));
  if (!*two_d) return std::unexpected(error("the surface buffer has no IMF2DBuffer: ", E_NOINTERFACE));
  auto length = (*two_d)->get_contiguous_length();
  if (!length) return std::unexpected(error("GetContiguousLength failed: ", length.error()));
  // A Media Foundation buffer keeps its valid length apart from its capacity, and drawing into the
  // texture on the GPU does not update it. Without this a reader of the buffer could take it for
  // empty.
  if (HResult hr = (*buffer)->set_current_length(*length); failed(hr)) {
    return std::unexpected(error("SetCurrentLength failed: ", hr));
  }
  return Nv12Surface{*sample, *texture, *subresource};
}

std::expected<std::uint64_t, base::TextError> free_surfaces(const SurfacePool& pool) {
  auto count = pool.callback->get_free_sample_count();
  if (!count) return std::unexpected(error("GetFreeSampleCount failed: ", count.error()));
  // A negative count becomes 0; cast directly, -1 would turn into a huge unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int32_t>(*count, 0));
}

}  // namespace lumaro::encode
