// One present USB device as enumeration sees it: the record the USB device library reports and
// the watcher's device table classifies. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::usb_host {

struct EnumeratedInterface {
  std::uint8_t number = 0;
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  bool operator==(const EnumeratedInterface&) const = default;
};

struct EnumeratedDevice {
  std::string instance_id;               // USB\VID_vvvv&PID_pppp\serial-or-location
  std::string bus_id;                    // the host controller's bus
  std::vector<std::uint8_t> port_chain;  // hub ports from the root hub down; empty when unknown
  std::uint32_t devinst = 0;             // a number naming the device node for this enumeration
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> driver;  // service name of the bound function driver
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::vector<EnumeratedInterface> interfaces;
  bool operator==(const EnumeratedDevice&) const = default;
};

}  // namespace lumaro::usb_host
