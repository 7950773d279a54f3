// CapturedFrame: one picture of the session's source on the media clock (microseconds since the
// session's start), as the frame loop, the video processor and the encoder read it. The texture
// reference is the frame's own; the source may keep drawing into the same texture later.
//
// CaptureOutcome: the result of one acquisition: a frame, no frame (nothing new in time), or a
// PipelineError (CaptureLost: reopen the source; Capture: any other failure).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "lumaro/host_core/pipeline_error.h"
#include "lumaro/platform/graphics.h"

namespace lumaro::capture {

struct CapturedFrame {
  bool has_present_time = false;
  std::uint64_t present_us = 0;  // when the picture was presented; valid with has_present_time
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> texture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;  // DXGI format (87, B8G8R8A8_UNORM, in all normal cases)
  std::uint64_t captured_us = 0;
};

using CaptureOutcome = std::expected<std::optional<CapturedFrame>, host_core::PipelineError>;

}  // namespace lumaro::capture
