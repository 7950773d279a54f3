// The USB device library as the cable transports need it: the list of present USB devices with
// what enumeration reads of them (ids, bus and port chain, bound driver, strings, interfaces),
// opening a device, claiming interfaces, reading the active configuration, selecting alternate
// settings, control transfers with their setup fields, string descriptors, and bulk endpoints
// with time-outs (IN endpoints keep transfers queued; OUT transfers are cancelled on time-out).
//
// Failures are UsbError values: a kind that callers decide on (busy, disconnected, denied ...),
// the Windows error code when the layer knows one (0 otherwise) and a description for messages.
// A UsbContext may be used from any thread. A UsbDevice is owned by whoever opened it and closes
// on destruction; its operations may be called from several threads, but each UsbInEndpoint is
// read by one thread at a time. Endpoints keep their device alive.
//
// Implementations: lm_usb_linux (libusb-1.0), lm_usb_sim (scripted devices for tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumaro/platform/win32.h"
#include "lumaro/usb_host/enumerated_device.h"

namespace lumaro::platform::usb {

using Bytes = std::vector<std::uint8_t>;

// Setup packet request types of vendor requests to the device.
inline constexpr std::uint8_t REQUEST_TYPE_VENDOR_IN = 0xC0;
inline constexpr std::uint8_t REQUEST_TYPE_VENDOR_OUT = 0x40;

struct UsbError {
  enum class Kind : std::uint8_t {
    Io,
    InvalidParam,
    Access,        // permission denied
    NoDevice,      // the device is gone
    NotFound,      // no such entity, or no driver serves it
    Busy,          // another program holds it
    Timeout,
    Overflow,
    Pipe,          // the endpoint stalled
    Interrupted,
    NoMem,
    NotSupported,
    Other,
  };

  Kind kind = Kind::Other;
  win32::Win32Error win32 = 0;  // the Windows error code, when known
  std::string detail;       // extra words for text(), may be empty

  // The library's description of the failure, for example "the device is disconnected".
  std::string text() const;
  bool disconnected() const { return kind == Kind::NoDevice; }
  bool operator==(const UsbError&) const = default;
};

// The description of a kind without detail.
std::string usb_error_kind_text(UsbError::Kind kind);

// One present device as enumeration sees it (the record the watcher's device table takes).
using UsbInterfaceInfo = usb_host::EnumeratedInterface;
using UsbDeviceInfo = usb_host::EnumeratedDevice;

inline constexpr std::uint8_t ENDPOINT_DIR_IN = 0x80;
inline constexpr std::uint8_t TRANSFER_TYPE_MASK = 0x03;
inline constexpr std::uint8_t TRANSFER_TYPE_BULK = 0x02;

struct UsbEndpointDescriptor {
  std::uint8_t address = 0;     // bit 7 set for IN
  std::uint8_t attributes = 0;  // low two bits: transfer type
  std::uint16_t max_packet_size = 0;

  bool is_in() const { return (address & ENDPOINT_DIR_IN) != 0; }
  bool is_bulk() const { return (attributes & TRANSFER_TYPE_MASK) == TRANSFER_TYPE_BULK; }
  bool operator==(const UsbEndpointDescriptor&) const = default;
};

struct UsbAltSetting {
  std::uint8_t interface_number = 0;
  std::uint8_t alternate_setting = 0;
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::vector<UsbEndpointDescriptor> endpoints;
  bool operator==(const UsbAltSetting&) const = default;
};

struct UsbInterfaceDescriptor {
  std::vector<UsbAltSetting> alt_settings;  // in descriptor order
  bool operator==(const UsbInterfaceDescriptor&) const = default;
};

struct UsbConfigDescriptor {
  std::uint8_t configuration_value = 0;
  std::vector<UsbInterfaceDescriptor> interfaces;
  bool operator==(const UsbConfigDescriptor&) const = default;
};

struct SetupPacket {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;  // bytes to read (IN) or the data's length (OUT)
  bool operator==(const SetupPacket&) const = default;
};

// A bulk IN endpoint with transfers queued on it.
class UsbInEndpoint {
 public:
  virtual ~UsbInEndpoint() = default;
  virtual std::uint16_t max_packet_size() const = 0;
  // Queues one transfer asking for `length` bytes.
  virtual std::expected<void, UsbError> submit(std::size_t length) = 0;
  // The oldest queued transfer's data once it completes; nullopt when none completed within
  // `timeout`. A completed transfer leaves the queue whatever its result.
  virtual std::expected<std::optional<Bytes>, UsbError> wait(std::chrono::nanoseconds timeout) = 0;
  // Transfers currently queued.
  virtual std::size_t queued() const = 0;
};

// A bulk OUT endpoint.
class UsbOutEndpoint {
 public:
  virtual ~UsbOutEndpoint() = default;
  virtual std::uint16_t max_packet_size() const = 0;
  // Sends `data` as one transfer (empty data: a zero-length packet) and waits for it; a transfer
  // not done within `timeout` is cancelled and answers Kind::Timeout.
  virtual std::expected<void, UsbError> transfer(std::span<const std::uint8_t> data,
                                                 std::chrono::nanoseconds timeout) = 0;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual std::expected<void, UsbError> claim_interface(std::uint8_t number) = 0;
  virtual std::expected<void, UsbError> release_interface(std::uint8_t number) = 0;
  virtual std::expected<UsbConfigDescriptor, UsbError> active_configuration() = 0;
  virtual std::expected<std::uint8_t, UsbError> current_alternate_setting(std::uint8_t interface) = 0;
  virtual std::expected<void, UsbError> set_alternate_setting(std::uint8_t interface,
                                                              std::uint8_t alternate) = 0;
  // A device-to-computer control transfer of up to setup.length bytes; answers the bytes received.
  virtual std::expected<Bytes, UsbError> control_in(const SetupPacket& setup,
                                                    std::chrono::nanoseconds timeout) = 0;
  // A computer-to-device control transfer; setup.length is taken from data. Answers bytes sent.
  virtual std::expected<std::size_t, UsbError> control_out(const SetupPacket& setup,
                                                           std::span<const std::uint8_t> data,
                                                           std::chrono::nanoseconds timeout) = 0;
  // A string descriptor in the device's first language, as UTF-8.
  virtual std::expected<std::string, UsbError> string_descriptor(std::uint8_t index,
                                                                 std::chrono::nanoseconds timeout) = 0;
  // Bulk endpoints of a claimed interface, by endpoint address.
  virtual std::expected<std::unique_ptr<UsbInEndpoint>, UsbError> open_in_endpoint(std::uint8_t address) = 0;
  virtual std::expected<std::unique_ptr<UsbOutEndpoint>, UsbError> open_out_endpoint(std::uint8_t address) = 0;
};

class UsbContext {
 public:
  virtual ~UsbContext() = default;
  // The present devices; devices that cannot be read are left out.
  virtual std::expected<std::vector<UsbDeviceInfo>, UsbError> list_devices() = 0;
  // Opens a device of the last list, found by its instance id and devinst.
  virtual std::expected<std::unique_ptr<UsbDevice>, UsbError> open(const UsbDeviceInfo& device) = 0;
};

}  // namespace lumaro::platform::usb
