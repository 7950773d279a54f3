// DeviceLists: what the service threads last reported about devices: the Android devices on
// USB, the Apple devices on usbmux, the devices that answered the network search, and the USB
// device instance ids set up for the cable. Each replace or merge answers whether anything
// changed, so that only real changes are published; device_rows merges them into the snapshot's
// rows. Owned and used by the app thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/snapshot.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/transport/device_search.h"
#include "lumaro/transport/udp_endpoint.h"
#include "lumaro/usb_host/usb_device_table.h"
#include "lumaro/usbmux/usbmux_watcher.h"

namespace lumaro::host_app {

// Network devices not announced again for longer than this many whole seconds are dropped.
inline constexpr std::int64_t NETWORK_DEVICE_EXPIRY_SECONDS = 6;

// Cable statuses as the watchers report them; 4 and 5 carry a text.
inline constexpr std::uint8_t CABLE_READY = 0;
inline constexpr std::uint8_t CABLE_NO_ACCESSORY = 1;
inline constexpr std::uint8_t CABLE_IN_USE = 2;
inline constexpr std::uint8_t CABLE_DRIVER_INSTALLING = 3;
inline constexpr std::uint8_t CABLE_NEEDS_SETUP = 4;
inline constexpr std::uint8_t CABLE_FAILED = 5;

// One device seen on a cable.
struct CableDevice {
  std::uint8_t status = CABLE_READY;
  std::string status_text;                 // statuses 4 and 5
  std::string name;
  std::string cable_id;                    // the USB serial (or the watcher's key), or "usbmux:" and the id
  std::string label;
  std::optional<std::string> usb_serial;
  std::optional<std::string> instance_id;  // the USB device instance id
  bool operator==(const CableDevice&) const = default;
};

// The USB watcher's row: its serial names the device when it has one, else its key.
CableDevice cable_device_from(const usb_host::UsbDeviceRow& row);
inline constexpr std::string_view USBMUX_ID_PREFIX = "usbmux:";

// A usbmux row: status 5 with its problem when it has one, else 0; its udid is its USB serial.
CableDevice cable_device_from(const usbmux::UsbmuxDeviceRow& row);

struct NetworkDevice {
  transport::DiscoveredDevice announcement;
  transport::IpAddress address;
  host_core::Instant last_seen{};
};

// "Network(12)" or "Usb(\"R58M\\n\")": the variant and its value, a cable id quoted and escaped.
std::string connect_id_debug(const ConnectId& id);

// Text in double quotes with \" \\ \n \r \t \0 and \u{..} for other control characters (U+0001..U+001F,
// U+007F..U+009F); bytes that are not UTF-8 become U+FFFD.
std::string quoted_text(std::string_view text);

class DeviceLists {
 public:
  bool set_usb_devices(std::vector<CableDevice> devices);
  bool set_usbmux_devices(std::vector<CableDevice> devices);
  bool set_cable_setup_ids(std::vector<std::string> ids);
  bool merge_announcements(const std::vector<transport::FoundDevice>& found, host_core::Instant now);

  // Cable rows (USB, then usbmux) followed by network rows, each group in row order.
  std::vector<DeviceRow> device_rows() const;
  std::optional<DeviceRow> find_row(const ConnectId& id) const;
  std::optional<CableTargetInfo> cable_target(const ConnectId& id) const;
  // The first cable row whose cable id, or whose watcher's label (the name the watchers give
  // the device's streams: "usb {name} (...)", "usbmux {udid}"), is `serial`.
  std::optional<DeviceRow> find_row_by_serial(std::string_view serial) const;
  std::optional<DeviceRow> find_network_row(std::uint64_t id, const transport::IpAddress& peer) const;
  std::optional<DeviceRow> cable_device_row(const CableDevice& device) const;

  const std::vector<CableDevice>& usb_devices() const { return usb_devices_; }
  const std::vector<CableDevice>& usbmux_devices() const { return usbmux_devices_; }
  const std::vector<std::string>& cable_setup_ids() const { return cable_setup_ids_; }
  const std::unordered_map<std::uint64_t, NetworkDevice>& network_devices() const { return network_devices_; }

 private:
  std::vector<CableDevice> usb_devices_;
  std::vector<CableDevice> usbmux_devices_;
  std::vector<std::string> cable_setup_ids_;
  std::unordered_map<std::uint64_t, NetworkDevice> network_devices_;
};

// Same length and every row equal in every field the UI shows.
bool rows_equal(const std::vector<DeviceRow>& a, const std::vector<DeviceRow>& b);

// The row order within a group: by name (bytes), then network rows before cable rows, network
// rows by id and cable rows by cable id (bytes).
bool row_order_less(const DeviceRow& a, const DeviceRow& b);

}  // namespace lumaro::host_app
