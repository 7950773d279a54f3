// The engine's state as the observer sees it: a complete snapshot, an event, or a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumaro/host_app/attempt_phase.h"
#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/device_settings.h"
#include "lumaro/host_app/problem.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::host_app {

enum class DisplayMode : std::uint8_t { extend = 0, mirror = 1 };

namespace engine_state {
struct Starting {
  bool operator==(const Starting&) const = default;
};
struct Ready {
  DisplayMode mode = DisplayMode::extend;
  std::optional<std::string> note;
  bool operator==(const Ready&) const = default;
};
struct Failed {
  Problem problem;
  bool operator==(const Failed&) const = default;
};
}  // namespace engine_state

using EngineState = std::variant<engine_state::Starting, engine_state::Ready, engine_state::Failed>;

struct PairingInfo {
  std::string code;
  std::optional<std::string> for_device;
  bool operator==(const PairingInfo&) const = default;
};

struct OrientationPrompt {
  std::string id;  // 64 lower-case hexadecimal digits of the device's key
  std::string device;
  bool operator==(const OrientationPrompt&) const = default;
};

struct NetworkInfo {
  std::string name;
  bool has_internet = false;
  std::uint8_t category = 0;  // 0 public, 1 private, 2 domain
  bool operator==(const NetworkInfo&) const = default;
};

struct SessionRow {
  std::optional<std::uint64_t> since;
  std::string key;
  AttemptPhase phase;
  bool operator==(const SessionRow&) const = default;
};

enum class CableState : std::int8_t {
  network = -1,
  ready = 0,
  in_use = 1,
  driver_installing = 2,
  needs_setup = 3,
  failed = 4,
};

struct PanelInfo {
  std::uint32_t refresh_mhz = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const PanelInfo&) const = default;
};

// One way of reaching one device.
struct DeviceRow {
  CableState cable_state = CableState::network;
  std::string state_text;  // for needs_setup and failed
  std::string name;
  std::string model;
  std::optional<std::string> cable_id;
  std::uint64_t network_id = 0;
  std::optional<std::string> usb_serial;
  bool file_transfer_off = false;
  std::optional<PanelInfo> panel;
  std::optional<std::uint8_t> battery;
  LinkKind link = LinkKind::wifi;
  std::optional<transport::IpAddress> address;
  bool operator==(const DeviceRow&) const = default;
};

struct PairedRow {
  DeviceSettings settings;
  std::string key;  // 64 lower-case hexadecimal digits
  std::string fingerprint;
  std::string name;
  std::optional<std::vector<VideoCodec>> supported_video;
  std::uint64_t paired_at = 0;
  bool follow_rotation = false;
  OrientationSetting orientation_setting = OrientationSetting::ask;
  bool operator==(const PairedRow&) const = default;
};

struct EngineSnapshot {
  std::string host_name;
  EngineState engine;
  AttemptPhase session;
  std::optional<std::uint64_t> session_since;
  std::optional<std::string> session_key;
  std::optional<Orientation> session_orientation;
  std::vector<SessionRow> other_sessions;
  std::vector<DeviceRow> devices;
  std::vector<PairedRow> paired;
  std::optional<PairingInfo> pairing;
  std::optional<OrientationPrompt> orientation_prompt;
  std::optional<NetworkInfo> network;
  std::uint64_t max_devices = 1;
  bool input_allowed = true;
  bool operator==(const EngineSnapshot&) const = default;
};

struct LogUpdate {
  std::string line;  // without line end
  bool operator==(const LogUpdate&) const = default;
};

// State, Event or Log.
using EngineUpdate = std::variant<EngineSnapshot, EngineEvent, LogUpdate>;

// Called on the app thread only; must not wait for anything the app thread would do.
using EngineObserver = std::function<void(EngineUpdate)>;

}  // namespace lumaro::host_app
