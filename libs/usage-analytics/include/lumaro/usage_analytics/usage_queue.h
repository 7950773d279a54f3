// UsageQueue: the pending usage events, oldest first, at most 500 and none older than 4 days
// once pruned; and its JSON-lines text form. A plain value with no lock: its owner keeps it
// under its own lock. Nothing here fails: bad lines are skipped when reading, and an event that
// cannot be written is left out of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/usage_analytics/usage_event.h"

namespace lumaro::usage_analytics {

inline constexpr std::size_t USAGE_QUEUE_LIMIT = 500;
inline constexpr std::uint64_t USAGE_MAX_AGE_MS = 345'600'000;  // 4 days
inline constexpr std::size_t USAGE_SEND_BATCH = 50;

struct UsageQueue {
  std::deque<QueuedEvent> events;
};

// One event's compact JSON object (no line end), or nothing when it cannot be written.
std::optional<std::string> queued_event_json(const QueuedEvent& event);
// One line's event, or nothing when the line is not such an object.
std::optional<QueuedEvent> queued_event_from_json(std::string_view line);

UsageQueue queue_from_text(std::string_view text);
std::string queue_to_text(const UsageQueue& queue);

// Appends, then keeps the newest 500.
void queue_push(UsageQueue& queue, QueuedEvent event);
// Drops events with now_ms - time_ms (saturating) above 4 days; keeps the order.
void queue_prune(UsageQueue& queue, std::uint64_t now_ms);
// Copies of the first min(n, size) events, oldest first.
std::vector<QueuedEvent> queue_take(const UsageQueue& queue, std::size_t n);
void queue_drop_front(UsageQueue& queue, std::size_t n);
void queue_clear(UsageQueue& queue);

}  // namespace lumaro::usage_analytics
