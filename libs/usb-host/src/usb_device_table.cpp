#include "lumaro/usb_host/usb_device_table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <utility>

#include "lumaro/base/utf8.h"
#include "lumaro/usb_host/usb_serial.h"

namespace lumaro::usb_host {

namespace {

constexpr std::array<std::uint16_t, 29> ANDROID_MAKERS = {
    0x0414, 0x0482, 0x0489, 0x04DD, 0x04E8, 0x05C6, 0x0B05, 0x0BB4, 0x0E8D, 0x0FCE, 0x1004, 0x109B, 0x12D1, 0x1782, 0x17EF,
    0x18D1, 0x1949, 0x19D2, 0x1EBF, 0x22B8, 0x22D9, 0x2717, 0x2916, 0x2A45, 0x2A70, 0x2AE5, 0x2D95, 0x2E04, 0x339B};

constexpr std::string_view NO_WINUSB =
    "Windows has no WinUSB driver for the accessory interface (the installer adds the driver package "
    "aoa-winusb.inf; the app's Repair adds it again)";

bool is_adb(const EnumeratedInterface& i) { return i.class_code == 0xFF && i.subclass == 0x42 && i.protocol == 0x01; }

bool within(UsbInstant since, UsbInstant now, UsbDuration window) { return now - since < window; }

template <class Map>
void keep_present(Map& map, const std::set<std::string>& present) {
  std::erase_if(map, [&](const auto& entry) {
    if constexpr (requires { entry.first; }) {
      return !present.contains(entry.first);
    } else {
      return !present.contains(entry);
    }
  });
}

}  // namespace

std::string_view kind_text(UsbDeviceKind kind) {
  switch (kind) {
    case UsbDeviceKind::AccessoryMode: return "in accessory mode";
    case UsbDeviceKind::AndroidNormal: return "an Android device in normal mode";
    case UsbDeviceKind::NotAndroid: break;
  }
  return "not an Android device";
}

std::string DriverVerdict::text() const {
  switch (kind) {
    case Kind::Usable: return "a usable driver";
    case Kind::NoDriver: return "no driver yet";
    case Kind::Hiding: break;
  }
  return fmt::format("the driver {}, which hides its interfaces", name);
}

DriverVerdict driver_verdict(const std::optional<std::string>& service) {
  if (!service) return DriverVerdict{DriverVerdict::Kind::NoDriver, {}};
  const std::string_view name = trim_white_space(*service);
  if (name.empty()) return DriverVerdict{DriverVerdict::Kind::NoDriver, {}};
  if (equal_ignoring_ascii_case(name, "usbccgp") || equal_ignoring_ascii_case(name, "winusb")) {
    return DriverVerdict{DriverVerdict::Kind::Usable, {}};
  }
  return DriverVerdict{DriverVerdict::Kind::Hiding, std::string(name)};
}

bool android_maker_vid(std::uint16_t vendor_id) {
  return std::ranges::find(ANDROID_MAKERS, vendor_id) != ANDROID_MAKERS.end();
}

UsbDeviceKind classify(const EnumeratedDevice& device) {
  if (device.vendor_id == GOOGLE_VENDOR_ID && (device.product_id & 0xFFFE) == 0x2D00) return UsbDeviceKind::AccessoryMode;
  if (std::ranges::any_of(device.interfaces, is_adb)) return UsbDeviceKind::AndroidNormal;
  const bool still_image =
      std::ranges::any_of(device.interfaces, [](const EnumeratedInterface& i) { return i.class_code == 6; });
  if (android_maker_vid(device.vendor_id) && still_image) return UsbDeviceKind::AndroidNormal;
  return UsbDeviceKind::NotAndroid;
}

std::vector<std::uint8_t> claim_order(const std::vector<EnumeratedInterface>& interfaces) {
  std::vector<std::pair<int, std::uint8_t>> ranked;
  for (const auto& i : interfaces) ranked.emplace_back(is_adb(i) ? 0 : i.class_code == 6 ? 1 : 2, i.number);
  std::ranges::sort(ranked);
  std::vector<std::uint8_t> order;
  for (const auto& [rank, number] : ranked) {
    if (std::ranges::find(order, number) == order.end()) order.push_back(number);
  }
  return order;
}

std::string port_list_text(const std::vector<std::uint8_t>& ports) { return fmt::format("[{}]", fmt::join(ports, ", ")); }

UsbDeviceRecord UsbDeviceRecord::from_info(EnumeratedDevice info) {
  UsbDeviceRecord r;
  const std::string ids = fmt::format("{:04x}:{:04x}", info.vendor_id, info.product_id);
  if (!info.port_chain.empty()) {
    r.location = fmt::format("{}:{}", info.bus_id, port_list_text(info.port_chain));
    r.key = fmt::format("{}@{}", ids, *r.location);
  } else {
    r.key = fmt::format("{}#DeviceId(DevInst({}))", ids, info.devinst);
  }
  std::string name;
  if (info.manufacturer && info.product) {
    name = *info.manufacturer + " " + *info.product;
  } else if (info.manufacturer || info.product) {
    name = info.manufacturer ? *info.manufacturer : *info.product;
  } else {
    name = "USB device";
  }
  // The device's own strings reach the log lines that the label opens.
  r.name = base::escape_control_characters(trim_white_space(name));
  r.label = fmt::format("usb {} ({}, bus {} port {})", r.name, ids, info.bus_id, port_list_text(info.port_chain));
  if (info.serial_number) r.serial = std::string(trim_white_space(*info.serial_number));
  if (!info.instance_id.empty()) r.instance_id = info.instance_id;
  r.driver = driver_verdict(info.driver);
  r.kind = classify(info);
  r.info = std::move(info);
  return r;
}

UsbStatus UsbStatus::of(Kind kind, std::string message) { return UsbStatus{kind, std::move(message)}; }

std::string UsbStatus::text() const {
  switch (kind) {
    case Kind::ReadyToSwitch: return "ready to switch to accessory mode";
    case Kind::NoAccessorySupport: return "has no accessory support";
    case Kind::LinkOpen: return "its accessory link is open";
    case Kind::DriverInstalling: return "Windows is installing its driver";
    case Kind::NeedsCableSetup: return "needs the one-time cable setup";
    case Kind::Problem: break;
  }
  return "has a problem";
}

UsbDeviceRow UsbDeviceRow::build(const UsbDeviceRecord& record, const UsbStatus& status,
                                  const std::map<std::string, std::optional<std::string>>& accessory_serials) {
  UsbDeviceRow row{status, record.key, record.name, record.label, record.serial, record.instance_id,
                   record.kind == UsbDeviceKind::AccessoryMode};
  if (row.accessory) {
    const auto stored = accessory_serials.find(record.key);
    row.serial = stored == accessory_serials.end() ? std::nullopt : stored->second;
  }
  return row;
}

bool SerialFilter::passes(const FilterEntry& entry) const {
  if (!serials_) return true;
  if (!entry.serial) return false;
  const std::string_view serial = trim_white_space(*entry.serial);
  return std::ranges::any_of(*serials_, [&](const std::string& s) { return equal_ignoring_ascii_case(serial, s); });
}

std::vector<FilterVerdict> SerialFilter::verdicts(const std::vector<FilterEntry>& entries, UsbInstant now) {
  std::set<std::string> present;
  for (const auto& e : entries) present.insert(e.key);
  keep_present(allowed_accessories_, present);
  keep_present(left_alone_, present);
  for (const auto& e : entries) {
    if (e.kind == UsbDeviceKind::AndroidNormal && e.location && passes(e)) allowed_locations_[*e.location] = now;
  }
  std::erase_if(allowed_locations_, [&](const auto& entry) { return !within(entry.second, now, PORT_FOLLOW_WINDOW); });

  std::vector<FilterVerdict> out;
  for (const auto& e : entries) {
    bool allowed = false;
    switch (e.kind) {
      case UsbDeviceKind::NotAndroid:
        out.push_back(FilterVerdict::Skip);
        continue;
      case UsbDeviceKind::AndroidNormal: allowed = passes(e); break;
      case UsbDeviceKind::AccessoryMode:
        allowed = allowed_accessories_.contains(e.key) || passes(e) ||
                  (e.location && allowed_locations_.contains(*e.location));
        if (allowed) allowed_accessories_.insert(e.key);
        break;
    }
    if (allowed) {
      left_alone_.erase(e.key);
      out.push_back(FilterVerdict::Allowed);
    } else {
      out.push_back(left_alone_.insert(e.key).second ? FilterVerdict::LeftAlone : FilterVerdict::Skip);
    }
  }
  return out;
}

std::string OpenFailure::message() const {
  switch (kind) {
    case Kind::NoDriver: return fmt::format("{}. {}", detail, NO_WINUSB);
    case Kind::HidingDriver:
      return fmt::format(
          "{}: the device has the driver {} (a vendor's composite driver), which hides every interface; the one-time "
          "cable setup gives this device Microsoft's composite driver",
          NO_CLAIMABLE_INTERFACE, detail);
    case Kind::Busy: return fmt::format("another program is using it ({})", detail);
    case Kind::NoBulkPair: return "interface 0 has no pair of bulk endpoints";
    case Kind::Other: break;
  }
  return detail;
}

std::vector<UsbAction> UsbDeviceTable::plan(const std::vector<PresentDevice>& devices, UsbInstant now) {
  std::set<std::string> present;
  for (const auto& d : devices) present.insert(d.key);
  keep_present(open_, present);
  keep_present(last_open_attempt_, present);
  keep_present(no_accessory_support_, present);
  keep_present(failures_, present);
  keep_present(appeared_, present);
  keep_present(attempts_, present);
  keep_present(requested_, present);
  std::erase_if(last_switch_, [&](const auto& entry) {
    return !present.contains(entry.first) && !within(entry.second, now, RESWITCH_WAIT);
  });

  std::vector<UsbAction> actions;
  for (const auto& d : devices) {
    appeared_.try_emplace(d.key, now);
    if (!d.kind || open_.contains(d.key) || no_accessory_support_.contains(d.key)) continue;
    if (*d.kind == UsbDeviceKind::AndroidNormal) {
      const auto last = last_switch_.find(d.key);
      if (requested_.erase(d.key) > 0 ||
          (!switch_on_request_ && (last == last_switch_.end() || !within(last->second, now, RESWITCH_WAIT)))) {
        actions.push_back(UsbAction{UsbAction::Kind::Switch, d.key});
        last_switch_[d.key] = now;
      }
    } else if (*d.kind == UsbDeviceKind::AccessoryMode) {
      UsbDuration wait = OPEN_RETRY_WAIT;
      const auto failure = failures_.find(d.key);
      if (failure != failures_.end() && failure->second.status.kind == UsbStatus::Kind::DriverInstalling) {
        const auto n = attempts_.contains(d.key) ? attempts_.at(d.key) : 0u;
        wait = n <= 1   ? std::chrono::milliseconds(500)
               : n == 2 ? std::chrono::seconds(1)
               : n == 3 ? std::chrono::seconds(2)
                        : std::chrono::seconds(4);
      }
      const auto last = last_open_attempt_.find(d.key);
      if (last == last_open_attempt_.end() || !within(last->second, now, wait)) {
        actions.push_back(UsbAction{UsbAction::Kind::OpenAccessory, d.key});
        last_open_attempt_[d.key] = now;
      }
    }
  }
  return actions;
}

void UsbDeviceTable::switch_requested(const std::string& key) {
  failures_.erase(key);
  attempts_.erase(key);
}

void UsbDeviceTable::accessory_opened(const std::string& key) {
  failures_.erase(key);
  attempts_.erase(key);
  open_.insert(key);
}

FailureVerdict UsbDeviceTable::open_failed(const std::string& key, OpenFailure::Kind kind, const std::string& message,
                                           UsbInstant now) {
  const std::uint32_t n = ++attempts_[key];
  if (kind != OpenFailure::Kind::NoDriver && kind != OpenFailure::Kind::HidingDriver) {
    return remember(key, UsbStatus::of(UsbStatus::Kind::Problem, message), message, now);
  }
  const auto appeared = appeared_.find(key);
  if (appeared != appeared_.end() && !within(appeared->second, now, INSTALL_WINDOW)) {
    const auto status =
        kind == OpenFailure::Kind::HidingDriver ? UsbStatus::Kind::NeedsCableSetup : UsbStatus::Kind::Problem;
    return remember(key, UsbStatus::of(status, message), message, now);
  }
  failures_[key] = FailureRecord{UsbStatus::of(UsbStatus::Kind::DriverInstalling), message, 0, now};
  const UsbDuration elapsed = appeared == appeared_.end() ? UsbDuration::zero() : now - appeared->second;
  return FailureVerdict{FailureVerdict::Kind::Installing, n, elapsed};
}

FailureVerdict UsbDeviceTable::switch_failed(const std::string& key, const std::string& message,
                                             bool needs_cable_setup, UsbInstant now) {
  const auto kind = needs_cable_setup ? UsbStatus::Kind::NeedsCableSetup : UsbStatus::Kind::Problem;
  return remember(key, UsbStatus::of(kind, message), message, now);
}

FailureVerdict UsbDeviceTable::remember(const std::string& key, UsbStatus status, const std::string& message,
                                        UsbInstant now) {
  auto it = failures_.find(key);
  if (it != failures_.end() && it->second.status == status && it->second.message == message) {
    FailureRecord& record = it->second;
    ++record.repeats;
    if (within(record.last_logged, now, FAILURE_LINE_PERIOD)) return FailureVerdict{};
    const std::uint32_t repeats = std::exchange(record.repeats, 0);
    record.last_logged = now;
    return FailureVerdict{FailureVerdict::Kind::StillFailing, repeats, {}};
  }
  failures_[key] = FailureRecord{std::move(status), message, 0, now};
  return FailureVerdict{FailureVerdict::Kind::First, 0, {}};
}

UsbStatus UsbDeviceTable::status_of(const std::string& key, UsbDeviceKind kind) const {
  if (no_accessory_support_.contains(key)) return UsbStatus::of(UsbStatus::Kind::NoAccessorySupport);
  if (kind == UsbDeviceKind::AccessoryMode && open_.contains(key)) return UsbStatus::of(UsbStatus::Kind::LinkOpen);
  if (const auto it = failures_.find(key); it != failures_.end()) return it->second.status;
  return UsbStatus::of(UsbStatus::Kind::ReadyToSwitch);
}

std::optional<std::string> failure_line(std::string_view action, const std::string& message,
                                        const FailureVerdict& verdict) {
  switch (verdict.kind) {
    case FailureVerdict::Kind::First: return fmt::format("cannot {}: {}", action, message);
    case FailureVerdict::Kind::Installing:
      return fmt::format("cannot {} yet: Windows is still installing its driver (attempt {}, {:.1f} s after it appeared): {}",
                         action, verdict.count, std::chrono::duration<double>(verdict.elapsed).count(), message);
    case FailureVerdict::Kind::StillFailing:
      return fmt::format("still cannot {} ({} more attempts failed the same way): {}", action, verdict.count, message);
    case FailureVerdict::Kind::Quiet: break;
  }
  return std::nullopt;
}

std::string switch_open_failed_text(const std::string& error) { return fmt::format("cannot open the device: {}", error); }

std::string switch_hiding_driver_text(const std::string& driver) {
  return fmt::format("{}: the device has the driver {} (a vendor's composite driver), which hides every interface",
                     NO_CLAIMABLE_INTERFACE, driver);
}

std::string switch_interface_held_text(const std::string& detail) {
  return fmt::format(
      "another program holds the interface ({}); on Windows the switch needs USB debugging on, with the ADB interface "
      "free (stop the adb server, or use adb over Wi-Fi)",
      detail);
}

std::string switch_no_interface_text(const std::string& detail) {
  return fmt::format("{} ({}): USB debugging is off, or a vendor's driver has the ADB interface", NO_CLAIMABLE_INTERFACE,
                     detail);
}

}  // namespace lumaro::usb_host
