// The desktop duplication facility: an output's duplication hands out each new desktop image as
// a texture of the duplicating device, with the pointer's position, visibility and shape, and
// the times of the last present and the last mouse update on the performance counter.
//
// A duplication is made by DxgiOutput1::duplicate_output or DxgiOutput5::duplicate_output1
// (lumaro/platform/graphics.h). One frame is held between acquire_next_frame and release_frame;
// its desktop resource stays valid until then. Failures are HResults: DXGI_ERROR_WAIT_TIMEOUT
// (nothing new in time), DXGI_ERROR_ACCESS_LOST (the duplication is gone: a mode change, a
// full-screen switch, the secure desktop), DXGI_ERROR_INVALID_CALL (no frame held, or one held
// already), DXGI_ERROR_DEVICE_REMOVED, DXGI_ERROR_MORE_DATA (a shape buffer too small).
//
// A duplication belongs to one thread. PerformanceCounter is thread-safe.
//
// Implementations: lm_duplication_sim (a scripted queue of frames, pointer moves, shape changes
// and errors over a simulated monitor), lm_duplication_linux (an X11 screen through MIT-SHM with
// the cursor from XFixes).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "lumaro/platform/graphics.h"

namespace lumaro::platform::duplication {

inline constexpr std::uint32_t DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME = 1;
inline constexpr std::uint32_t DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR = 2;
inline constexpr std::uint32_t DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR = 4;

struct DuplicationPointerPosition {
  std::int32_t x = 0;  // top-left of the pointer image on the output
  std::int32_t y = 0;
  bool visible = false;
};

struct DuplicationFrameInfo {
  std::int64_t last_present_time = 0;       // performance counter; 0: the image did not change
  std::int64_t last_mouse_update_time = 0;  // performance counter; 0: the pointer did not change
  std::uint32_t accumulated_frames = 0;
  bool rects_coalesced = false;
  bool protected_content_masked_out = false;
  DuplicationPointerPosition pointer_position;
  std::uint32_t total_metadata_buffer_size = 0;
  std::uint32_t pointer_shape_buffer_size = 0;  // not 0: a new shape waits for get_frame_pointer_shape
};

struct DuplicationPointerShapeInfo {
  std::uint32_t type = 0;  // DXGI_OUTDUPL_POINTER_SHAPE_TYPE_*
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // monochrome: both masks
  std::uint32_t pitch = 0;
  std::int32_t hot_spot_x = 0;
  std::int32_t hot_spot_y = 0;
};

struct ModeDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_numerator = 0;
  std::uint32_t refresh_denominator = 1;
  std::uint32_t format = 0;
};

struct DuplicationDesc {
  ModeDesc mode_desc;
  std::uint32_t rotation = graphics::DXGI_MODE_ROTATION_IDENTITY;
  bool desktop_image_in_system_memory = false;
};

struct AcquiredFrame {
  DuplicationFrameInfo info;
  graphics::ComPtr<graphics::D3dResource> desktop_resource;  // may be null
};

struct PointerShapeRead {
  std::uint32_t required_size = 0;  // bytes of the shape
  DuplicationPointerShapeInfo info;
};

class DxgiOutputDuplication {
 public:
  virtual ~DxgiOutputDuplication() = default;
  virtual DuplicationDesc get_desc() = 0;
  // Waits up to `timeout_ms` for a new image or pointer change.
  virtual std::expected<AcquiredFrame, win32::HResult> acquire_next_frame(std::uint32_t timeout_ms) = 0;
  // Copies the held frame's new pointer shape into `buffer`.
  virtual std::expected<PointerShapeRead, win32::HResult> get_frame_pointer_shape(std::span<std::uint8_t> buffer) = 0;
  virtual win32::HResult release_frame() = 0;
};

// QueryPerformanceCounter / QueryPerformanceFrequency: the clock of the duplication's times.
class PerformanceCounter {
 public:
  virtual ~PerformanceCounter() = default;
  virtual std::int64_t counter() = 0;
  // Counts per second; none when it cannot be read.
  virtual std::optional<std::int64_t> frequency() = 0;
};

// The steady clock in nanoseconds (the counter of lm_duplication_linux).
class SteadyPerformanceCounter final : public PerformanceCounter {
 public:
  std::int64_t counter() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::optional<std::int64_t> frequency() override { return 1'000'000'000; }
};

}  // namespace lumaro::platform::duplication
