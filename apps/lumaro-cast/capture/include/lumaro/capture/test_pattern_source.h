// TestPatternSource: the generated moving picture a session can stream instead of a monitor. The
// TestImage is drawn on the CPU, the moving test pointer is painted into it when the device does
// not draw the pointer, and the parts that changed are uploaded into a texture of the session's
// device, which is handed on like a captured image. Paced frames follow a PresentClock grid at a
// fixed rate and carry the virtual present time of their slot (late calls skip frame numbers
// rather than fall behind); a free-running source makes a frame whenever it is asked.
//
// Used on the frame-loop thread; it waits on the MonotonicClock it was given, which must outlive
// it. It never loses its picture (it never answers CaptureLost).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "lumaro/base/error.h"
#include "lumaro/capture/captured_frame.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/present_clock.h"
#include "lumaro/host_core/test_image.h"

namespace lumaro::capture {

class TestPatternSource {
 public:
  // next_test_pattern_frame: the next frame, waiting at most `timeout` for a paced one.
  CaptureOutcome next_frame(host_core::Duration timeout);
  // first_test_pattern_frame: a frame at once, without present time.
  std::expected<CapturedFrame, host_core::PipelineError> first_frame();

  const host_core::PresentClock& clock() const { return clock_; }
  const host_core::TestImage& image() const { return image_; }
  std::uint64_t uploads() const { return uploads_; }

  // What create_test_pattern_texture does.
  static std::expected<TestPatternSource, base::TextError> create(const GraphicsDevice& device, std::uint32_t width,
                                                                  std::uint32_t height, host_core::Instant media_origin,
                                                                  bool paint_pointer, bool paced, std::uint32_t rate_mhz,
                                                                  host_core::MonotonicClock& clock);

 private:
  TestPatternSource(host_core::TestImage image, host_core::PresentClock clock, host_core::MonotonicClock& monotonic)
      : clock_(clock), image_(std::move(image)), monotonic_(&monotonic) {}

  std::expected<void, host_core::PipelineError> upload();
  void paint_pointer(std::uint64_t t_us);
  std::uint64_t media_now_us();
  CapturedFrame frame(std::uint64_t captured_us) const;

  host_core::PresentClock clock_;
  host_core::TestImage image_;
  host_core::Instant media_origin_{};
  GraphicsDevice device_;
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> texture_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t format_ = platform::graphics::dxgi_format::B8G8R8A8_UNORM;
  std::optional<host_core::PointerShape> pointer_;
  bool uploaded_ = false;
  std::uint64_t uploads_ = 0;
  host_core::MonotonicClock* monotonic_;
};

// The test pattern on `device` at width x height. With `paced`, frames follow a grid at
// `rate_mhz` (0 counts as 1 mHz) starting now; otherwise each call makes one.
std::expected<TestPatternSource, base::TextError> create_test_pattern_texture(
    const GraphicsDevice& device, std::uint32_t width, std::uint32_t height, host_core::Instant media_origin,
    bool paint_pointer, bool paced, std::uint32_t rate_mhz, host_core::MonotonicClock& clock = host_core::system_clock());

}  // namespace lumaro::capture
