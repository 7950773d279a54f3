// The USB device library over libusb-1.0. Devices are reached through usbfs; a kernel driver
// bound to an interface is detached while the interface is claimed. Enumeration opens no device:
// the strings come from the kernel's copies in sysfs (/sys/bus/usb/devices/<bus>-<ports>), and
// the driver is reported as "winusb" (usbfs serves every device as WinUSB would). An interface
// that another program holds answers Kind::Busy; a device this user may not open answers
// Kind::Access with a hint about the udev rule. Dropping an IN endpoint cancels its transfers
// and waits for each to complete. The bus id is the bus number; devinst is bus * 256 + address.
#pragma once

#include <expected>
#include <memory>

#include "lumaro/platform/usb.h"

namespace lumaro::platform::usb::linux {

std::expected<std::unique_ptr<UsbContext>, UsbError> make_linux_usb_context();

}  // namespace lumaro::platform::usb::linux
