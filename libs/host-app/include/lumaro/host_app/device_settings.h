// One paired device's stored settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumaro/host_app/choices.h"
#include "lumaro/protocol/session_messages.h"

namespace lumaro::host_app {

// Codecs as bits: h264 1, hevc 2, av1 4.
using protocol::DecoderSet;

struct PanelSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const PanelSize&) const = default;
};

struct DeviceSettings {
  std::optional<std::string> nickname;
  bool favorite = false;
  VideoChoice video = VideoChoice::automatic;
  FrameRateChoice frame_rate;
  std::optional<DecoderSet> decoders;
  std::optional<std::uint64_t> discovery_id;
  std::optional<std::string> usb_serial;
  std::string model;
  std::optional<PanelSize> panel;
  std::optional<std::uint64_t> last_connected;  // UNIX seconds of the last stream start
  std::optional<LinkKind> last_link;
  bool operator==(const DeviceSettings&) const = default;
};

// One device's orientation entry in settings.ini and in the orientation registry.
struct OrientationEntry {
  bool follow_rotation = false;
  OrientationSetting orientation = OrientationSetting::ask;
  bool operator==(const OrientationEntry&) const = default;
};

}  // namespace lumaro::host_app
