// The USB device library over libusb-1.0. Devices are reached through usbfs; a kernel driver
// bound to an interface is detached while the interface is claimed. Enumeration opens each
// device briefly to read its strings; a device that cannot be opened is listed without strings
// and without a driver. The driver is reported as "winusb" for a device that libusb can open
// (usbfs serves it as WinUSB would). The bus id is the bus number; devinst is bus * 256 + address.
#pragma once

#include <expected>
#include <memory>

#include "lumaro/platform/usb.h"

namespace lumaro::platform::usb::linux {

std::expected<std::unique_ptr<UsbContext>, UsbError> make_linux_usb_context();

}  // namespace lumaro::platform::usb::linux
