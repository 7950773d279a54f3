// Feeds arbitrary answers of a USB device to the accessory switch, through the control-transfer
// table over a USB device: each control transfer takes the next piece of the input (first byte
// odd: the transfer fails; else the rest is the IN answer, or for OUT the count taken). The
// switch must end in a version above 0 or one of its errors, and stop at the first failure.
// The last piece also goes through the USB serial rules.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "lumaro/platform/usb.h"
#include "lumaro/platform/usb_accessory_control.h"
#include "lumaro/usb_host/accessory.h"
#include "lumaro/usb_host/usb_serial.h"

namespace {

using namespace lumaro;
using fuzz::require;
using platform::usb::SetupPacket;
using platform::usb::UsbError;

class ScriptedDevice final : public platform::usb::UsbDevice {
 public:
  explicit ScriptedDevice(std::vector<base::ByteView> answers) : answers_(std::move(answers)) {}
  std::size_t transfers() const { return next_; }

  std::expected<void, UsbError> claim_interface(std::uint8_t) override { return refused(); }
  std::expected<void, UsbError> release_interface(std::uint8_t) override { return refused(); }
  std::expected<platform::usb::UsbConfigDescriptor, UsbError> active_configuration() override { return refused(); }
  std::expected<std::uint8_t, UsbError> current_alternate_setting(std::uint8_t) override { return refused(); }
  std::expected<void, UsbError> set_alternate_setting(std::uint8_t, std::uint8_t) override { return refused(); }
  std::expected<std::string, UsbError> string_descriptor(std::uint8_t, std::chrono::nanoseconds) override {
    return refused();
  }
  std::expected<std::unique_ptr<platform::usb::UsbInEndpoint>, UsbError> open_in_endpoint(std::uint8_t) override {
    return refused();
  }
  std::expected<std::unique_ptr<platform::usb::UsbOutEndpoint>, UsbError> open_out_endpoint(std::uint8_t) override {
    return refused();
  }

  std::expected<platform::usb::Bytes, UsbError> control_in(const SetupPacket& setup, std::chrono::nanoseconds) override {
    const base::ByteView a = take();
    if (a.empty() || (a[0] & 1) != 0) return failure(a);
    // A device never answers more than was asked for.
    const std::size_t n = std::min<std::size_t>(a.size() - 1, setup.length);
    return platform::usb::Bytes(a.begin() + 1, a.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  }
  std::expected<std::size_t, UsbError> control_out(const SetupPacket& setup, std::span<const std::uint8_t> data,
                                                   std::chrono::nanoseconds) override {
    require(setup.length == data.size());
    const base::ByteView a = take();
    if ((!a.empty() && (a[0] & 1) != 0)) return failure(a);
    if (a.size() < 3) return data.size();
    return std::min<std::size_t>(data.size(), (std::size_t{a[1]} << 8) | a[2]);
  }

 private:
  static std::unexpected<UsbError> refused() { return std::unexpected(UsbError{UsbError::Kind::NotSupported, 0, {}}); }
  static std::unexpected<UsbError> failure(base::ByteView a) {
    const auto kind = static_cast<UsbError::Kind>(a.size() < 2 ? 0 : a[1] % 13);
    return std::unexpected(UsbError{kind, 0, {}});
  }
  base::ByteView take() { return next_ < answers_.size() ? answers_[next_++] : (++next_, base::ByteView{}); }

  std::vector<base::ByteView> answers_;
  std::size_t next_ = 0;
};

void check_serial(base::ByteView piece) {
  const std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
  if (auto serial = usb_host::check_usb_serial(text)) {
    require(!serial->empty() && serial->size() <= usb_host::MAX_USB_SERIAL_LEN);
    for (char c : *serial) require(c >= 0x21 && c <= 0x7e);
    require(usb_host::serial_matches(*serial, *serial));
  }
  const std::string_view trimmed = usb_host::trim_white_space(text);
  require(trimmed.size() <= text.size());
  const std::size_t cut = text.size() / 2;
  (void)usb_host::serial_matches(text.substr(0, cut), text.substr(cut));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split_pieces(base::ByteView(data, size));
  ScriptedDevice device(pieces);
  platform::usb::UsbAccessoryControl control(device);
  const auto identity = usb_host::AccessoryIdentity::make(0x0123456789abcdefULL);
  auto version = usb_host::switch_to_accessory(control, identity);
  if (version) {
    require(*version > 0 && device.transfers() == 2 + usb_host::ACCESSORY_STRING_COUNT);
  } else {
    require(!version.error().text().empty() && device.transfers() <= 2 + usb_host::ACCESSORY_STRING_COUNT);
  }
  if (!pieces.empty()) check_serial(pieces.back());
  return 0;
}
