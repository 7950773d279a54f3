#include "lumaro/platform/usb_accessory_control.h"

#include <fmt/format.h>

#include <utility>

namespace lumaro::platform::usb {

std::expected<base::Bytes, std::string> UsbAccessoryControl::read(std::uint8_t request, std::uint16_t value,
                                                                   std::uint16_t index, std::uint16_t length) {
  const SetupPacket setup{REQUEST_TYPE_VENDOR_IN, request, value, index, length};
  auto answer = device_.control_in(setup, usb_host::ACCESSORY_CONTROL_TIMEOUT);
  if (!answer) return std::unexpected(answer.error().text());
  return std::move(*answer);
}

std::expected<void, std::string> UsbAccessoryControl::write(std::uint8_t request, std::uint16_t value,
                                                            std::uint16_t index, base::ByteView data) {
  const SetupPacket setup{REQUEST_TYPE_VENDOR_OUT, request, value, index, static_cast<std::uint16_t>(data.size())};
  auto sent = device_.control_out(setup, data, usb_host::ACCESSORY_CONTROL_TIMEOUT);
  if (!sent) return std::unexpected(sent.error().text());
  if (*sent != data.size()) {
    return std::unexpected(fmt::format("the device took {} of {} bytes", *sent, data.size()));
  }
  return {};
}

}  // namespace lumaro::platform::usb
