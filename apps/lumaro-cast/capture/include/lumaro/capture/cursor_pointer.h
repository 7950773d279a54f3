// CursorPointer: the PointerSource of a session that streams a real monitor. It samples the
// system cursor at most every 2 ms (sleeping, not polling), turns its desktop position into a
// position on the streamed monitor (whose origin it re-reads at most every 250 ms), and attaches
// the shape that the capture keeps in the shared PointerShapeSlot. Samples are not filtered: a
// cursor on another monitor gives positions outside the picture.
//
// Belongs to the session's pointer thread; it shares only the slot with the capture, whose lock
// it holds just to copy the shape reference. The clock and cursor reader must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/pointer_shape.h"
#include "lumaro/host_core/pointer_source.h"
#include "lumaro/host_core/test_pointer.h"
#include "lumaro/platform/cursor.h"

namespace lumaro::capture {

// The streamed monitor's current top-left on the desktop, or none when it cannot be read.
using OriginLookup = std::function<std::optional<host_core::PicturePoint>()>;

class CursorPointer final : public host_core::PointerSource {
 public:
  static constexpr host_core::Duration SAMPLE_SPACING = std::chrono::milliseconds(2);
  static constexpr host_core::Duration ORIGIN_REFRESH = std::chrono::milliseconds(250);

  CursorPointer(host_core::PicturePoint origin, std::uint32_t width, std::uint32_t height, OriginLookup origin_lookup,
                host_core::SharedPointerShapeSlot shape_slot, host_core::Instant media_origin,
                std::shared_ptr<platform::cursor::CursorReader> cursor,
                host_core::MonotonicClock& clock = host_core::system_clock());

  host_core::PictureSize size() const override { return {width_, height_}; }
  std::optional<host_core::PointerSample> next_sample(host_core::Duration timeout) override;

  host_core::PicturePoint origin() const { return origin_; }

 private:
  host_core::PicturePoint origin_;
  std::uint32_t width_;
  std::uint32_t height_;
  OriginLookup origin_lookup_;
  std::optional<host_core::Instant> origin_checked_at_;
  std::optional<host_core::Instant> next_due_;
  host_core::SharedPointerShapeSlot shape_slot_;
  host_core::Instant media_origin_;
  std::shared_ptr<platform::cursor::CursorReader> cursor_;
  host_core::MonotonicClock& clock_;
};

}  // namespace lumaro::capture
