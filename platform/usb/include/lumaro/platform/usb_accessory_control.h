// UsbAccessoryControl: the accessory switch's control-transfer table (usb_host::AccessoryControl)
// over an opened USB device with a claimed interface. Reads and writes are vendor requests with
// the switch's 1 s time-out; a failure answers the USB library's text, and a write the device
// takes only in part answers "the device took <n> of <m> bytes". The device must outlive the
// table; calls run on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lumaro/base/bytes.h"
#include "lumaro/platform/usb.h"
#include "lumaro/usb_host/accessory.h"

namespace lumaro::platform::usb {

class UsbAccessoryControl final : public usb_host::AccessoryControl {
 public:
  explicit UsbAccessoryControl(UsbDevice& device) : device_(device) {}
  std::expected<base::Bytes, std::string> read(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                               std::uint16_t length) override;
  std::expected<void, std::string> write(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                         base::ByteView data) override;

 private:
  UsbDevice& device_;
};

}  // namespace lumaro::platform::usb
