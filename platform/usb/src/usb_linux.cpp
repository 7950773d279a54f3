#include "lumaro/platform/usb_linux.h"

#include <libusb.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace lumaro::platform::usb::linux {

namespace {

UsbError from_libusb(int code) {
  UsbError error;
  switch (code) {
    case LIBUSB_ERROR_IO: error.kind = UsbError::Kind::Io; break;
    case LIBUSB_ERROR_INVALID_PARAM: error.kind = UsbError::Kind::InvalidParam; break;
    case LIBUSB_ERROR_ACCESS: error.kind = UsbError::Kind::Access; break;
    case LIBUSB_ERROR_NO_DEVICE: error.kind = UsbError::Kind::NoDevice; break;
    case LIBUSB_ERROR_NOT_FOUND: error.kind = UsbError::Kind::NotFound; break;
    case LIBUSB_ERROR_BUSY: error.kind = UsbError::Kind::Busy; break;
    case LIBUSB_ERROR_TIMEOUT: error.kind = UsbError::Kind::Timeout; break;
    case LIBUSB_ERROR_OVERFLOW: error.kind = UsbError::Kind::Overflow; break;
    case LIBUSB_ERROR_PIPE: error.kind = UsbError::Kind::Pipe; break;
    case LIBUSB_ERROR_INTERRUPTED: error.kind = UsbError::Kind::Interrupted; break;
    case LIBUSB_ERROR_NO_MEM: error.kind = UsbError::Kind::NoMem; break;
    case LIBUSB_ERROR_NOT_SUPPORTED: error.kind = UsbError::Kind::NotSupported; break;
    default: error.kind = UsbError::Kind::Other; break;
  }
  return error;
}

UsbError from_transfer_status(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT: return UsbError{UsbError::Kind::Timeout, 0, {}};
    case LIBUSB_TRANSFER_STALL: return UsbError{UsbError::Kind::Pipe, 0, {}};
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbError{UsbError::Kind::NoDevice, 0, {}};
    case LIBUSB_TRANSFER_OVERFLOW: return UsbError{UsbError::Kind::Overflow, 0, {}};
    case LIBUSB_TRANSFER_CANCELLED: return UsbError{UsbError::Kind::Interrupted, 0, "the transfer was cancelled"};
    default: return UsbError{UsbError::Kind::Io, 0, {}};
  }
}

unsigned int to_ms(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<unsigned int>(std::clamp<long long>(ms, 1, 0x7fffffff));
}

// A UTF-16LE string descriptor body as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const unsigned char* data, std::size_t units) {
  std::string out;
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const char32_t low = static_cast<char32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (low >= 0xDC00 && low < 0xE000) {
        put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put(u >= 0xD800 && u < 0xE000 ? char32_t{0xFFFD} : u);
  }
  return out;
}

std::expected<std::string, UsbError> read_string(libusb_device_handle* handle, std::uint8_t index,
                                                 unsigned int timeout_ms) {
  if (index == 0) return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, "the device has no such string"});
  std::array<unsigned char, 255> buffer{};
  int got = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    LIBUSB_DT_STRING << 8, 0, buffer.data(), buffer.size(), timeout_ms);
  if (got < 0) return std::unexpected(from_libusb(got));
  if (got < 4 || buffer[1] != LIBUSB_DT_STRING) {
    return std::unexpected(UsbError{UsbError::Kind::Io, 0, "the device lists no string language"});
  }
  const std::uint16_t language = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
  got = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), language,
                                buffer.data(), buffer.size(), timeout_ms);
  if (got < 0) return std::unexpected(from_libusb(got));
  if (got < 2 || buffer[1] != LIBUSB_DT_STRING) {
    return std::unexpected(UsbError{UsbError::Kind::Io, 0, "the device answered with no string descriptor"});
  }
  const std::size_t length = std::min<std::size_t>(buffer[0], static_cast<std::size_t>(got));
  return utf16le_to_utf8(buffer.data() + 2, length >= 2 ? (length - 2) / 2 : 0);
}

UsbConfigDescriptor convert(const libusb_config_descriptor& config) {
  UsbConfigDescriptor out;
  out.configuration_value = config.bConfigurationValue;
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& interface = config.interface[i];
    UsbInterfaceDescriptor desc;
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      UsbAltSetting setting{alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass,
                            alt.bInterfaceSubClass, alt.bInterfaceProtocol, {}};
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        setting.endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
      }
      desc.alt_settings.push_back(std::move(setting));
    }
    out.interfaces.push_back(std::move(desc));
  }
  return out;
}

struct ContextState {
  libusb_context* ctx = nullptr;
  ~ContextState() {
    if (ctx != nullptr) libusb_exit(ctx);
  }
};

