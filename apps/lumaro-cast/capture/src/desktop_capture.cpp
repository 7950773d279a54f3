/*
 * Turns duplicated desktop images and pointer updates into frames on the media clock. open
 * prepares the device references and tries a first duplication; acquire_frame then takes one
 * update at a time, copies the image, reads the pointer data, releases the update, and only
 * afterwards converts the shape and draws the pointer. The texture, the pointer fields and
 * last_patch_ carry over between calls, which is how a pointer-only update can be drawn over the
 * previous image. After CaptureLost the old duplication stays in place until the caller runs
 * reopen_duplication, while an unavailable one is retried by acquire_frame itself.
 */
#include "lumaro/capture/desktop_capture.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace lumaro::capture {

namespace {

using host_core::PipelineError;
using platform::graphics::ComPtr;
using platform::win32::HResult;
using platform::win32::hresult_text;

// acquire_frame multiplies ticks by 1,000,000 in this type, since the product can exceed 64 bits.
// The __extension__ keyword keeps pedantic builds from complaining about it.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint32_t BGRA = platform::graphics::dxgi_format::B8G8R8A8_UNORM;

// Codes after which opening is worth another try. DXGI_ERROR_INVALID_CALL is absent on purpose of
// the two lists' difference: while opening it is a hard failure, whereas classify_capture_error
// counts it as a lost capture on a running duplication.
bool is_transient(HResult hr) {
  return hr == platform::win32::DXGI_ERROR_NOT_CURRENTLY_AVAILABLE || hr == platform::win32::DXGI_ERROR_ACCESS_LOST ||
         hr == platform::win32::DXGI_ERROR_SESSION_DISCONNECTED || hr == platform::win32::DXGI_ERROR_ACCESS_DENIED ||
         hr == platform::win32::E_ACCESSDENIED;
}

host_core::MonotonicClock& clock_or_system(host_core::MonotonicClock* clock) {
  return clock ? *clock : host_core::system_clock();
}

}  // namespace

