// The small values that the engine's operations take and its records carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumaro/protocol/session_messages.h"

namespace lumaro::host_app {

enum class Orientation : std::uint8_t { landscape = 0, portrait = 1 };
enum class OrientationSetting : std::uint8_t { landscape = 0, portrait = 1, ask = 2 };

// The engine's orientation as the wire has it, and back.
inline protocol::Orientation wire_orientation(Orientation o) {
  return o == Orientation::portrait ? protocol::Orientation::portrait : protocol::Orientation::landscape;
}
inline Orientation orientation_of(protocol::Orientation o) {
  return o == protocol::Orientation::portrait ? Orientation::portrait : Orientation::landscape;
}

enum class VideoChoice : std::uint8_t { automatic = 0, h264 = 1, hevc = 2, av1 = 3 };

// No fixed rate, or a fixed rate in frames per second.
struct FrameRateChoice {
  std::optional<std::uint32_t> fps;
  bool operator==(const FrameRateChoice&) const = default;
};

// The transport of a session: the network, a USB cable, or a forwarded port over adb.
enum class LinkKind : std::uint8_t { wifi = 0, usb = 1, adb = 2 };

using protocol::VideoCodec;

// The id of one device row: a network device by its discovery id, or a cable device by its
// cable id (a USB serial, or "usbmux:" and a device identifier).
struct NetworkDeviceId {
  std::uint64_t id = 0;
  bool operator==(const NetworkDeviceId&) const = default;
};
struct CableDeviceId {
  std::string id;
  bool operator==(const CableDeviceId&) const = default;
};
using ConnectId = std::variant<NetworkDeviceId, CableDeviceId>;

// What the engine knows about one USB device of the cable list.
struct CableTargetInfo {
  std::string name;
  std::string instance_id;
  bool set_up = false;
  bool operator==(const CableTargetInfo&) const = default;
};

std::string_view orientation_text(Orientation value);
std::string_view orientation_setting_text(OrientationSetting value);
std::string_view video_choice_text(VideoChoice value);
std::string_view link_kind_text(LinkKind value);
std::string_view codec_text(VideoCodec value);

}  // namespace lumaro::host_app
