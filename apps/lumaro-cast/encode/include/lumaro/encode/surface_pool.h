// SurfacePool: the fixed pool of NV12 GPU surfaces of one session encoder, wrapped as samples.
// The video processor writes a captured image into a free surface, the sample goes to the
// encoder, and the surface is free again once the last reference to its sample is dropped. The
// free count tells whether the encoder can take another frame, and the stall check whether the
// encoder holds everything.
//
// Ownership: the pool owns its allocator; an Nv12Surface owns one reference to its sample.
// Used by the session encoder's thread. Errors are texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "lumaro/base/error.h"
#include "lumaro/encode/hardware_encoder.h"
#include "lumaro/platform/media_foundation.h"

namespace lumaro::encode {

struct SurfacePool {
  platform::graphics::ComPtr<platform::media_foundation::MfVideoSampleAllocatorEx> allocator;
  platform::graphics::ComPtr<platform::media_foundation::MfVideoSampleAllocatorCallback> callback;
  std::uint64_t count = 0;
};

struct Nv12Surface {
  platform::graphics::ComPtr<platform::media_foundation::MfSample> sample;
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> texture;
  std::uint32_t subresource = 0;
};

std::expected<SurfacePool, base::TextError> create_surface_pool(
    const platform::graphics::ComPtr<platform::media_foundation::MfDxgiDeviceManager>& manager,
    const EncoderConfig& config, std::uint64_t surfaces);

// A free surface, none when every surface is in use, or a failure.
std::expected<std::optional<Nv12Surface>, base::TextError> take_surface(SurfacePool& pool);

// The number of free surfaces (callers treat a failure as none free).
std::expected<std::uint64_t, base::TextError> free_surfaces(const SurfacePool& pool);

}  // namespace lumaro::encode