std::uint32_t timeout_millis(host_core::Duration timeout) {
  if (timeout.count() <= 0) return 0;
  // The nanosecond count is cut, not rounded: 1.9 ms becomes 1, and anything under 1 ms becomes 0,
  // which makes the acquisition a poll.
  const auto ms = static_cast<std::uint64_t>(timeout.count()) / 1'000'000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// A wait time-out has no case here and would end up as a Capture failure, so acquire_frame filters
// it out before calling.
PipelineError classify_capture_error(std::string_view operation, HResult code) {
  switch (code) {
    case platform::win32::DXGI_ERROR_INVALID_CALL:
    case platform::win32::DXGI_ERROR_NOT_CURRENTLY_AVAILABLE:
    case platform::win32::DXGI_ERROR_ACCESS_LOST:
    case platform::win32::DXGI_ERROR_SESSION_DISCONNECTED:
    case platform::win32::DXGI_ERROR_ACCESS_DENIED:
    case platform::win32::E_ACCESSDENIED: return PipelineError::capture_lost();
    case platform::win32::DXGI_ERROR_DEVICE_REMOVED:
    case platform::win32::DXGI_ERROR_DEVICE_RESET:
      return PipelineError::capture(fmt::format("{}: the GPU device was lost: {}", operation, hresult_text(code)));
    default: return PipelineError::capture(fmt::format("{} failed: {}", operation, hresult_text(code)));
  }
}

std::expected<DesktopCapture, base::TextError> open_capture(const GraphicsDevice& device, const MonitorOutput& monitor,
                                                            host_core::Instant media_origin,
                                                            host_core::SharedPointerShapeSlot shape_slot,
                                                            CaptureEnvironment environment) {
  return DesktopCapture::open(device, monitor, media_origin, std::move(shape_slot), std::move(environment));
}

std::expected<DesktopCapture, base::TextError> DesktopCapture::open(const GraphicsDevice& device,
                                                                   const MonitorOutput& monitor,
                                                                   host_core::Instant media_origin,
                                                                   host_core::SharedPointerShapeSlot shape_slot,
                                                                   CaptureEnvironment environment) {
  DesktopCapture c;
  c.clock_ = &clock_or_system(environment.clock);
  c.counter_ = environment.counter ? std::move(environment.counter)
                                   : std::make_shared<platform::duplication::SteadyPerformanceCounter>();
  c.log_ = std::move(environment.log);
  c.device_ = device;
  c.media_origin_ = media_origin;
  c.monitor_width_ = monitor.width;
  c.monitor_height_ = monitor.height;
  c.shape_slot_ = std::move(shape_slot);

  if (!monitor.output) {
    return std::unexpected(
        base::TextError{"the monitor has no IDXGIOutput1: " + hresult_text(platform::win32::E_POINTER)});
  }
  auto output1 = monitor.output->query_output1();
  if (!output1 || !*output1) {
    return std::unexpected(base::TextError{"the monitor has no IDXGIOutput1: " +
                                           hresult_text(output1 ? platform::win32::E_NOINTERFACE : output1.error())});
  }
  c.output1_ = std::move(*output1);

  // The compositor exists only when there is no shape slot; update_pointer_shape relies on the two
  // excluding each other. Failing to create it is not fatal: the capture then runs without a
  // pointer in its image.
  if (!c.shape_slot_) {
    auto compositor = PointerCompositor::create(device);
    if (compositor) {
      c.compositor_ = std::move(*compositor);
    } else {
      c.log_.log("capture: warning: the mouse pointer will not be drawn: {}", compositor.error().text());
    }
  }
  // The newer output interface is optional. Without it open_duplication goes straight to the plain
  // call on output1_.
  if (auto output5 = monitor.output->query_output5(); output5 && *output5) c.output5_ = std::move(*output5);
  // A frequency of 0 stands for an unreadable counter; acquire_frame then leaves frames without a
  // present time instead of dividing by it.
  c.qpc_frequency_ = c.counter_->frequency().value_or(0);
  c.retry_at_ = c.clock_->now();

  // An unavailable duplication still yields a usable capture, because acquire_frame keeps trying
  // to open it. Only a hard failure makes open fail.
  auto opened = c.open_duplication();
  if (!opened) return std::unexpected(base::TextError{opened.error().text()});
  if (*opened == Opened::Unavailable) c.log_.line("capture: duplication unavailable for now; retrying");
  return c;
}

std::expected<DesktopCapture::Opened, PipelineError> DesktopCapture::open_duplication() {
  // The old duplication must go first, since the system refuses to duplicate an output that the
  // same process is already duplicating. It also means that any failure below leaves the capture
  // closed.
  duplication_.reset();
  std::optional<std::expected<ComPtr<platform::duplication::DxgiOutputDuplication>, HResult>> result;
  if (output5_) {
    static constexpr std::uint32_t FORMATS[] = {BGRA};
    auto first = output5_->duplicate_output1(device_.device, 0, FORMATS);
    // Refused format lists and the like fall back to the plain call; transient codes count as they are.
    if ((first && *first) || (!first && is_transient(first.error()))) result = std::move(first);
  }
  // Reached without output5_, after a refusal that is not transient, or when the first call
  // succeeded but delivered no object.
  if (!result) result = output1_->duplicate_output(device_.device);
  if (*result && **result) {
    duplication_ = std::move(**result);
    return Opened::Opened;
  }
  // Success without an object is treated as E_POINTER, which is not transient, so it ends in the
  // error below rather than in endless retries.
  const HResult hr = *result ? platform::win32::E_POINTER : result->error();
  if (is_transient(hr)) {
    retry_at_ = host_core::saturating_add(clock_->now(), DUPLICATION_RETRY);
    return Opened::Unavailable;
  }
  return std::unexpected(PipelineError::capture("DuplicateOutput failed: " + hresult_text(hr)));
}

// An unavailable duplication counts as success here: the caller goes on calling acquire_frame,
// which opens it once retry_at_ has passed.
std::expected<void, PipelineError> DesktopCapture::reopen_duplication() {
  auto opened = open_duplication();
  if (!opened) return std::unexpected(opened.error());
  if (*opened == Opened::Unavailable) log_.line("capture: duplication unavailable for now; retrying");
  return {};
}

host_core::PictureSize DesktopCapture::picture_size() const {
  if (duplication_) {
    const auto desc = duplication_->get_desc();
    return {desc.mode_desc.width, desc.mode_desc.height};
  }
  return {monitor_width_, monitor_height_};
}

std::uint64_t DesktopCapture::media_now_us() {
  return host_core::whole_micros(host_core::elapsed_between(media_origin_, clock_->now()));
}

CapturedFrame DesktopCapture::frame_of_texture(std::uint64_t captured_us) const {
  CapturedFrame frame;
  frame.texture = texture_;
  frame.width = texture_width_;
  frame.height = texture_height_;
  frame.format = texture_format_;
  frame.captured_us = captured_us;
  return frame;
}

// The members change only after the new texture exists, so a failed creation keeps the old texture
// together with its matching size and format. Frames handed out earlier hold their own reference
// and survive a replacement.
std::expected<void, PipelineError> DesktopCapture::ensure_texture(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t format) {
  if (texture_ && texture_width_ == width && texture_height_ == height && texture_format_ == format) return {};
  platform::graphics::Texture2DDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = format;
  desc.usage = platform::graphics::D3dUsage::Default;
  // The render-target flag is needed for drawing the pointer and for clearing the black first
  // frame.
  desc.bind_flags = platform::graphics::D3D11_BIND_SHADER_RESOURCE | platform::graphics::D3D11_BIND_RENDER_TARGET;
  auto texture = device_.device->create_texture_2d(desc, nullptr);
  if (!texture)
    return std::unexpected(PipelineError::capture(platform::win32::failed_text("CreateTexture2D", texture.error())));
  if (!*texture) return std::unexpected(PipelineError::capture("CreateTexture2D returned nothing"));
  if (format != BGRA) {
    log_.log("capture: the desktop image has format DXGI_FORMAT({}), not BGRA; conversion may fail", format);
  }
  texture_ = std::move(*texture);
  texture_width_ = width;
  texture_height_ = height;
  texture_format_ = format;
  return {};
}

CaptureOutcome DesktopCapture::acquire_frame(host_core::Duration timeout) {
  // While closed, a call never returns a frame, not even when the opening succeeds; the next call
  // acquires the first one.
  if (!duplication_) {
    if (clock_->now() >= retry_at_) {
      auto opened = open_duplication();
      if (!opened) return std::unexpected(opened.error());
      if (*opened == Opened::Opened) log_.line("capture: duplication is available again");
    }
    // Sleeping the time-out keeps a caller's loop from spinning while nothing can be acquired. The
    // sleep ignores retry_at_, so with a long time-out the next attempt comes later than the 250
    // ms.
    if (!duplication_) clock_->sleep_until(host_core::saturating_add(clock_->now(), std::max(timeout, host_core::Duration::zero())));
    return std::optional<CapturedFrame>();
  }

  auto acquired = duplication_->acquire_next_frame(timeout_millis(timeout));
  if (!acquired) {
    // A time-out hands over no update, so there is nothing to release on this path.
    if (acquired.error() == platform::win32::DXGI_ERROR_WAIT_TIMEOUT) return std::optional<CapturedFrame>();
    return std::unexpected(classify_capture_error("AcquireNextFrame", acquired.error()));
  }
  const platform::duplication::DuplicationFrameInfo& info = acquired->info;
  // The two clocks are read back to back so that they describe the same moment; the present time
  // computed at the end depends on that.
  const std::int64_t now_qpc = counter_->counter();
  const std::uint64_t captured_us = media_now_us();

  // Errors from here on are stored rather than returned, because the acquired update must be
  // released first or the next acquisition would fail.
  std::optional<PipelineError> failure;
  // A present time of 0 marks an update that brings pointer changes but no new desktop image.
  const bool image_new = info.last_present_time != 0;
  if (image_new) {
    if (!acquired->desktop_resource) {
      failure = PipelineError::capture("AcquireNextFrame returned no image");
    } else if (auto image = acquired->desktop_resource->query_texture2d(); !image || !*image) {
      failure = PipelineError::capture("the image is not a texture: " +
                                       hresult_text(image ? platform::win32::E_NOINTERFACE : image.error()));
    } else {
      const auto desc = (*image)->get_desc();
      // The copy needs a destination of the same size and a compatible format, so the texture
      // follows the image's description, for example after a mode change.
      if (auto made = ensure_texture(desc.width, desc.height, desc.format); !made) {
        failure = made.error();
      } else {
        device_.context->copy_resource(texture_, *image);
      }
    }
  }

  std::optional<ShapeRead> shape_read;
  std::optional<std::string> shape_error;
  if (!failure) {
    if (info.last_mouse_update_time != 0) {
      // The position means nothing while the pointer is hidden, so the last visible one is kept.
      if (info.pointer_position.visible) {
        pointer_x_ = info.pointer_position.x;
        pointer_y_ = info.pointer_position.y;
      }
      pointer_visible_ = info.pointer_position.visible;
    }
    // A size of 0 means the shape has not changed. The shape can only be fetched before the update
    // is released, and the fetch is skipped when nobody would use it.
    if (info.pointer_shape_buffer_size != 0 && (compositor_ || shape_slot_)) {
      const std::uint32_t size = info.pointer_shape_buffer_size;
      if (size > MAX_POINTER_SHAPE_BYTES) {
        shape_error = fmt::format("the pointer shape is {} bytes, more than {}", size, MAX_POINTER_SHAPE_BYTES);
      } else {
        shape_buffer_.resize(size);
        // Clearing the reused buffer keeps bytes of an earlier shape from showing up where the
        // call writes less than announced.
        std::fill(shape_buffer_.begin(), shape_buffer_.end(), std::uint8_t{0});
        auto read = duplication_->get_frame_pointer_shape(shape_buffer_);
        if (!read) {
          shape_error = platform::win32::failed_text("GetFramePointerShape", read.error());
        } else {
          shape_read = ShapeRead{read->info, std::min<std::size_t>(read->required_size, shape_buffer_.size())};
        }
      }
    }
  }

  // Every path after a successful acquisition passes here exactly once. A stored failure takes
  // precedence over an error from the release.
  const HResult released = duplication_->release_frame();
  acquired->desktop_resource.reset();
  if (failure) return std::unexpected(*failure);
  if (released != platform::win32::S_OK) return std::unexpected(classify_capture_error("ReleaseFrame", released));

  // Conversion and upload work on the copied bytes, so they can wait until the update has been
  // given back.
  if (shape_read || shape_error) update_pointer_shape(shape_read, shape_error);

  std::optional<PointerPatch> patch;
  if (compositor_ && texture_) {
    patch = pointer_patch(PointerState{pointer_x_, pointer_y_, pointer_visible_, has_shape_, shape_width_,
                                       shape_height_, shape_generation_},
                          texture_width_, texture_height_);
  }
  // With an unchanged image, only a different patch is worth a frame. When a slot is used, both
  // patches are empty and pointer-only updates end here.
  if (!image_new && last_patch_ == patch) return std::optional<CapturedFrame>();

  if (!compositor_ || !texture_) {
    last_patch_ = patch;
  } else {
    const CompositorTarget target{texture_, texture_width_, texture_height_, texture_format_};
    // A new image has already overwritten the old pointer, and restoring the saved area would put
    // outdated pixels into it. On an unchanged image the old area must be restored: a
    // 32-pixel-wide pointer moving from x 100 to 140 gives back columns 100 to 131 before it is
    // drawn at 140.
    const std::optional<PointerPatch> previous = image_new ? std::nullopt : last_patch_;
    if (auto drawn = compositor_->draw_pointer(target, previous, patch); drawn) {
      last_patch_ = patch;
    } else {
      log_.log("capture: warning: drawing the mouse pointer failed; it is no longer drawn: {}", drawn.error().text());
      // The frame is still delivered. Without a compositor, later calls neither read shapes nor
      // make frames for pointer changes.
      compositor_.reset();
      last_patch_.reset();
    }
  }

  if (!texture_) return std::optional<CapturedFrame>();
  CapturedFrame frame = frame_of_texture(captured_us);
  const std::int64_t value = image_new ? info.last_present_time : info.last_mouse_update_time;
  // Times of 0, times later than the counter reading and an unknown frequency leave the frame
  // without a present time.
  if (value >= 1 && value <= now_qpc && qpc_frequency_ >= 1) {
    // At 10,000,000 ticks per second, 50,000 ticks are 5,000 us; a frame captured at 2,000,000 us
    // was then presented at 1,995,000 us.
    const u128 age = static_cast<u128>(now_qpc - value) * 1'000'000u / static_cast<u128>(qpc_frequency_);
    // A picture older than the session has no place on the media clock: an age of 5,000 us at
    // capture time 3,000 us would go below 0.
    if (age <= std::numeric_limits<std::uint64_t>::max() && captured_us >= static_cast<std::uint64_t>(age)) {
      frame.present_us = captured_us - static_cast<std::uint64_t>(age);
      frame.has_present_time = true;
    }
  }
  return std::optional<CapturedFrame>(std::move(frame));
}

// Exactly one of the two arguments is set by acquire_frame. A shape that could not be read leaves
// the previous one in use, while one that was read but cannot be converted removes it.
void DesktopCapture::update_pointer_shape(const std::optional<ShapeRead>& read,
                                          const std::optional<std::string>& error) {
  if (!compositor_ && !shape_slot_) return;
  if (error) {
    log_.log("capture: warning: {}; keeping the previous pointer shape", *error);
    return;
  }
  const platform::duplication::DuplicationPointerShapeInfo& info = read->info;
  std::expected<PointerImage, base::TextError> image = std::unexpected(base::TextError{});
  if (auto kind = pointer_shape_kind(info.type)) {
    image = convert_pointer_shape(*kind, info.width, info.height, info.pitch,
                                  std::span<const std::uint8_t>(shape_buffer_.data(), read->size));
  } else {
    image = std::unexpected(base::TextError{fmt::format("unknown pointer shape type {}", info.type)});
  }

  if (shape_slot_) {
    std::expected<host_core::PointerShape, base::TextError> shape = std::unexpected(base::TextError{});
    if (image) {
      // A negative hot spot is raised to 0 before the cast, which would otherwise turn -3 into
      // 4294967293.
      const auto hot_x = static_cast<std::uint32_t>(std::max(info.hot_spot_x, 0));
      const auto hot_y = static_cast<std::uint32_t>(std::max(info.hot_spot_y, 0));
      shape = image->composition == Composition::Xor
                  ? host_core::PointerShape::from_xor_bgra(image->width, image->height, hot_x, hot_y, image->pixels)
                  : host_core::PointerShape::from_bgra(image->width, image->height, hot_x, hot_y, image->pixels);
    } else {
      shape = std::unexpected(image.error());
    }
    if (shape) {
      shape_slot_->put(std::make_shared<const host_core::PointerShape>(std::move(*shape)));
    } else {
      log_.log("capture: warning: the pointer shape cannot be sent: {}", shape.error().text());
      shape_slot_->clear();
    }
    return;
  }

  std::expected<void, base::TextError> uploaded = image ? compositor_->set_shape(*image)
                                                        : std::expected<void, base::TextError>(std::unexpected(image.error()));
  // The generation is part of the patch, so a new shape at an unchanged position still differs
  // from last_patch_ and gets drawn. After a failure has_shape_ is false, the patch is empty, and
  // the next drawing only removes the old pointer.
  ++shape_generation_;
  if (uploaded) {
    has_shape_ = true;
    shape_width_ = image->width;
    shape_height_ = image->height;
  } else {
    log_.log("capture: warning: the pointer shape cannot be drawn: {}", uploaded.error().text());
    compositor_->clear_shape();
    has_shape_ = false;
  }
}

std::expected<CapturedFrame, PipelineError> DesktopCapture::first_desktop_frame() {
  // The texture already holds the last image, so it is returned as it stands, with the current
  // time and no present time.
  if (texture_) return frame_of_texture(media_now_us());
  host_core::PictureSize size = picture_size();
  log_.log("capture: no desktop image yet (monitor off or a static screen); starting with a black {}x{} frame",
           size.width, size.height);
  if (auto made = ensure_texture(size.width, size.height, BGRA); !made) return std::unexpected(made.error());
  auto view = device_.device->create_render_target_view(texture_);
  if (!view || !*view) {
    // The texture has not been cleared yet; keeping it would make the next call return its
    // undefined contents as the last image.
    texture_.reset();
    if (!view)
      return std::unexpected(
          PipelineError::capture(platform::win32::failed_text("CreateRenderTargetView", view.error())));
    return std::unexpected(PipelineError::capture("CreateRenderTargetView returned nothing"));
  }
  device_.context->clear_render_target_view(*view, {0.0f, 0.0f, 0.0f, 1.0f});
  return frame_of_texture(media_now_us());
}

}  // namespace lumaro::capture
