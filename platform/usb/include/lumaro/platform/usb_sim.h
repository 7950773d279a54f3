// Simulated USB devices for tests. A SimUsbDevice is a scripted device: its enumeration record,
// its active configuration, a handler that answers control transfers, string descriptors, and
// data that its bulk IN endpoints deliver. It records every control transfer, claim, alternate
// setting and bulk OUT transfer, and fails any operation on request (once, after a number of
// successful calls); a control transfer is recorded when it is attempted, also when it then fails.
// SimUsbContext lists the devices plugged into it and opens them.
//
// All state is under one mutex per device; devices and contexts are safe on any thread. An
// unplugged device answers Kind::NoDevice to every operation of the handles opened on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "lumaro/platform/usb.h"

namespace lumaro::platform::usb::sim {

enum class SimUsbOp : std::uint8_t {
  List,
  Open,
  Claim,
  ActiveConfiguration,
  CurrentAlternate,
  SetAlternate,
  ControlIn,
  ControlOut,
  StringDescriptor,
  OpenEndpoint,
  Submit,
  BulkIn,
  BulkOut,
};

struct SimControlRecord {
  SetupPacket setup;
  Bytes data;  // the data sent (OUT); empty for IN
  std::chrono::nanoseconds timeout{};
  bool operator==(const SimControlRecord&) const = default;
};

class SimUsbDevice {
 public:
  // Answers a control transfer: the bytes to return (IN) or anything (OUT), or a failure.
  using ControlHandler =
      std::function<std::expected<Bytes, UsbError>(const SetupPacket&, std::span<const std::uint8_t>)>;

  explicit SimUsbDevice(UsbDeviceInfo info);

  UsbDeviceInfo info() const;
  void set_info(UsbDeviceInfo info);
  void set_configuration(UsbConfigDescriptor config);
  void set_control_handler(ControlHandler handler);  // default: every request stalls
  void set_string(std::uint8_t index, std::string text);

  // The next call of `op` after `skip` successful ones fails with `error`; several queue up.
  void fail(SimUsbOp op, UsbError error, std::size_t skip = 0);

  // Data the device sends on its IN endpoints, one completed transfer per push; or a failure.
  void push_in(Bytes data);
  void push_in_error(UsbError error);
  // OUT transfers do not complete (and time out) while held.
  void hold_out(bool held);

  void unplug();
  bool plugged() const;

  std::vector<SimControlRecord> controls() const;
  std::vector<Bytes> bulk_out() const;
  std::set<std::uint8_t> claimed() const;
  std::map<std::uint8_t, std::uint8_t> alternates() const;
  std::size_t open_handles() const;
  std::size_t queued_in() const;

 private:
  friend class SimUsbHandle;
  friend class SimInEndpoint;
  friend class SimOutEndpoint;
  friend class SimUsbContext;

  struct Failure {
    std::size_t skip;
    UsbError error;
  };
  std::expected<void, UsbError> check(SimUsbOp op);  // under mu_

  mutable std::mutex mu_;
  std::condition_variable in_cv_;
  UsbDeviceInfo info_;
  UsbConfigDescriptor config_;
  ControlHandler handler_;
  std::map<std::uint8_t, std::string> strings_;
  std::map<SimUsbOp, std::deque<Failure>> failures_;
  std::deque<std::expected<Bytes, UsbError>> in_data_;
  bool out_held_ = false;
  bool plugged_ = true;
  std::vector<SimControlRecord> controls_;
  std::vector<Bytes> bulk_out_;
  std::set<std::uint8_t> claimed_;
  std::map<std::uint8_t, std::uint8_t> alternates_;
  std::size_t open_handles_ = 0;
  std::size_t queued_in_ = 0;
};

class SimUsbContext final : public UsbContext {
 public:
  void plug(std::shared_ptr<SimUsbDevice> device);
  void remove(const std::shared_ptr<SimUsbDevice>& device);
  // The next call of list_devices / open fails once with `error`.
  void fail(SimUsbOp op, UsbError error);

  std::expected<std::vector<UsbDeviceInfo>, UsbError> list_devices() override;
  std::expected<std::unique_ptr<UsbDevice>, UsbError> open(const UsbDeviceInfo& device) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<SimUsbDevice>> devices_;
  std::map<SimUsbOp, std::deque<UsbError>> failures_;
};

}  // namespace lumaro::platform::usb::sim
