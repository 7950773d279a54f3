/*
 * Turns pointer samples into the shape messages and positions that need sending. track resolves
 * the shape to an id, cutting an image into messages when it is not in the cache, then compares
 * the new position with the last one and returns it if it changed. repeat_if_due returns the last
 * position again after a quiet interval. Both draw on one sequence counter, so repeats and new
 * positions are numbered in one order.
 */
#include "lumaro/host_core/pointer_tracker.h"

#include <algorithm>
#include <limits>

#include "lumaro/host_core/pointer_shape.h"

namespace lumaro::host_core {

namespace {

void count(std::uint64_t& counter, std::uint64_t n = 1) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Stops at the maximum instead of wrapping; comparing with max - n avoids the overflow in the
  // test itself.
  counter = counter > max - n ? max : counter + n;
}

// Compares contents when the pointers differ, since a source may deliver the same image in a new
// object. Two different pointers must both be non-null.
bool same_shape(const SharedPointerShape& a, const SharedPointerShape& b) {
  if (a == b) return true;
  return a->width == b->width && a->height == b->height && a->hot_x == b->hot_x && a->hot_y == b->hot_y &&
         a->pixels == b->pixels;
}

// ⌈v × 65535 / side⌉ for 0 <= v < side.
std::uint16_t scale_to_u16(std::int64_t v, std::uint32_t side) {
  // Pixel 1919 of 1920 gives 1919 x 65535 / 1920 = 65500.9, so 65501. Rounding up means that x ×
  // side / 65535, rounded down, yields the pixel again for sides up to 65535.
  const std::uint64_t scaled = static_cast<std::uint64_t>(v) * 65535;
  return static_cast<std::uint16_t>((scaled + side - 1) / side);
}

}  // namespace

protocol::PointerUpdate pointer_update(const PointerPosition& position) {
  protocol::PointerUpdate update;
  update.sequence = position.sequence;
  update.sample_time_us = position.time_us;
  update.visible = position.visible;
  update.shape_id = position.shape_id;
  update.x = position.x;
  update.y = position.y;
  return update;
}

PointerTracker::PointerTracker(PictureSize picture) : picture_(picture) {}

std::optional<std::uint16_t> PointerTracker::shape_id_for(const SharedPointerShape& shape,
                                                          std::vector<protocol::PointerShapeChunk>& messages) {
  if (!shape) return std::nullopt;
  // An unchanged shape object skips the halving and the cache search, and is not counted as
  // reused.
  if (last_shape_ && last_shape_->shape == shape) return last_shape_->shape_id;

  const HalvedPointerShape halved = halve_pointer_shape(shape, picture_);
  if (!halved.shape) return std::nullopt;  // malformed: as if there were no shape

  const auto cached = std::find_if(shape_cache_.begin(), shape_cache_.end(), [&](const ShapeCacheEntry& e) {
    // The halved picture size is part of the key because it is sent with the image.
    return e.desktop_width == halved.picture.width && e.desktop_height == halved.picture.height &&
           same_shape(e.shape, halved.shape);
  });
  std::uint16_t id = 0;
  if (cached != shape_cache_.end()) {
    id = cached->shape_id;
    count(report_.shapes_reused);
  } else {
    const PointerShape& s = *halved.shape;
    auto chunks = protocol::cut_pointer_image(next_shape_id_, s.width, s.height, s.hot_x, s.hot_y,
                                              halved.picture.width, halved.picture.height, s.pixels);
    // A halved, well-formed shape always cuts; anything else is treated as no shape.
    if (!chunks) return std::nullopt;
    // The id advances after a successful cut, so a refused shape uses none up.
    id = next_shape_id_++;
    shape_cache_.push_back({halved.shape, id, halved.picture.width, halved.picture.height});
    // The oldest entry goes first, and a hit does not renew an entry's place. A dropped shape that
    // returns is sent again under a new id.
    if (shape_cache_.size() > SHAPE_CACHE_CAPACITY) shape_cache_.pop_front();
    count(report_.shapes_sent);
    count(report_.shape_messages, chunks->size());
    messages.insert(messages.end(), std::make_move_iterator(chunks->begin()), std::make_move_iterator(chunks->end()));
  }
  last_shape_ = LastShape{shape, id};
  return id;
}

PointerTrack PointerTracker::track(const PointerSample& sample, Instant now) {
  count(report_.samples);
  PointerTrack out;
  // Done even for a hidden or outside pointer, so that its image is already sent when it appears.
  const std::optional<std::uint16_t> shape_id = shape_id_for(sample.shape, out.messages);

  PointerPosition position;
  position.time_us = sample.time_us;
  const bool inside = sample.x >= 0 && std::int64_t{sample.x} < std::int64_t{picture_.width} && sample.y >= 0 &&
                      std::int64_t{sample.y} < std::int64_t{picture_.height};
  // Otherwise position keeps its initial shape id and coordinates, so movement while hidden makes
  // no difference below and sends nothing.
  if (inside && shape_id && sample.visible) {
    position.visible = true;
    position.shape_id = *shape_id;
    position.x = scale_to_u16(sample.x, picture_.width);
    position.y = scale_to_u16(sample.y, picture_.height);
  }

  // Sample time and sequence are left out, or a resting pointer would count as changed at each new
  // sample time.
  const bool changed = !last_position_ || last_position_->visible != position.visible ||
                       last_position_->shape_id != position.shape_id || last_position_->x != position.x ||
                       last_position_->y != position.y;
  if (changed) {
    position.sequence = next_sequence_++;
    last_position_ = position;
    last_sent_at_ = now;
    count(report_.positions_sent);
    out.position = position;
  }
  return out;
}

std::optional<PointerPosition> PointerTracker::repeat_if_due(Instant now) {
  // last_sent_at_ is also set by track, so repeats fill quiet periods and do not add to a moving
  // pointer's traffic.
  if (!last_position_ || elapsed_between(last_sent_at_, now) < REPEAT_INTERVAL) return std::nullopt;
  // The repeat gets a new sequence number but keeps the old sample time and coordinates.
  last_position_->sequence = next_sequence_++;
  last_sent_at_ = now;
  count(report_.positions_sent);
  count(report_.repeats);
  return last_position_;
}

void PointerTracker::count_send_error() { count(report_.send_errors); }

}  // namespace lumaro::host_core
