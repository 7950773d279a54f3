#include "lumaro/host_app/ui_records.h"

namespace lumaro::host_app {

using base::JsonValue;

namespace {

JsonValue to_json_value(const EngineView& view);
JsonValue to_json_value(const StreamView& view);
JsonValue to_json_value(const LiveView& view);
JsonValue to_json_value(const ConnectionView& view);
JsonValue to_json_value(const PairingView& view);
JsonValue to_json_value(const OrientationPromptView& view);
JsonValue to_json_value(const NetworkView& view);

template <class T>
JsonValue or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return JsonValue(std::string_view(*value));
  } else if constexpr (std::is_class_v<T>) {
    return to_json_value(*value);
  } else {
    return JsonValue(*value);
  }
}

template <class T>
JsonValue array_of(const std::vector<T>& items) {
  JsonValue::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_json_value(item));
  return out;
}

JsonValue to_json_value(const EngineView& view) {
  return JsonValue::object({
      {"state", view.state},
      {"mode", or_null(view.mode)},
      {"note", or_null(view.note)},
      {"line", view.line},
      {"problem", or_null(view.problem)},
  });
}

JsonValue to_json_value(const StreamView& view) {
  return JsonValue::object({
      {"codec", view.codec},
      {"width", view.width},
      {"height", view.height},
      {"frameRate", view.frame_rate},
  });
}

JsonValue to_json_value(const LiveView& view) {
  return JsonValue::object({
      {"framesPerSecond", view.frames_per_second},
      {"megabitsPerSecond", view.megabits_per_second},
      {"hostLatencyMs", or_null(view.host_latency_ms)},
  });
}

JsonValue to_json_value(const ConnectionView& view) {
  return JsonValue::object({
      {"link", view.link},
      {"linkName", view.link_name},
      {"id", view.id},
      {"action", view.action},
      {"canConnect", view.can_connect},
      {"usbProblem", or_null(view.usb_problem)},
      {"fileTransferOff", view.file_transfer_off},
  });
}

JsonValue to_json_value(const PairingView& view) {
  return JsonValue::object({{"code", view.code}, {"forDevice", or_null(view.for_device)}});
}

JsonValue to_json_value(const OrientationPromptView& view) {
  return JsonValue::object({{"id", view.id}, {"device", view.device}, {"question", view.question}});
}

JsonValue to_json_value(const NetworkView& view) {
  return JsonValue::object({{"name", view.name}, {"category", view.category}});
}

std::expected<std::string, std::string> encode(const JsonValue& value) {
  auto text = base::json_utf8_text(value);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

}  // namespace

JsonValue to_json_value(const ProblemView& view) {
  return JsonValue::object({{"kind", view.kind}, {"deviceIsOlder", or_null(view.device_is_older)}});
}

JsonValue to_json_value(const SessionView& view) {
  return JsonValue::object({
      {"state", view.state},
      {"device", or_null(view.device)},
      {"link", or_null(view.link)},
      {"linkName", or_null(view.link_name)},
      {"line", view.line},
      {"detail", or_null(view.detail)},
      {"problem", or_null(view.problem)},
      {"stream", or_null(view.stream)},
      {"live", or_null(view.live)},
      {"canDisconnect", view.can_disconnect},
      {"orientation", or_null(view.orientation)},
      {"displayName", or_null(view.display_name)},
      {"pairedId", or_null(view.paired_id)},
      {"since", or_null(view.since)},
  });
}

JsonValue to_json_value(const DeviceView& view) {
  return JsonValue::object({
      {"id", view.id},
      {"name", view.name},
      {"model", view.model},
      {"link", view.link},
      {"linkName", view.link_name},
      {"detail", view.detail},
      {"batteryPercent", or_null(view.battery_percent)},
      {"panelWidth", or_null(view.panel_width)},
      {"panelHeight", or_null(view.panel_height)},
      {"canConnect", view.can_connect},
      {"problem", or_null(view.problem)},
      {"usbProblem", or_null(view.usb_problem)},
      {"displayName", view.display_name},
      {"pairedId", or_null(view.paired_id)},
      {"favorite", view.favorite},
      {"action", view.action},
      {"connections", array_of(view.connections)},
      {"fileTransferOff", view.file_transfer_off},
  });
}

JsonValue to_json_value(const PairedView& view) {
  JsonValue supported = nullptr;
  if (view.supported_video) {
    JsonValue::Array codecs;
    for (const auto codec : *view.supported_video) codecs.emplace_back(codec);
    supported = std::move(codecs);
  }
  return JsonValue::object({
      {"id", view.id},
      {"name", view.name},
      {"fingerprint", view.fingerprint},
      {"pairedAtUnix", view.paired_at_unix},
      {"orientation", view.orientation},
      {"followRotation", view.follow_rotation},
      {"displayName", view.display_name},
      {"nickname", or_null(view.nickname)},
      {"favorite", view.favorite},
      {"model", view.model},
      {"panelWidth", or_null(view.panel_width)},
      {"panelHeight", or_null(view.panel_height)},
      {"lastConnectedUnix", or_null(view.last_connected_unix)},
      {"lastLink", or_null(view.last_link)},
      {"video", view.video},
      {"frameRate", view.frame_rate},
      {"supportedVideo", std::move(supported)},
      {"videoFallsBack", view.video_falls_back},
  });
}

JsonValue to_json_value(const AppState& state) {
  return JsonValue::object({
      {"hostName", state.host_name},
      {"engine", to_json_value(state.engine)},
      {"session", to_json_value(state.session)},
      {"otherSessions", array_of(state.other_sessions)},
      {"maxDevices", state.max_devices},
      {"devices", array_of(state.devices)},
      {"inputAllowed", state.input_allowed},
      {"pairing", or_null(state.pairing)},
      {"paired", array_of(state.paired)},
      {"orientationPrompt", or_null(state.orientation_prompt)},
      {"network", or_null(state.network)},
  });
}

JsonValue to_json_value(const NotificationView& view) {
  return JsonValue::object({
      {"kind", view.kind},
      {"title", view.title},
      {"text", view.text},
      {"problem", or_null(view.problem)},
      {"device", or_null(view.device)},
      {"link", or_null(view.link)},
      {"code", or_null(view.code)},
      {"attemptsLeft", or_null(view.attempts_left)},
  });
}

std::expected<std::string, std::string> to_json(const AppState& state) { return encode(to_json_value(state)); }

std::expected<std::string, std::string> to_json(const NotificationView& view) {
  return encode(to_json_value(view));
}

}  // namespace lumaro::host_app
