// The USB cable set-up of an Android device (bind-usb) and the give-back of recorded devices
// (unbind-usb, uninstall), with the checks on instance ids and the cable lines of status.
// Every node is written to the cable record before its driver is changed, so a step that stops
// halfway leaves it recorded for the give-back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumaro/windows_setup/report.h"

namespace lumaro::windows_setup {

inline constexpr std::string_view cable_record_place = "HKLM\\SOFTWARE\\Quelmark\\Lumaro\\UsbCableDevices";

// The trimmed id when it looks like a USB device's instance id; otherwise the error text.
SetupResult<std::string> parse_usb_instance_id(std::string_view text);
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_vid_pid(std::string_view instance_id);
bool android_maker_vid(std::uint16_t vid);
bool is_android_device(const DeviceNode& device);

struct BindingTarget {
  enum class Kind : std::uint8_t { Interface, WholeDevice, AlreadyBound, NoKnownInterface };
  Kind kind = Kind::NoKnownInterface;
  std::string node;  // Interface: the node to bind; WholeDevice: the device itself
  std::string text;  // Interface: its label; WholeDevice: its driver text; NoKnownInterface: why
  bool operator==(const BindingTarget&) const = default;
};
BindingTarget choose_binding_target(const DeviceNode& device);

void run_bind_usb(StepContext& ctx, std::string_view instance_text);
void run_unbind_usb(StepContext& ctx, std::string_view instance_text);
// Every recorded device, for uninstall.
void give_back_cable_devices(StepContext& ctx);
// The cable lines of status.
void report_cable_devices(StepContext& ctx);
// True when the node is gone or was removed.
bool give_back_device(StepContext& ctx, std::string_view instance_id);
bool instance_id_matches(std::string_view recorded, std::string_view asked);

}  // namespace lumaro::windows_setup
