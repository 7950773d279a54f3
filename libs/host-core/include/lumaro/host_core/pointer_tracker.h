// PointerTracker: turns a session's pointer samples into what the device receives: the shape
// messages for a shape it has not been sent (halved to 256 x 256, cut into PointerShapeChunk
// messages, numbered by a wrapping 16-bit id) and a PointerPosition whenever what the device
// shows changes. Shapes are remembered in a cache of the 32 most recently introduced ones, so a
// shape seen before is named again by its id without being resent; a reused shape keeps its
// place in the cache.
//
// One tracker per session, owned by the pointer thread; no locks, no clock (every call takes the
// current instant). Nothing fails: a sample whose shape is malformed counts as one without shape.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/pointer_report.h"
#include "lumaro/host_core/pointer_source.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/protocol/pointer_messages.h"

namespace lumaro::host_core {

// A shape the device has been sent (already halved) and the desktop size it was sent with.
struct ShapeCacheEntry {
  SharedPointerShape shape;
  std::uint16_t shape_id = 0;
  std::uint32_t desktop_width = 0;
  std::uint32_t desktop_height = 0;
};

// What one pointer datagram carries. x and y are 0..65535 across the picture; a hidden pointer
// has shape id, x and y all 0.
struct PointerPosition {
  std::uint64_t time_us = 0;
  std::uint32_t sequence = 0;
  std::uint16_t shape_id = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool visible = false;
  bool operator==(const PointerPosition&) const = default;
};

// The datagram for `position`; the epoch is left 0 for the sender to fill in.
protocol::PointerUpdate pointer_update(const PointerPosition& position);

// What one sample gives: the shape messages to send first, in order, then the datagram if any.
struct PointerTrack {
  std::vector<protocol::PointerShapeChunk> messages;
  std::optional<PointerPosition> position;
};

class PointerTracker {
 public:
  static constexpr std::size_t SHAPE_CACHE_CAPACITY = 32;
  static constexpr Duration REPEAT_INTERVAL = std::chrono::milliseconds(250);

  // `picture`: the source's size, the picture the positions are given in.
  explicit PointerTracker(PictureSize picture);

  PointerTrack track(const PointerSample& sample, Instant now);

  // When a position exists and REPEAT_INTERVAL has passed since it was produced or last
  // repeated: the same position under the next sequence number (counted as sent and repeated).
  std::optional<PointerPosition> repeat_if_due(Instant now);

  // One failed send of a message or datagram.
  void count_send_error();

  PointerReport report() const { return report_; }
  PictureSize picture() const { return picture_; }
  const std::deque<ShapeCacheEntry>& shape_cache() const { return shape_cache_; }
  const std::optional<PointerPosition>& last_position() const { return last_position_; }

 private:
  struct LastShape {
    SharedPointerShape shape;  // as it came in the sample, before halving
    std::uint16_t shape_id = 0;
  };

  // The shape id to name for `shape` (null: none), appending the messages of a new shape.
  std::optional<std::uint16_t> shape_id_for(const SharedPointerShape& shape,
                                            std::vector<protocol::PointerShapeChunk>& messages);

  PictureSize picture_;
  std::deque<ShapeCacheEntry> shape_cache_;  // oldest first
  std::uint16_t next_shape_id_ = 0;
  std::optional<PointerPosition> last_position_;
  Instant last_sent_at_{};
  std::optional<LastShape> last_shape_;
  std::uint32_t next_sequence_ = 0;
  PointerReport report_;
};

}  // namespace lumaro::host_core
