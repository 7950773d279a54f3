#include "lumaro/usage_analytics/usage_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/usage_analytics/json_text.h"

namespace lumaro::usage_analytics {
namespace {

void keep_newest(UsageQueue& queue) {
  while (queue.events.size() > USAGE_QUEUE_LIMIT) queue.events.pop_front();
}

bool append_value(std::string& out, const PropertyValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return append_json_string(out, *s);
  if (const auto* n = std::get_if<std::uint64_t>(&value)) {
    out += fmt::format("{}", *n);
    return true;
  }
  out += std::get<bool>(value) ? "true" : "false";
  return true;
}

std::optional<PropertyValue> property_from_json(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::string: return PropertyValue{v.text};
    case JsonValue::Kind::boolean: return PropertyValue{v.boolean};
    case JsonValue::Kind::number:
      if (v.unsigned_integer) return PropertyValue{*v.unsigned_integer};
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> queued_event_json(const QueuedEvent& event) {
  std::string out = "{\"event\":";
  if (!append_json_string(out, event.event)) return std::nullopt;
  out += fmt::format(",\"time_ms\":{},\"properties\":{{", event.time_ms);
  bool first = true;
  for (const auto& [key, value] : event.properties) {
    if (!first) out += ',';
    first = false;
    if (!append_json_string(out, key)) return std::nullopt;
    out += ':';
    if (!append_value(out, value)) return std::nullopt;
  }
  out += "}}";
  return out;
}

std::optional<QueuedEvent> queued_event_from_json(std::string_view line) {
  const auto doc = parse_json(line);
  if (!doc || doc->kind != JsonValue::Kind::object) return std::nullopt;
  for (const char* key : {"event", "time_ms", "properties"}) {
    if (doc->count(key) != 1) return std::nullopt;
  }
  const JsonValue& name = *doc->find("event");
  const JsonValue& time = *doc->find("time_ms");
  const JsonValue& props = *doc->find("properties");
  if (name.kind != JsonValue::Kind::string) return std::nullopt;
  if (time.kind != JsonValue::Kind::number || !time.unsigned_integer) return std::nullopt;
  if (props.kind != JsonValue::Kind::object) return std::nullopt;
  QueuedEvent out;
  out.event = name.text;
  out.time_ms = *time.unsigned_integer;
  for (const auto& member : props.members) {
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
    const std::uint64_t age = now_ms > e.time_ms ? now_ms - e.time_ms : 0;
    return age > USAGE_MAX_AGE_MS;
  });
}

std::vector<QueuedEvent> queue_take(const UsageQueue& queue, std::size_t n) {
  const auto count = std::min(n, queue.events.size());
  return {queue.events.begin(), queue.events.begin() + static_cast<std::ptrdiff_t>(count)};
}

void queue_drop_front(UsageQueue& queue, std::size_t n) {
  const auto count = std::min(n, queue.events.size());
  queue.events.erase(queue.events.begin(), queue.events.begin() + static_cast<std::ptrdiff_t>(count));
}

void queue_clear(UsageQueue& queue) { queue.events.clear(); }

}  // namespace lumaro::usage_analytics
