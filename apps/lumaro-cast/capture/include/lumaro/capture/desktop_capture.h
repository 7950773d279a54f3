// DesktopCapture: one monitor of the desktop through desktop duplication. Each new desktop image
// is copied on the GPU into a texture the capture owns, so the duplication frame is released at
// once and the texture can go to the video processor and encoder. The pointer is either drawn
// into that texture by a PointerCompositor (no PointerShapeSlot given; pointer-only changes then
// make frames) or sent apart (a slot given: every new shape goes into the slot for the cursor
// source, and the image never shows the pointer).
//
// A lost duplication (mode change, full-screen switch, secure desktop) is reopened, retrying every
// 250 ms while it is unavailable; before Windows has any image the capture starts from a black
// frame. Lines go to the environment's logger ("capture: ..."); failures are PipelineErrors.
//
// Everything runs on the frame-loop thread; the only shared object is the PointerShapeSlot, whose
// lock is held only to swap the shape reference. Dropping the capture releases the duplication,
// outputs, texture, compositor and device references.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/base/log.h"
#include "lumaro/capture/captured_frame.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/capture/pointer_compositor.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/pipeline_error.h"
#include "lumaro/host_core/pointer_shape.h"
#include "lumaro/platform/duplication.h"

namespace lumaro::capture {

// What the capture needs of its surroundings: the monotonic clock (waits, the media clock), the
// performance counter of the duplication's times, and where its lines go.
struct CaptureEnvironment {
  host_core::MonotonicClock* clock = nullptr;                  // null: the system clock
  std::shared_ptr<platform::duplication::PerformanceCounter> counter;  // null: the steady counter
  base::Logger log;                                            // standard error by default
};

// The largest pointer shape the capture reads.
inline constexpr std::uint32_t MAX_POINTER_SHAPE_BYTES = 4194304;
// How long the capture waits before trying an unavailable duplication again.
inline constexpr host_core::Duration DUPLICATION_RETRY = std::chrono::milliseconds(250);

class DesktopCapture {
 public:
  DesktopCapture(DesktopCapture&&) = default;
  DesktopCapture& operator=(DesktopCapture&&) = default;

  // Waits up to `timeout` for a new image or pointer change. A time-out of 0 polls.
  CaptureOutcome acquire_frame(host_core::Duration timeout);
  // After CaptureLost: opens the duplication again (an unavailable one is retried later).
  std::expected<void, host_core::PipelineError> reopen_duplication();
  // A frame at once: the last image (with the pointer drawn into it), or a black one.
  std::expected<CapturedFrame, host_core::PipelineError> first_desktop_frame();

  bool duplication_open() const { return duplication_ != nullptr; }
  // The size the pointer's positions refer to: the duplication's mode while it is open, else the
  // monitor's size.
  host_core::PictureSize picture_size() const;
  std::uint32_t monitor_width() const { return monitor_width_; }
  std::uint32_t monitor_height() const { return monitor_height_; }
  bool draws_pointer() const { return compositor_.has_value(); }
  const std::optional<PointerPatch>& last_patch() const { return last_patch_; }
  std::uint64_t shape_generation() const { return shape_generation_; }

  // What open_capture does.
  static std::expected<DesktopCapture, base::TextError> open(const GraphicsDevice& device, const MonitorOutput& monitor,
                                                            host_core::Instant media_origin,
                                                            host_core::SharedPointerShapeSlot shape_slot,
                                                            CaptureEnvironment environment);

 private:
  DesktopCapture() = default;

  enum class Opened : std::uint8_t { Opened, Unavailable };
  std::expected<Opened, host_core::PipelineError> open_duplication();
  std::expected<void, host_core::PipelineError> ensure_texture(std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t format);
  struct ShapeRead {
    platform::duplication::DuplicationPointerShapeInfo info;
    std::size_t size = 0;  // bytes of shape_buffer_ that count
  };
  void update_pointer_shape(const std::optional<ShapeRead>& read, const std::optional<std::string>& error);
  std::uint64_t media_now_us();
  CapturedFrame frame_of_texture(std::uint64_t captured_us) const;

  std::optional<PointerPatch> last_patch_;
  std::vector<std::uint8_t> shape_buffer_;
  std::int32_t pointer_x_ = 0;
  std::int32_t pointer_y_ = 0;
  std::uint64_t shape_generation_ = 0;
  bool has_shape_ = false;
  std::uint32_t shape_width_ = 0;
  std::uint32_t shape_height_ = 0;
  bool pointer_visible_ = false;
  host_core::Instant media_origin_{};
  host_core::Instant retry_at_{};
  std::optional<PointerCompositor> compositor_;
  GraphicsDevice device_;
  platform::graphics::ComPtr<platform::graphics::DxgiOutput1> output1_;
  platform::graphics::ComPtr<platform::graphics::DxgiOutput5> output5_;
  platform::graphics::ComPtr<platform::duplication::DxgiOutputDuplication> duplication_;
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> texture_;
  std::uint32_t texture_width_ = 0;
  std::uint32_t texture_height_ = 0;
  std::uint32_t texture_format_ = 0;
  host_core::SharedPointerShapeSlot shape_slot_;
  std::int64_t qpc_frequency_ = 0;
  std::uint32_t monitor_width_ = 0;
  std::uint32_t monitor_height_ = 0;
  host_core::MonotonicClock* clock_ = nullptr;
  std::shared_ptr<platform::duplication::PerformanceCounter> counter_;
  base::Logger log_;
};

// Opens the capture of `monitor` on `device`. `media_origin` is the session's start instant;
// `shape_slot` is given when the device draws the pointer itself.
std::expected<DesktopCapture, base::TextError> open_capture(const GraphicsDevice& device, const MonitorOutput& monitor,
                                                            host_core::Instant media_origin,
                                                            host_core::SharedPointerShapeSlot shape_slot,
                                                            CaptureEnvironment environment = {});

// CaptureLost for the codes after which the duplication must be reopened; Capture with
// "{op}: the GPU device was lost: {error}" for a removed or reset device; else "{op} failed: {error}".
host_core::PipelineError classify_capture_error(std::string_view operation, platform::win32::HResult code);

// The time-out in milliseconds as the duplication takes it (saturating at 4294967295).
std::uint32_t timeout_millis(host_core::Duration timeout);

}  // namespace lumaro::capture
