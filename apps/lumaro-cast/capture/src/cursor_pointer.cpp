/*
 * Produces pointer samples on a schedule held in next_due_, which starts at the first call and
 * moves on with each due time used. A call whose due time lies beyond its time-out sleeps the
 * time-out away and leaves the schedule as it is. Otherwise it reads the cursor, pairs it with the
 * shape currently in the slot and subtracts the cached monitor origin.
 */
#include "lumaro/capture/cursor_pointer.h"

#include <algorithm>
#include <limits>

namespace lumaro::capture {

namespace {

// The caller subtracts in 64 bits and clamps here, because two extreme 32-bit coordinates can
// differ by more than 32 bits hold.
std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

CursorPointer::CursorPointer(host_core::PicturePoint origin, std::uint32_t width, std::uint32_t height,
                             OriginLookup origin_lookup, host_core::SharedPointerShapeSlot shape_slot,
                             host_core::Instant media_origin, std::shared_ptr<platform::cursor::CursorReader> cursor,
                             host_core::MonotonicClock& clock)
    : origin_(origin),
      width_(width),
      height_(height),
      origin_lookup_(std::move(origin_lookup)),
      shape_slot_(std::move(shape_slot)),
      media_origin_(media_origin),
      cursor_(std::move(cursor)),
      clock_(clock) {}

std::optional<host_core::PointerSample> CursorPointer::next_sample(host_core::Duration timeout) {
  const host_core::Instant now = clock_.now();
  if (!next_due_) next_due_ = now;
  const host_core::Instant limit = host_core::saturating_add(now, std::max(timeout, host_core::Duration::zero()));
  if (*next_due_ > limit) {
    clock_.sleep_until(limit);
    return std::nullopt;
  }
  clock_.sleep_until(*next_due_);
  next_due_ = host_core::saturating_add(*next_due_, SAMPLE_SPACING);
  // With a due time of 10 ms and a wake-up at 15 ms, the next due time of 12 ms has already passed
  // and becomes 17 ms.
  if (const host_core::Instant after = clock_.now(); *next_due_ < after) {
    next_due_ = host_core::saturating_add(after, SAMPLE_SPACING);  // no burst to catch up
  }

  if (!cursor_) return std::nullopt;
  const auto info = cursor_->get_cursor_info();
  if (!info) return std::nullopt;
  host_core::SharedPointerShape shape = shape_slot_ ? shape_slot_->current() : nullptr;

  const host_core::Instant sampled = clock_.now();
  const std::uint64_t time_us = host_core::whole_micros(host_core::elapsed_between(media_origin_, sampled));
  // The check time is stored whether or not the lookup succeeds, so a failed lookup keeps the old
  // origin and waits another 250 ms.
  if (!origin_checked_at_ || sampled - *origin_checked_at_ >= ORIGIN_REFRESH) {
    origin_checked_at_ = sampled;
    if (origin_lookup_) {
      if (auto origin = origin_lookup_()) origin_ = *origin;
    }
  }

  host_core::PointerSample sample;
  sample.time_us = time_us;
  sample.x = saturate_i32(std::int64_t{info->x} - origin_.x);
  sample.y = saturate_i32(std::int64_t{info->y} - origin_.y);
  sample.shape = std::move(shape);
  sample.visible = (info->flags & platform::cursor::CURSOR_SHOWING) != 0;
  return sample;
}

}  // namespace lumaro::capture
