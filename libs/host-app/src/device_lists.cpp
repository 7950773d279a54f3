#include "lumaro/host_app/device_lists.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "lumaro/base/utf8.h"
#include "lumaro/usb_host/usb_serial.h"

namespace lumaro::host_app {

CableDevice cable_device_from(const usb_host::UsbDeviceRow& row) {
  CableDevice device;
  device.status = static_cast<std::uint8_t>(row.status.kind);
  if (device.status == CABLE_NEEDS_SETUP || device.status == CABLE_FAILED) device.status_text = row.status.message;
  device.name = row.name;
  device.cable_id = row.serial.value_or(row.key);
  device.label = row.label;
  device.usb_serial = row.serial;
  device.instance_id = row.instance_id;
  return device;
}

CableDevice cable_device_from(const usbmux::UsbmuxDeviceRow& row) {
  CableDevice device;
  device.status = row.problem ? CABLE_FAILED : CABLE_READY;
  device.status_text = row.problem.value_or("");
  device.name = row.kind;
  device.cable_id = row.id;
  device.label = row.label;
  // The udid is the device's USB serial: it names the device in the paired devices' settings.
  if (row.id.starts_with(USBMUX_ID_PREFIX) && row.id.size() > USBMUX_ID_PREFIX.size()) {
    device.usb_serial = row.id.substr(USBMUX_ID_PREFIX.size());
  }
  return device;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::decode_utf8_lossy(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          base::append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string connect_id_debug(const ConnectId& id) {
  if (const auto* network = std::get_if<NetworkDeviceId>(&id)) return fmt::format("Network({})", network->id);
  return fmt::format("Usb({})", quoted_text(std::get<CableDeviceId>(id).id));
}

bool DeviceLists::set_usb_devices(std::vector<CableDevice> devices) {
  if (devices == usb_devices_) return false;
  usb_devices_ = std::move(devices);
  return true;
}

bool DeviceLists::set_usbmux_devices(std::vector<CableDevice> devices) {
  if (devices == usbmux_devices_) return false;
  usbmux_devices_ = std::move(devices);
  return true;
}

bool DeviceLists::set_cable_setup_ids(std::vector<std::string> ids) {
  if (ids == cable_setup_ids_) return false;
  cable_setup_ids_ = std::move(ids);
  return true;
}

bool DeviceLists::merge_announcements(const std::vector<transport::FoundDevice>& found, host_core::Instant now) {
  bool changed = false;
  changed |= std::erase_if(network_devices_, [&](const auto& entry) {
               const auto age = std::chrono::duration_cast<std::chrono::seconds>(
                   host_core::elapsed_between(entry.second.last_seen, now));
               return age.count() > NETWORK_DEVICE_EXPIRY_SECONDS;
             }) > 0;
  for (const transport::FoundDevice& f : found) {
    sockaddr_storage source{};
    std::memcpy(&source, &f.source, sizeof f.source);
    const transport::IpAddress address = transport::IpAddress::from_sockaddr(source).value_or(transport::IpAddress{});
    auto [it, inserted] = network_devices_.try_emplace(f.device.device_id, NetworkDevice{f.device, address, now});
    if (inserted) {
      changed = true;
      continue;
    }
    NetworkDevice& stored = it->second;
    if (!(stored.announcement == f.device) || !(stored.address == address)) {
      changed = true;
      stored.announcement = f.device;
      stored.address = address;
    }
    stored.last_seen = now;
  }
  return changed;
}

bool row_order_less(const DeviceRow& a, const DeviceRow& b) {
  if (a.name != b.name) return a.name < b.name;
  const bool a_network = !a.cable_id;
  const bool b_network = !b.cable_id;
  if (a_network != b_network) return a_network;
  if (a_network) return a.network_id < b.network_id;
  return *a.cable_id < *b.cable_id;
}

std::optional<DeviceRow> DeviceLists::cable_device_row(const CableDevice& device) const {
  DeviceRow row;
  switch (device.status) {
    case CABLE_READY:
      row.cable_state = CableState::ready;
      break;
    case CABLE_IN_USE:
      row.cable_state = CableState::in_use;
      break;
    case CABLE_DRIVER_INSTALLING:
      row.cable_state = CableState::driver_installing;
      break;
    case CABLE_NEEDS_SETUP:
      row.cable_state = CableState::needs_setup;
      row.state_text = device.status_text;
      break;
    case CABLE_FAILED:
      row.cable_state = CableState::failed;
      row.state_text = device.status_text;
      break;
    default:
      return std::nullopt;
  }
  row.name = device.name;
  row.cable_id = device.cable_id;
  row.usb_serial = device.usb_serial;
  row.file_transfer_off =
      device.instance_id && std::ranges::any_of(cable_setup_ids_, [&](const std::string& id) {
        return usb_host::serial_matches(*device.instance_id, id);
      });
  row.link = LinkKind::usb;
  return row;
}

namespace {

DeviceRow network_row(const NetworkDevice& device) {
  DeviceRow row;
  row.cable_state = CableState::network;
  row.name = device.announcement.name;
  row.model = device.announcement.model;
  row.network_id = device.announcement.device_id;
  const auto& display = device.announcement.display;
  row.panel = PanelInfo{display.refresh_mhz, display.width, display.height};
  row.battery = device.announcement.battery;
  row.link = LinkKind::wifi;
  row.address = device.address;
  return row;
}

}  // namespace

std::vector<DeviceRow> DeviceLists::device_rows() const {
  std::vector<DeviceRow> rows;
  for (const auto* list : {&usb_devices_, &usbmux_devices_}) {
    for (const CableDevice& device : *list) {
      if (auto row = cable_device_row(device)) rows.push_back(std::move(*row));
    }
  }
  std::ranges::stable_sort(rows, row_order_less);
  std::vector<DeviceRow> network;
  for (const auto& [id, device] : network_devices_) network.push_back(network_row(device));
  std::ranges::stable_sort(network, row_order_less);
  rows.insert(rows.end(), std::make_move_iterator(network.begin()), std::make_move_iterator(network.end()));
  return rows;
}

std::optional<DeviceRow> DeviceLists::find_row(const ConnectId& id) const {
  for (DeviceRow& row : device_rows()) {
    if (const auto* network = std::get_if<NetworkDeviceId>(&id)) {
      if (!row.cable_id && row.network_id == network->id) return std::move(row);
    } else if (row.cable_id == std::get<CableDeviceId>(id).id) {
      return std::move(row);
    }
  }
  return std::nullopt;
}

std::optional<CableTargetInfo> DeviceLists::cable_target(const ConnectId& id) const {
  const auto* cable = std::get_if<CableDeviceId>(&id);
  if (cable == nullptr || cable->id.starts_with("usbmux:")) return std::nullopt;
  std::vector<std::pair<DeviceRow, const CableDevice*>> rows;
  for (const CableDevice& device : usb_devices_) {
    if (auto row = cable_device_row(device)) rows.emplace_back(std::move(*row), &device);
  }
  std::ranges::stable_sort(rows, [](const auto& a, const auto& b) { return row_order_less(a.first, b.first); });
  for (const auto& [row, device] : rows) {
    if (row.cable_id != cable->id) continue;
    if (!device->instance_id) return std::nullopt;
    return CableTargetInfo{row.name, *device->instance_id, row.file_transfer_off};
  }
  return std::nullopt;
}

std::optional<DeviceRow> DeviceLists::find_row_by_serial(std::string_view serial) const {
  // The first matching row in row order (ties: in list order), without sorting every row.
  std::optional<DeviceRow> best;
  for (const auto* list : {&usb_devices_, &usbmux_devices_}) {
    for (const CableDevice& device : *list) {
      if (device.cable_id != serial && (device.label.empty() || device.label != serial)) continue;
      auto row = cable_device_row(device);
      if (row && (!best || row_order_less(*row, *best))) best = std::move(row);
    }
  }
  return best;
}

std::optional<DeviceRow> DeviceLists::find_network_row(std::uint64_t id, const transport::IpAddress& peer) const {
  const auto it = network_devices_.find(id);
  if (it == network_devices_.end() || !(it->second.address == peer)) return std::nullopt;
  return network_row(it->second);
}

bool rows_equal(const std::vector<DeviceRow>& a, const std::vector<DeviceRow>& b) { return a == b; }

}  // namespace lumaro::host_app
