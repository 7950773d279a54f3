/*
 * Holds the usage events that wait to be sent and converts them to text, one JSON object per line,
 * and back. Events join at the back and leave from the front, and both ways in, queue_push and
 * queue_from_text, trim the queue to its newest USAGE_QUEUE_LIMIT entries. A line that does not
 * parse, or an event that cannot be written, is skipped by itself instead of failing the whole
 * text. Nothing here takes a lock, so the caller must guard a queue that threads share.
 */
#include "lumaro/usage_analytics/usage_queue.h"

#include <algorithm>

#include "lumaro/base/json.h"

namespace lumaro::usage_analytics {
namespace {

using base::JsonValue;

void keep_newest(UsageQueue& queue) {
  while (queue.events.size() > USAGE_QUEUE_LIMIT) queue.events.pop_front();
}

std::optional<PropertyValue> property_from_json(const JsonValue& v) {
  if (const auto* s = v.as_string()) return PropertyValue{*s};
  if (const auto* b = v.as_bool()) return PropertyValue{*b};
  // A number that as_uint64 does not give falls through to nullopt, and queued_event_from_json
  // then refuses the whole event.
  if (const auto n = v.as_uint64()) return PropertyValue{*n};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> queued_event_json(const QueuedEvent& event) {
  const JsonValue line = JsonValue::object(
      {{"event", event.event}, {"time_ms", event.time_ms}, {"properties", properties_json(event.properties)}});
  auto text = base::json_utf8_text(line);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<QueuedEvent> queued_event_from_json(std::string_view line) {
  const auto doc = base::parse_json(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Requiring each key exactly once lets the find results below be dereferenced unchecked. Other
  // top-level keys are ignored.
  for (const char* key : {"event", "time_ms", "properties"}) {
    if (doc->count(key) != 1) return std::nullopt;
  }
  const std::string* name = doc->find("event")->as_string();
  const std::optional<std::uint64_t> time = doc->find("time_ms")->as_uint64();
  const JsonValue::Object* props = doc->find("properties")->as_object();
  if (name == nullptr || !time || props == nullptr) return std::nullopt;
  QueuedEvent out;
  out.event = *name;
  out.time_ms = *time;
  for (const auto& member : *props) {
    auto value = property_from_json(member.value);
    // A value of another type, or a repeated key, would not survive a write unchanged.
    if (!value || !out.properties.emplace(member.key, std::move(*value)).second) {
      return std::nullopt;
    }
  }
  return out;
}

UsageQueue queue_from_text(std::string_view text) {
  UsageQueue queue;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline; the rest then becomes empty and the loop ends after this
    // line.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
    if (auto event = queued_event_from_json(line)) {
      queue.events.push_back(std::move(*event));
      keep_newest(queue);
    }
  }
  return queue;
}

std::string queue_to_text(const UsageQueue& queue) {
  std::string out;
  for (const auto& event : queue.events) {
    if (auto line = queued_event_json(event)) {
      out += *line;
      out += '\n';
    }
  }
  return out;
}

void queue_push(UsageQueue& queue, QueuedEvent event) {
  queue.events.push_back(std::move(event));
  keep_newest(queue);
}

void queue_prune(UsageQueue& queue, std::uint64_t now_ms) {
  std::erase_if(queue.events, [now_ms](const QueuedEvent& e) {
    // An event stamped later than now, as after the clock was set back, gets age 0; the unsigned
    // subtraction would otherwise wrap to a huge age and remove it. An age of exactly
    // USAGE_MAX_AGE_MS is still kept.
    const std::uint64_t age = now_ms > e.time_ms ? now_ms - e.time_ms : 0;
    return age > USAGE_MAX_AGE_MS;
  });
}

std::vector<QueuedEvent> queue_take(const UsageQueue& queue, std::size_t n) {
  const auto count = std::min(n, queue.events.size());
  return {queue.events.begin(), queue.events.begin() + static_cast<std::ptrdiff_t>(count)};
}

void queue_drop_front(UsageQueue& queue, std::size_t n) {
  // A count beyond the size would move the end iterator out of range, so it is capped and the
  // queue simply becomes empty.
  const auto count = std::min(n, queue.events.size());
  queue.events.erase(queue.events.begin(), queue.events.begin() + static_cast<std::ptrdiff_t>(count));
}

void queue_clear(UsageQueue& queue) { queue.events.clear(); }

}  // namespace lumaro::usage_analytics