// An open device; closed when the last device handle or endpoint lets go of it.
struct HandleState {
  std::shared_ptr<ContextState> context;
  libusb_device_handle* handle = nullptr;
  std::mutex mu;
  std::set<std::uint8_t> claimed;
  std::map<std::uint8_t, std::uint8_t> alternates;

  ~HandleState() {
    for (std::uint8_t number : claimed) libusb_release_interface(handle, number);
    libusb_close(handle);
  }
};

// The device's folder under /sys/bus/usb/devices: "<bus>-<port>.<port>...".
std::string sysfs_name(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  if (ports.empty()) return {};
  return fmt::format("{}-{}", bus, fmt::join(ports, "."));
}

// One line of a sysfs attribute, without its line break; nothing when it cannot be read.
std::optional<std::string> sysfs_attribute(const std::string& node, const char* name) {
  if (node.empty()) return std::nullopt;
  std::ifstream file(fmt::format("/sys/bus/usb/devices/{}/{}", node, name));
  std::string text;
  if (!file || !std::getline(file, text)) return std::nullopt;
  return text;
}

// The failure of an open or a claim; a denied one says how to give this user the device.
UsbError access_error(int code, libusb_device* device) {
  UsbError error = from_libusb(code);
  if (error.kind == UsbError::Kind::Access) {
    error.detail = fmt::format(
        "this user may not use /dev/bus/usb/{:03}/{:03}; a udev rule must give it access (for example MODE=\"0666\" "
        "or TAG+=\"uaccess\" for the device's vendor id)",
        libusb_get_bus_number(device), libusb_get_device_address(device));
  }
  return error;
}

std::uint32_t devinst_of(libusb_device* device) {
  return static_cast<std::uint32_t>(libusb_get_bus_number(device)) * 256u + libusb_get_device_address(device);
}

class LinuxInEndpoint final : public UsbInEndpoint {
 public:
  LinuxInEndpoint(std::shared_ptr<HandleState> state, std::uint8_t address, std::uint16_t max_packet)
      : state_(std::move(state)), address_(address), max_packet_(max_packet) {}

  // Cancels what is queued and waits for every callback: a transfer's buffer and its done flag
  // must outlive it (libusb completes a cancelled transfer, also when the device is gone).
  ~LinuxInEndpoint() override {
    for (Pending& p : pending_) {
      if (p.done == 0) libusb_cancel_transfer(p.transfer);
    }
    for (Pending& p : pending_) {
      while (p.done == 0) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(state_->context->ctx, &tv, &p.done);
      }
      libusb_free_transfer(p.transfer);
    }
  }

  std::uint16_t max_packet_size() const override { return max_packet_; }

  std::expected<void, UsbError> submit(std::size_t length) override {
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return std::unexpected(UsbError{UsbError::Kind::NoMem, 0, {}});
    pending_.push_back(Pending{transfer, Bytes(length), 0});
    Pending& p = pending_.back();
    libusb_fill_bulk_transfer(transfer, state_->handle, address_, p.buffer.data(), static_cast<int>(length),
                              &LinuxInEndpoint::done, &p.done, 0);
    const int rc = libusb_submit_transfer(transfer);
    if (rc != 0) {
      libusb_free_transfer(transfer);
      pending_.pop_back();
      return std::unexpected(from_libusb(rc));
    }
    return {};
  }

  std::expected<std::optional<Bytes>, UsbError> wait(std::chrono::nanoseconds timeout) override {
    if (pending_.empty()) return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, "no transfer is queued"});
    Pending& front = pending_.front();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (front.done == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return std::optional<Bytes>{};
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      const int rc = libusb_handle_events_timeout_completed(state_->context->ctx, &tv, &front.done);
      if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED) return std::unexpected(from_libusb(rc));
    }
    libusb_transfer* transfer = front.transfer;
    Bytes data = std::move(front.buffer);
    pending_.pop_front();
    const libusb_transfer_status status = transfer->status;
    const int actual = transfer->actual_length;
    libusb_free_transfer(transfer);
    if (status != LIBUSB_TRANSFER_COMPLETED) return std::unexpected(from_transfer_status(status));
    data.resize(static_cast<std::size_t>(actual));
    return std::optional<Bytes>{std::move(data)};
  }

  std::size_t queued() const override { return pending_.size(); }

 private:
  struct Pending {
    libusb_transfer* transfer;
    Bytes buffer;
    int done;
  };

  static void LIBUSB_CALL done(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

  std::shared_ptr<HandleState> state_;
  std::uint8_t address_;
  std::uint16_t max_packet_;
  std::deque<Pending> pending_;  // a deque keeps each Pending's address while others come and go
};

class LinuxOutEndpoint final : public UsbOutEndpoint {
 public:
  LinuxOutEndpoint(std::shared_ptr<HandleState> state, std::uint8_t address, std::uint16_t max_packet)
      : state_(std::move(state)), address_(address), max_packet_(max_packet) {}

