#include "lumaro/host_app/device_lists.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lumaro/host_app/ids.h"

namespace lumaro::host_app {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool stale(host_core::Instant seen, host_core::Instant now) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(host_core::elapsed_between(seen, now));
  return age.count() > NETWORK_DEVICE_MAX_AGE_S;
}

transport::IpAddress address_of(const sockaddr_in& source) {
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &source.sin_addr.s_addr, 4);
  return transport::IpAddress::v4_of(bytes);
}

DeviceRow network_row(std::uint64_t id, const NetworkDevice& device) {
  const auto& a = device.announcement;
  DeviceRow row;
  row.cable_state = CableState::network;
  row.name = a.name;
  row.model = a.model;
  row.network_id = id;
  row.panel = PanelInfo{a.display.refresh_mhz, a.display.width, a.display.height};
  row.battery = a.battery;
  row.link = LinkKind::wifi;
  row.address = device.address;
  return row;
}

}  // namespace

bool serial_matches(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool row_before(const DeviceRow& a, const DeviceRow& b) {
  if (a.name != b.name) return a.name < b.name;
  const bool a_net = !a.cable_id.has_value();
  const bool b_net = !b.cable_id.has_value();
  if (a_net != b_net) return a_net;
  if (a_net) return a.network_id < b.network_id;
  return *a.cable_id < *b.cable_id;
}

bool DeviceLists::set_usb_devices(std::vector<CableDevice> devices) {
  const bool changed = devices != usb_;
  usb_ = std::move(devices);
  return changed;
}

bool DeviceLists::set_usbmux_devices(std::vector<CableDevice> devices) {
  const bool changed = devices != usbmux_;
  usbmux_ = std::move(devices);
  return changed;
}

bool DeviceLists::set_cable_setup_ids(std::vector<std::string> ids) {
  const bool changed = ids != setup_ids_;
  setup_ids_ = std::move(ids);
  return changed;
}

bool DeviceLists::remove_stale(host_core::Instant now) {
  return std::erase_if(network_, [&](const auto& entry) { return stale(entry.second.last_seen, now); }) > 0;
}

bool DeviceLists::merge_announcements(std::span<const transport::FoundDevice> found, host_core::Instant now) {
  bool changed = remove_stale(now);
  for (const auto& f : found) {
    const auto address = address_of(f.source);
    auto it = network_.find(f.device.device_id);
    if (it == network_.end()) {
      network_.emplace(f.device.device_id, NetworkDevice{f.device, address, now});
      changed = true;
      continue;
    }
    if (!(it->second.announcement == f.device) || !(it->second.address == address)) changed = true;
    it->second = NetworkDevice{f.device, address, now};
  }
  return changed;
}

std::optional<DeviceRow> DeviceLists::cable_device_row(const CableDevice& device) const {
  DeviceRow row;
  switch (device.status) {
    case 0:
      row.cable_state = CableState::ready;
      break;
    case 2:
      row.cable_state = CableState::in_use;
      break;
    case 3:
      row.cable_state = CableState::driver_installing;
      break;
    case 4:
      row.cable_state = CableState::needs_setup;
      row.state_text = device.status_text;
      break;
    case 5:
      row.cable_state = CableState::failed;
      row.state_text = device.status_text;
      break;
    default:
      return std::nullopt;
  }
  row.name = device.name;
  row.cable_id = device.serial;
  row.usb_serial = device.serial;
  row.file_transfer_off =
      device.instance_id && std::ranges::any_of(setup_ids_, [&](const std::string& id) { return serial_matches(id, *device.instance_id); });
  row.link = LinkKind::usb;
  return row;
}

std::vector<DeviceRow> DeviceLists::device_rows() const {
  std::vector<DeviceRow> cable;
  for (const auto* list : {&usb_, &usbmux_}) {
    for (const auto& d : *list) {
      if (auto row = cable_device_row(d)) cable.push_back(std::move(*row));
    }
  }
  std::ranges::stable_sort(cable, row_before);
  std::vector<DeviceRow> network;
  for (const auto& [id, device] : network_) network.push_back(network_row(id, device));
  std::ranges::stable_sort(network, row_before);
  cable.insert(cable.end(), std::make_move_iterator(network.begin()), std::make_move_iterator(network.end()));
  return cable;
}

std::optional<DeviceRow> DeviceLists::find_row(const ConnectId& id) const {
  if (const auto* net = std::get_if<NetworkDeviceId>(&id)) {
    auto it = network_.find(net->id);
    if (it == network_.end()) return std::nullopt;
    return network_row(it->first, it->second);
  }
  return find_row_by_serial(std::get<CableDeviceId>(id).id);
}

std::optional<DeviceRow> DeviceLists::find_row_by_serial(std::string_view serial) const {
  for (const auto* list : {&usb_, &usbmux_}) {
    for (const auto& d : *list) {
      if (d.serial != serial) continue;
      if (auto row = cable_device_row(d)) return row;
    }
  }
  return std::nullopt;
}

std::optional<DeviceRow> DeviceLists::usb_row(std::string_view cable_id) const {
  for (const auto& d : usb_) {
    if (d.serial != cable_id) continue;
    if (auto row = cable_device_row(d)) return row;
  }
  return std::nullopt;
}

std::optional<CableTargetInfo> DeviceLists::cable_target(const ConnectId& id) const {
  const auto* cable = std::get_if<CableDeviceId>(&id);
  if (!cable || cable->id.starts_with(USBMUX_PREFIX)) return std::nullopt;
  for (const auto& d : usb_) {
    if (d.serial != cable->id) continue;
    if (!d.instance_id) return std::nullopt;
    const bool set_up =
        std::ranges::any_of(setup_ids_, [&](const std::string& s) { return serial_matches(s, *d.instance_id); });
    return CableTargetInfo{d.name, *d.instance_id, set_up};
  }
  return std::nullopt;
}

std::optional<DeviceRow> DeviceLists::find_network_row(std::uint64_t id, const transport::IpAddress& address) const {
  auto it = network_.find(id);
  if (it == network_.end()) return std::nullopt;
  if (!(it->second.address.unmapped() == address.unmapped())) return std::nullopt;
  return network_row(it->first, it->second);
}

}  // namespace lumaro::host_app
