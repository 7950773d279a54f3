// Access to the NV12 surface behind a pooled sample, for the layer's own transforms: no fault
// hook is consulted, so injected failures only hit the calls the encoding code makes.
#pragma once

#include <optional>

#include "lumaro/platform/d3d11_video.h"
#include "lumaro/platform/media_foundation.h"

namespace lumaro::platform::media_foundation::detail {

// The planes of the surface in buffer 0 of `sample`, when it is one of this layer's surfaces.
std::optional<Nv12Planes> sample_surface_planes(const MfSample& sample);

// A memory buffer of `max_length` bytes (MFCreateMemoryBuffer without the fault hook).
graphics::ComPtr<MfMediaBuffer> make_memory_buffer(std::uint32_t max_length);

}  // namespace lumaro::platform::media_foundation::detail