  std::uint16_t max_packet_size() const override { return max_packet_; }

  std::expected<void, UsbError> transfer(std::span<const std::uint8_t> data,
                                         std::chrono::nanoseconds timeout) override {
    int sent = 0;
    // libusb cancels a synchronous transfer that times out.
    const int rc = libusb_bulk_transfer(state_->handle, address_, const_cast<unsigned char*>(data.data()),
                                        static_cast<int>(data.size()), &sent, to_ms(timeout));
    if (rc != 0) return std::unexpected(from_libusb(rc));
    if (static_cast<std::size_t>(sent) != data.size()) {
      return std::unexpected(UsbError{UsbError::Kind::Io, 0, fmt::format("{} of {} bytes sent", sent, data.size())});
    }
    return {};
  }

 private:
  std::shared_ptr<HandleState> state_;
  std::uint8_t address_;
  std::uint16_t max_packet_;
};

class LinuxUsbDevice final : public UsbDevice {
 public:
  explicit LinuxUsbDevice(std::shared_ptr<HandleState> state) : state_(std::move(state)) {}

  std::expected<void, UsbError> claim_interface(std::uint8_t number) override {
    // LIBUSB_ERROR_BUSY: another program (or a kernel driver that cannot be detached) holds it.
    const int rc = libusb_claim_interface(state_->handle, number);
    if (rc != 0) return std::unexpected(access_error(rc, libusb_get_device(state_->handle)));
    std::lock_guard lock(state_->mu);
    state_->claimed.insert(number);
    return {};
  }

  std::expected<void, UsbError> release_interface(std::uint8_t number) override {
    {
      std::lock_guard lock(state_->mu);
      state_->claimed.erase(number);
      state_->alternates.erase(number);
    }
    const int rc = libusb_release_interface(state_->handle, number);
    if (rc != 0) return std::unexpected(from_libusb(rc));
    return {};
  }

  std::expected<UsbConfigDescriptor, UsbError> active_configuration() override {
    libusb_config_descriptor* config = nullptr;
    const int rc = libusb_get_active_config_descriptor(libusb_get_device(state_->handle), &config);
    if (rc != 0) return std::unexpected(from_libusb(rc));
    UsbConfigDescriptor out = convert(*config);
    libusb_free_config_descriptor(config);
    return out;
  }

  std::expected<std::uint8_t, UsbError> current_alternate_setting(std::uint8_t interface) override {
    std::lock_guard lock(state_->mu);
    auto it = state_->alternates.find(interface);
    return it == state_->alternates.end() ? std::uint8_t{0} : it->second;
  }

  std::expected<void, UsbError> set_alternate_setting(std::uint8_t interface, std::uint8_t alternate) override {
    const int rc = libusb_set_interface_alt_setting(state_->handle, interface, alternate);
    if (rc != 0) return std::unexpected(from_libusb(rc));
    std::lock_guard lock(state_->mu);
    state_->alternates[interface] = alternate;
    return {};
  }

  std::expected<Bytes, UsbError> control_in(const SetupPacket& setup, std::chrono::nanoseconds timeout) override {
    Bytes data(setup.length);
    const int rc = libusb_control_transfer(state_->handle, setup.request_type, setup.request, setup.value,
                                           setup.index, data.data(), setup.length, to_ms(timeout));
    if (rc < 0) return std::unexpected(from_libusb(rc));
    data.resize(static_cast<std::size_t>(rc));
    return data;
  }

  std::expected<std::size_t, UsbError> control_out(const SetupPacket& setup, std::span<const std::uint8_t> data,
                                                   std::chrono::nanoseconds timeout) override {
    if (data.size() > 0xffff) return std::unexpected(UsbError{UsbError::Kind::InvalidParam, 0, "too much data"});
    const int rc = libusb_control_transfer(state_->handle, setup.request_type, setup.request, setup.value,
                                           setup.index, const_cast<unsigned char*>(data.data()),
                                           static_cast<std::uint16_t>(data.size()), to_ms(timeout));
    if (rc < 0) return std::unexpected(from_libusb(rc));
    return static_cast<std::size_t>(rc);
  }

  std::expected<std::string, UsbError> string_descriptor(std::uint8_t index,
                                                         std::chrono::nanoseconds timeout) override {
    return read_string(state_->handle, index, to_ms(timeout));
  }

  std::expected<std::unique_ptr<UsbInEndpoint>, UsbError> open_in_endpoint(std::uint8_t address) override {
    auto max_packet = bulk_endpoint(address, true);
    if (!max_packet) return std::unexpected(max_packet.error());
    return std::make_unique<LinuxInEndpoint>(state_, address, *max_packet);
  }

