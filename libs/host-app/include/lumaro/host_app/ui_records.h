// The records the web UI receives about the engine: AppState with everything inside it, and
// NotificationView. Plain values that own their contents; enumerated fields hold constant texts
// (string views of literals), every other text is an owned copy.
//
// JSON form: one compact object per record, keys in the order of the fields below, every key
// always written (an absent value as null), texts with the RFC 8259 escapes, whole reals with
// ".0" and non-finite reals as null. The UI refuses a payload that does not match, so the key
// names and orders are fixed here once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/json.h"

namespace lumaro::host_app {

struct ProblemView {
  std::string_view kind;               // a ProblemKind name
  std::optional<bool> device_is_older;  // for versionMismatch only
  bool operator==(const ProblemView&) const = default;
};

struct EngineView {
  std::string_view state;              // "starting", "ready", "failed"
  std::optional<std::string_view> mode;  // "extend", "mirror"
  std::optional<std::string> note;
  std::string line;
  std::optional<ProblemView> problem;
  bool operator==(const EngineView&) const = default;
};

struct StreamView {
  std::string_view codec;  // "H.264", "HEVC", "AV1"
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  double frame_rate = 0;
  bool operator==(const StreamView&) const = default;
};

struct LiveView {
  double frames_per_second = 0;
  double megabits_per_second = 0;
  std::optional<double> host_latency_ms;
  bool operator==(const LiveView&) const = default;
};

struct SessionView {
  std::string_view state;  // the phase's name
  std::optional<std::string> device;
  std::optional<std::string_view> link;
  std::optional<std::string_view> link_name;
  std::string line;
  std::optional<std::string> detail;
  std::optional<ProblemView> problem;
  std::optional<StreamView> stream;
  std::optional<LiveView> live;
  bool can_disconnect = false;
  std::optional<std::string_view> orientation;
  std::optional<std::string> display_name;
  std::optional<std::string> paired_id;
  std::optional<std::uint64_t> since;
  bool operator==(const SessionView&) const = default;
};

struct ConnectionView {
  std::string_view link;
  std::string_view link_name;
  std::string id;
  std::string_view action;
  bool can_connect = false;
  std::optional<ProblemView> usb_problem;
  bool file_transfer_off = false;
  bool operator==(const ConnectionView&) const = default;
};

struct DeviceView {
  std::string id;
  std::string name;
  std::string model;
  std::string_view link;
  std::string_view link_name;
  std::string detail;
  std::optional<std::uint8_t> battery_percent;
  std::optional<std::uint16_t> panel_width;   // null exactly when panel_height is
  std::optional<std::uint16_t> panel_height;
  bool can_connect = false;
  std::optional<std::string> problem;
  std::optional<ProblemView> usb_problem;
  std::string display_name;
  std::optional<std::string> paired_id;
  bool favorite = false;
  std::string_view action;
  std::vector<ConnectionView> connections;  // never empty
  bool file_transfer_off = false;
  bool operator==(const DeviceView&) const = default;
};

struct PairedView {
  std::string id;
  std::string name;
  std::string fingerprint;
  std::uint64_t paired_at_unix = 0;
  std::string_view orientation;  // "landscape", "portrait", "ask"
  bool follow_rotation = false;
  std::string display_name;
  std::optional<std::string> nickname;
  bool favorite = false;
  std::string model;
  std::optional<std::uint16_t> panel_width;
  std::optional<std::uint16_t> panel_height;
  std::optional<std::uint64_t> last_connected_unix;
  std::optional<std::string_view> last_link;
  std::string_view video;  // "auto", "h264", "hevc", "av1"
  std::string frame_rate;  // "auto", "60", "30"
  std::optional<std::vector<std::string_view>> supported_video;
  bool video_falls_back = false;
  bool operator==(const PairedView&) const = default;
};

struct PairingView {
  std::string code;
  std::optional<std::string> for_device;
  bool operator==(const PairingView&) const = default;
};

struct OrientationPromptView {
  std::string id;
  std::string device;
  std::string question;
  bool operator==(const OrientationPromptView&) const = default;
};

struct NetworkView {
  std::string name;
  std::string_view category;  // "public", "private", "domain"
  bool operator==(const NetworkView&) const = default;
};

struct AppState {
  std::string host_name;
  EngineView engine;
  SessionView session;
  std::vector<SessionView> other_sessions;
  std::uint32_t max_devices = 1;
  std::vector<DeviceView> devices;
  bool input_allowed = false;
  std::optional<PairingView> pairing;
  std::vector<PairedView> paired;
  std::optional<OrientationPromptView> orientation_prompt;
  std::optional<NetworkView> network;
  bool operator==(const AppState&) const = default;
};

struct NotificationView {
  std::string_view kind;  // "connected", "switched", ...
  std::string title;
  std::string text;
  std::optional<ProblemView> problem;
  std::optional<std::string> device;
  std::optional<std::string_view> link;
  std::optional<std::string> code;
  std::optional<std::uint8_t> attempts_left;
  bool operator==(const NotificationView&) const = default;
};

// The records as JSON value trees, keys in their fixed order (also the crash report's context).
base::JsonValue to_json_value(const ProblemView& view);
base::JsonValue to_json_value(const SessionView& view);
base::JsonValue to_json_value(const DeviceView& view);
base::JsonValue to_json_value(const PairedView& view);
base::JsonValue to_json_value(const AppState& state);
base::JsonValue to_json_value(const NotificationView& view);

// The compact JSON text, or the error text when a text of the record is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> to_json(const AppState& state);
[[nodiscard]] std::expected<std::string, std::string> to_json(const NotificationView& view);

}  // namespace lumaro::host_app
