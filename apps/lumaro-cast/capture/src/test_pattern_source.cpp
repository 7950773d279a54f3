/*
 * Produces a generated test picture as captured frames, in one GPU texture made by create(). The
 * picture is rendered into a CPU image, gets the optional pointer painted on it and goes to the
 * texture through upload(); frame() then wraps that texture with its capture time. next_frame()
 * either runs freely, with a picture for each call, or follows a paced clock that tells which
 * frame is due. The frames share the texture, so a later upload also changes what an earlier frame
 * shows.
 */
#include "lumaro/capture/test_pattern_source.h"

#include <algorithm>
#include <limits>

#include "lumaro/host_core/test_pointer.h"

namespace lumaro::capture {

using host_core::PipelineError;

namespace {

__extension__ typedef unsigned __int128 u128;

// How long from `t_us` until the clock's next frame is due. Present times are rounded down to the
// microsecond while the index is, too, so the frame becomes due at the present time rounded up;
// waking at the rounded-down time would find it not due yet.
host_core::Duration delay_until_due(const host_core::PresentClock& clock, std::uint64_t t_us) {
  // Before the clock has started, frame 0 is awaited. After the largest index the sum wraps to 0,
  // and then no further frame is due.
  const std::uint64_t next = clock.mode() == host_core::PresentClock::Mode::Started ? clock.last_index() + 1 : 0;
  if (next == 0 && clock.mode() == host_core::PresentClock::Mode::Started) return host_core::Duration::max();
  // 1'000'000'000 / rate_mhz is the frame length in microseconds: at 60000, frame 1 lies at
  // 16666.7, rounded up to 16667. A large index times 10^9 does not fit in 64 bits, hence 128.
  const u128 scaled = static_cast<u128>(next) * 1'000'000'000u;
  const u128 offset = (scaled + clock.rate_mhz() - 1) / clock.rate_mhz();
  const u128 due = static_cast<u128>(clock.origin_us()) + offset;
  if (due <= t_us) return host_core::Duration::zero();
  const u128 wait_us = due - t_us;
  // The cap keeps the wait within a signed 64-bit count of nanoseconds.
  constexpr u128 MAX_US = static_cast<u128>(std::numeric_limits<std::int64_t>::max() / 1000);
  return std::chrono::microseconds(static_cast<std::int64_t>(wait_us > MAX_US ? MAX_US : wait_us));
}

}  // namespace

std::expected<TestPatternSource, base::TextError> create_test_pattern_texture(
    const GraphicsDevice& device, std::uint32_t width, std::uint32_t height, host_core::Instant media_origin,
    bool paint_pointer, bool paced, std::uint32_t rate_mhz, host_core::MonotonicClock& clock) {
  return TestPatternSource::create(device, width, height, media_origin, paint_pointer, paced, rate_mhz, clock);
}

std::expected<TestPatternSource, base::TextError> TestPatternSource::create(
    const GraphicsDevice& device, std::uint32_t width, std::uint32_t height, host_core::Instant media_origin,
    bool paint_pointer, bool paced, std::uint32_t rate_mhz, host_core::MonotonicClock& clock) {
  platform::graphics::Texture2DDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = platform::graphics::dxgi_format::B8G8R8A8_UNORM;
  desc.usage = platform::graphics::D3dUsage::Default;
  desc.bind_flags = platform::graphics::D3D11_BIND_SHADER_RESOURCE | platform::graphics::D3D11_BIND_RENDER_TARGET;
  auto texture = device.device->create_texture_2d(desc, nullptr);
  if (!texture) {
    return std::unexpected(base::TextError{"CreateTexture2D for the test pattern failed: " +
                                           platform::win32::hresult_text(texture.error())});
  }
  if (!*texture) return std::unexpected(base::TextError{"CreateTexture2D returned no texture"});

  const std::uint64_t now_us = host_core::whole_micros(host_core::elapsed_between(media_origin, clock.now()));
  // A rate of 0 becomes 1, since delay_until_due() divides by the rate.
  TestPatternSource source(host_core::TestImage(width, height),
                           paced ? host_core::PresentClock::paced(now_us, std::max<std::uint32_t>(rate_mhz, 1))
                                 : host_core::PresentClock::free_running(),
                           clock);
  source.media_origin_ = media_origin;
  source.device_ = device;
  source.texture_ = std::move(*texture);
  source.width_ = width;
  source.height_ = height;
  if (paint_pointer) source.pointer_ = host_core::test_pointer_shape(width, height);
  return source;
}

std::uint64_t TestPatternSource::media_now_us() {
  return host_core::whole_micros(host_core::elapsed_between(media_origin_, monotonic_->now()));
}

std::expected<void, PipelineError> TestPatternSource::upload() {
  // From 2^30 pixels on, a row of 4-byte pixels takes at least 2^32 bytes, which the 32-bit row
  // pitch cannot hold.
  if (width_ >= (1u << 30)) return std::unexpected(PipelineError::capture("the test pattern is too wide"));
  // The texture holds the picture as last uploaded: only the areas painted since go over.
  const std::size_t stride = image_.stride();
  for (const host_core::TestImage::Area& a : image_.take_changes()) {
    const platform::graphics::Box box{a.left, a.top, 0, a.right, a.bottom, 1};
    // The upload starts at the first pixel of the area, not of the image: with a stride of 256,
    // left 2 and top 1 give byte 264.
    const std::uint8_t* first = image_.pixels().data() + std::size_t{a.top} * stride + std::size_t{a.left} * 4;
    device_.context->update_subresource(texture_, 0, &box, first, static_cast<std::uint32_t>(stride), 0);
  }
  uploaded_ = true;
  ++uploads_;
  return {};
}

void TestPatternSource::paint_pointer(std::uint64_t t_us) {
  if (!pointer_) return;
  const auto at = host_core::test_pointer_position(t_us, width_, height_);
  image_.draw_shape(*pointer_, at.x, at.y);
}

CapturedFrame TestPatternSource::frame(std::uint64_t captured_us) const {
  CapturedFrame f;
  f.texture = texture_;
  f.width = width_;
  f.height = height_;
  f.format = format_;
  f.captured_us = captured_us;
  return f;
}

CaptureOutcome TestPatternSource::next_frame(host_core::Duration timeout) {
  if (clock_.mode() == host_core::PresentClock::Mode::FreeRunning) {
    // The first picture goes out unadvanced; after an upload, each call moves on first.
    if (uploaded_) image_.advance();
    const std::uint64_t captured_us = media_now_us();
    paint_pointer(captured_us);
    if (auto up = upload(); !up) return std::unexpected(up.error());
    return std::optional<CapturedFrame>(frame(captured_us));
  }

  std::uint64_t t = media_now_us();
  if (!clock_.is_due(t)) {
    // Waits for the shorter of the time-out and the way to the next frame; a negative time-out
    // counts as zero.
    const host_core::Duration wait = std::min(std::max(timeout, host_core::Duration::zero()), delay_until_due(clock_, t));
    monotonic_->sleep_until(host_core::saturating_add(monotonic_->now(), wait));
    t = media_now_us();
    if (!clock_.is_due(t)) return std::optional<CapturedFrame>();
  }
  // The index follows the time and not the previous frame, so a late caller skips what was missed:
  // at 60000, 50 ms after the origin gives index 3 even if 0 was the last one.
  const std::uint64_t k = clock_.index_at(t);
  clock_.mark_produced(k);
  const std::uint64_t present_us = clock_.present_us(k);
  const std::uint64_t captured_us = media_now_us();
  image_.render(k);
  paint_pointer(present_us);
  if (auto up = upload(); !up) return std::unexpected(up.error());
  CapturedFrame f = frame(captured_us);
  f.has_present_time = true;
  f.present_us = present_us;
  return std::optional<CapturedFrame>(std::move(f));
}

std::expected<CapturedFrame, PipelineError> TestPatternSource::first_frame() {
  const std::uint64_t captured_us = media_now_us();
  // With a pointer, the picture is rendered and uploaded anew on each call, because the pointer's
  // place depends on the time. Without one, a single upload is enough. The paced clock is left
  // alone, so no frame counts as produced here.
  if (pointer_) {
    image_.render(image_.frame());
    paint_pointer(captured_us);
    if (auto up = upload(); !up) return std::unexpected(up.error());
  } else if (!uploaded_) {
    if (auto up = upload(); !up) return std::unexpected(up.error());
  }
  return frame(captured_us);
}

}  // namespace lumaro::capture