  std::expected<std::unique_ptr<UsbOutEndpoint>, UsbError> open_out_endpoint(std::uint8_t address) override {
    auto max_packet = bulk_endpoint(address, false);
    if (!max_packet) return std::unexpected(max_packet.error());
    return std::make_unique<LinuxOutEndpoint>(state_, address, *max_packet);
  }

 private:
  std::expected<std::uint16_t, UsbError> bulk_endpoint(std::uint8_t address, bool in) {
    auto config = active_configuration();
    if (!config) return std::unexpected(config.error());
    std::lock_guard lock(state_->mu);
    for (const auto& interface : config->interfaces) {
      for (const auto& alt : interface.alt_settings) {
        if (!state_->claimed.contains(alt.interface_number)) continue;
        auto current = state_->alternates.find(alt.interface_number);
        if (alt.alternate_setting != (current == state_->alternates.end() ? 0 : current->second)) continue;
        for (const auto& ep : alt.endpoints) {
          if (ep.address == address && ep.is_in() == in && ep.is_bulk()) return ep.max_packet_size;
        }
      }
    }
    return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, "no such bulk endpoint on a claimed interface"});
  }

  std::shared_ptr<HandleState> state_;
};

class LinuxUsbContext final : public UsbContext {
 public:
  explicit LinuxUsbContext(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}

  std::expected<std::vector<UsbDeviceInfo>, UsbError> list_devices() override {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(state_->ctx, &list);
    if (count < 0) return std::unexpected(from_libusb(static_cast<int>(count)));
    std::vector<UsbDeviceInfo> out;
    for (ssize_t i = 0; i < count; ++i) {
      if (auto info = describe(list[i])) out.push_back(std::move(*info));
    }
    libusb_free_device_list(list, 1);
    return out;
  }

  std::expected<std::unique_ptr<UsbDevice>, UsbError> open(const UsbDeviceInfo& wanted) override {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(state_->ctx, &list);
    if (count < 0) return std::unexpected(from_libusb(static_cast<int>(count)));
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count && found == nullptr; ++i) {
      libusb_device_descriptor desc{};
      if (devinst_of(list[i]) != wanted.devinst) continue;
      if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
      if (desc.idVendor == wanted.vendor_id && desc.idProduct == wanted.product_id) found = list[i];
    }
    libusb_device_handle* handle = nullptr;
    const int rc = found == nullptr ? LIBUSB_ERROR_NO_DEVICE : libusb_open(found, &handle);
    const UsbError error = rc == 0 ? UsbError{} : found == nullptr ? from_libusb(rc) : access_error(rc, found);
    libusb_free_device_list(list, 1);
    if (rc != 0) return std::unexpected(error);
    libusb_set_auto_detach_kernel_driver(handle, 1);
    auto state = std::make_shared<HandleState>();
    state->context = state_;
    state->handle = handle;
    return std::make_unique<LinuxUsbDevice>(std::move(state));
  }

 private:
  std::optional<UsbDeviceInfo> describe(libusb_device* device) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != 0) return std::nullopt;
    UsbDeviceInfo info;
    info.vendor_id = desc.idVendor;
    info.product_id = desc.idProduct;
    info.bus_id = fmt::format("{}", libusb_get_bus_number(device));
    info.devinst = devinst_of(device);
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    if (depth > 0) info.port_chain.assign(ports.begin(), ports.begin() + depth);

    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) == 0) {
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        if (config->interface[i].num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        info.interfaces.push_back(
            {alt.bInterfaceNumber, alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol});
      }
      libusb_free_config_descriptor(config);
    }

    // The kernel's copies of the strings: a scan opens no device.
    info.driver = "winusb";  // usbfs serves every device
    const std::string node = sysfs_name(libusb_get_bus_number(device), info.port_chain);
    if (desc.iManufacturer != 0) info.manufacturer = sysfs_attribute(node, "manufacturer");
    if (desc.iProduct != 0) info.product = sysfs_attribute(node, "product");
    if (desc.iSerialNumber != 0) info.serial_number = sysfs_attribute(node, "serial");

    std::string tail;
    if (info.serial_number && !info.serial_number->empty()) {
      tail = *info.serial_number;
    } else {
      tail = fmt::format("{}&{}", info.bus_id, fmt::join(info.port_chain, "."));
    }
    info.instance_id = fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", info.vendor_id, info.product_id, tail);
    return info;
  }

  std::shared_ptr<ContextState> state_;
};

}  // namespace

std::expected<std::unique_ptr<UsbContext>, UsbError> make_linux_usb_context() {
  auto state = std::make_shared<ContextState>();
  const int rc = libusb_init(&state->ctx);
  if (rc != 0) {
    state->ctx = nullptr;
    return std::unexpected(from_libusb(rc));
  }
  return std::make_unique<LinuxUsbContext>(std::move(state));
}

}  // namespace lumaro::platform::usb::linux
