// DeviceLists: what the service threads last reported about devices within reach: Android
// devices on USB, Apple devices on usbmux, the devices that answered the network search, and the
// USB devices set up for the cable on this computer. Each replace or merge answers whether
// anything changed. Owned and used by the app thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/snapshot.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/transport/device_search.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::host_app {

// One device seen on a cable, as the watchers report it. Status 0 ready, 1 hidden, 2 in use,
// 3 driver installing, 4 needs setup (with text), 5 failed (with text).
struct CableDevice {
  std::uint8_t status = 0;
  std::string status_text;
  std::string name;
  std::string serial;  // the USB serial, or "usbmux:" and the device identifier
  std::string third;
  std::optional<std::string> first_optional;
  std::optional<std::string> instance_id;
  bool operator==(const CableDevice&) const = default;
};

struct NetworkDevice {
  transport::DiscoveredDevice announcement;
  transport::IpAddress address;
  host_core::Instant last_seen{};
};

// Devices whose age in whole seconds is above this are dropped.
inline constexpr std::int64_t NETWORK_DEVICE_MAX_AGE_S = 6;

class DeviceLists {
 public:
  bool set_usb_devices(std::vector<CableDevice> devices);
  bool set_usbmux_devices(std::vector<CableDevice> devices);
  bool set_cable_setup_ids(std::vector<std::string> ids);
  // Drops stale entries, then stores each announcement with `now`.
  bool merge_announcements(std::span<const transport::FoundDevice> found, host_core::Instant now);
  // Drops entries at least 7 whole seconds old.
  bool remove_stale(host_core::Instant now);

  std::vector<DeviceRow> device_rows() const;
  std::optional<DeviceRow> find_row(const ConnectId& id) const;
  std::optional<CableTargetInfo> cable_target(const ConnectId& id) const;
  std::optional<DeviceRow> find_row_by_serial(std::string_view serial) const;
  std::optional<DeviceRow> find_network_row(std::uint64_t id, const transport::IpAddress& address) const;
  // The USB row (not usbmux) with this cable id.
  std::optional<DeviceRow> usb_row(std::string_view cable_id) const;

  std::optional<DeviceRow> cable_device_row(const CableDevice& device) const;

  const std::vector<CableDevice>& usb_devices() const { return usb_; }
  const std::vector<CableDevice>& usbmux_devices() const { return usbmux_; }
  const std::vector<std::string>& cable_setup_ids() const { return setup_ids_; }
  const std::unordered_map<std::uint64_t, NetworkDevice>& network_devices() const { return network_; }

 private:
  std::vector<CableDevice> usb_;
  std::vector<CableDevice> usbmux_;
  std::vector<std::string> setup_ids_;
  std::unordered_map<std::uint64_t, NetworkDevice> network_;
};

// The row order: by name (byte-wise), then network rows by id before cable rows by cable id.
bool row_before(const DeviceRow& a, const DeviceRow& b);

// Two USB serials or instance ids compared without regard to ASCII case.
bool serial_matches(std::string_view a, std::string_view b);

}  // namespace lumaro::host_app
