// The usage events read from consecutive UI states.
#include <cmath>
#include <limits>

#include "lumaro/desktop/desktop_usage.h"

namespace lumaro::desktop {
namespace {

using base::JsonValue;
using namespace usage_analytics;

constexpr std::string_view USBMUX_PREFIX = "connect:usb:usbmux:";

const JsonValue::Array& array_at(const JsonValue& value, std::string_view key) {
  static const JsonValue::Array none;
  const JsonValue* found = value.find(key);
  const JsonValue::Array* items = found == nullptr ? nullptr : found->as_array();
  return items == nullptr ? none : *items;
}

const std::string* text_at(const JsonValue& value, std::string_view key) {
  const JsonValue* found = value.find(key);
  return found == nullptr ? nullptr : found->as_string();
}

bool text_is(const JsonValue& value, std::string_view key, std::string_view expected) {
  const std::string* text = text_at(value, key);
  return text != nullptr && *text == expected;
}

const JsonValue* paired_entry(const JsonValue& state, std::string_view id) {
  for (const auto& entry : array_at(state, "paired")) {
    if (text_is(entry, "id", id)) return &entry;
  }
  return nullptr;
}

// Some device with this paired id is reached through the usbmux service.
bool reached_by_usbmux(const JsonValue& state, const std::string* paired_id) {
  if (paired_id == nullptr) return false;
  for (const auto& device : array_at(state, "devices")) {
    if (!text_is(device, "pairedId", *paired_id)) continue;
    for (const auto& connection : array_at(device, "connections")) {
      const std::string* id = text_at(connection, "id");
      if (id != nullptr && id->starts_with(USBMUX_PREFIX)) return true;
    }
  }
  return false;
}

std::optional<UsageTransport> link_transport(std::string_view link, std::string_view model, bool apple) {
  if (link == "wifi") return UsageTransport::wifi;
  if (link == "adb") return UsageTransport::usb_android;
  if (link == "usb") {
    bool apple_model = model.find("iPad") != std::string_view::npos || model.find("iPhone") != std::string_view::npos;
    return apple || apple_model ? UsageTransport::usb_apple : UsageTransport::usb_android;
  }
  return std::nullopt;
}

std::uint16_t u16_at(const JsonValue& value, std::string_view key) {
  const JsonValue* found = value.find(key);
  auto n = found == nullptr ? std::nullopt : found->as_uint64();
  return n ? static_cast<std::uint16_t>(std::min<std::uint64_t>(*n, 65535)) : 0;
}

std::uint16_t refresh_of(const JsonValue& stream) {
  const JsonValue* found = stream.find("frameRate");
  auto rate = found == nullptr ? std::nullopt : found->as_double();
  if (!rate || !std::isfinite(*rate) || *rate <= 0) return 0;
  return static_cast<std::uint16_t>(std::min(std::round(*rate), 65535.0));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint32_t stream_seconds(const TrackedStream& s) {
  if (s.last_ms < s.started_ms) return 0;
  const std::uint64_t seconds = (s.last_ms - s.started_ms + 500) / 1000;
  return seconds > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(seconds);
}

}  // namespace

std::optional<UsageTransport> session_transport(const JsonValue& state, const JsonValue& session) {
  const std::string* link = text_at(session, "link");
  if (link == nullptr) return std::nullopt;
  const std::string* paired_id = text_at(session, "pairedId");
  const JsonValue* entry = paired_id == nullptr ? nullptr : paired_entry(state, *paired_id);
  const std::string* model = entry == nullptr ? nullptr : text_at(*entry, "model");
  return link_transport(*link, model == nullptr ? "" : *model, reached_by_usbmux(state, paired_id));
}

std::optional<UsageTransport> paired_transport(const JsonValue& state, std::string_view id) {
  auto with_link = [&](const JsonValue& session) { return text_is(session, "pairedId", id) && text_at(session, "link"); };
  if (const JsonValue* session = state.find("session"); session != nullptr && with_link(*session)) {
    return session_transport(state, *session);
  }
  for (const auto& session : array_at(state, "otherSessions")) {
    if (with_link(session)) return session_transport(state, session);
  }
  const JsonValue* entry = paired_entry(state, id);
  const std::string* last_link = entry == nullptr ? nullptr : text_at(*entry, "lastLink");
  if (last_link == nullptr) return std::nullopt;
  const std::string* model = text_at(*entry, "model");
  const std::string paired_id(id);
  return link_transport(*last_link, model == nullptr ? "" : *model, reached_by_usbmux(state, &paired_id));
}

bool session_is_active(const UsageSessions& sessions, std::string_view id) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return false;
  const std::string* s = text_at(*it->second, "state");
  return s != nullptr && (*s == "waiting" || *s == "starting" || *s == "streaming" || *s == "reconnecting");
}

std::vector<UsageEvent> diff_usage_state(UsageTracker& tracker, const JsonValue& state, std::uint64_t now_ms) {
  std::vector<UsageEvent> events;

  // Paired devices: the first state only sets the baseline; a new id waits for its transport.
  std::set<std::string> paired;
  for (const auto& entry : array_at(state, "paired")) {
    if (const std::string* id = text_at(entry, "id")) paired.insert(*id);
  }
  if (tracker.previous_paired) {
    for (const auto& id : paired) {
      if (!tracker.previous_paired->contains(id)) tracker.pending_paired.insert(id);
    }
  }
  std::erase_if(tracker.pending_paired, [&](const std::string& id) { return !paired.contains(id); });
  for (auto it = tracker.pending_paired.begin(); it != tracker.pending_paired.end();) {
    if (auto transport = paired_transport(state, *it)) {
      events.push_back(DevicePaired{*transport});
      it = tracker.pending_paired.erase(it);
    } else {
      ++it;
    }
  }
  tracker.previous_paired = std::move(paired);

  UsageSessions sessions;
  auto add_session = [&](const JsonValue& session) {
    if (const std::string* id = text_at(session, "pairedId")) sessions[*id] = &session;
  };
  if (const JsonValue* session = state.find("session"); session != nullptr && session->is_object()) add_session(*session);
  for (const auto& session : array_at(state, "otherSessions")) add_session(session);

  // Ended streams.
  for (auto it = tracker.streams.begin(); it != tracker.streams.end();) {
    if (session_is_active(sessions, it->first)) {
      ++it;
      continue;
    }
    StreamEndReason reason = StreamEndReason::user;
    auto session = sessions.find(it->first);
    if (it->second.left) {
      reason = StreamEndReason::device_left;
    } else if (session != sessions.end() && text_is(*session->second, "state", "failed")) {
      reason = StreamEndReason::error;
    }
    events.push_back(StreamEnded{stream_seconds(it->second), reason});
    it = tracker.streams.erase(it);
  }

  // Current sessions.
  const JsonValue* engine = state.find("engine");
  const bool extend = engine != nullptr && text_is(*engine, "mode", "extend");
  for (const auto& [id, session] : sessions) {
    auto tracked = tracker.streams.find(id);
    const JsonValue* stream = session->find("stream");
    if (text_is(*session, "state", "streaming") && stream != nullptr && stream->is_object()) {
      if (tracked != tracker.streams.end()) {
        tracked->second.left = false;
        tracked->second.last_ms = now_ms;
        continue;
      }
      auto transport = session_transport(state, *session);
      if (!transport) continue;
      const std::string* codec = text_at(*stream, "codec");
      events.push_back(StreamStarted{*transport, extend ? StreamMode::extend : StreamMode::mirror,
                                     ascii_lower(codec == nullptr ? "" : *codec), u16_at(*stream, "width"),
                                     u16_at(*stream, "height"), refresh_of(*stream)});
      tracker.streams[id] = TrackedStream{now_ms, now_ms, false};
    } else if (text_is(*session, "state", "reconnecting") && tracked != tracker.streams.end()) {
      tracked->second.left = true;
    }
  }
  return events;
}

}  // namespace lumaro::desktop
