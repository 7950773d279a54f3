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
#include "lumaro/transport/mux_stream.h"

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

class SimUsbDevice : public std::enable_shared_from_this<SimUsbDevice> {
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

  // The far end of the bulk pair (the device must be owned by a shared_ptr), as the app on the device sees it: its reader takes what the
  // computer sent on OUT endpoints (from the moment this is called; empty transfers skipped),
  // its writer queues IN data, its closer makes its reads end. Reads end when the device leaves.
  transport::MuxStream far_end();
  // Drops what the computer sent that the far end has not read yet.
  void drop_out();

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
  friend class SimFarEnd;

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
  std::condition_variable out_cv_;
  bool far_end_ = false;
  std::deque<Bytes> out_queue_;  // OUT data for the far end
};

class SimUsbContext final : public UsbContext {
 public:
  void plug(std::shared_ptr<SimUsbDevice> device);
  // Plugs the device in once `lists` more device lists were answered without it.
  void plug_after(std::shared_ptr<SimUsbDevice> device, std::size_t lists);
  void remove(const std::shared_ptr<SimUsbDevice>& device);
  // The next call of list_devices / open fails once with `error`.
  void fail(SimUsbOp op, UsbError error);

  std::expected<std::vector<UsbDeviceInfo>, UsbError> list_devices() override;
  std::expected<std::unique_ptr<UsbDevice>, UsbError> open(const UsbDeviceInfo& device) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<SimUsbDevice>> devices_;
  std::vector<std::pair<std::shared_ptr<SimUsbDevice>, std::size_t>> pending_;
  std::map<SimUsbOp, std::deque<UsbError>> failures_;
};

// What a simulated Android phone does on the cable.
struct SimPhoneScript {
  std::string serial = "R58M12345";
  std::string bus_id = "1";
  std::vector<std::uint8_t> port_chain{3};
  std::uint32_t devinst = 21;
  std::uint16_t version = 2;                   // the accessory version it answers; 0: none
  bool one_byte_answer = false;                // the version request answers one byte
  std::optional<std::uint16_t> stall_string;   // this identity string stalls
  bool accessory_driver = true;                // false: the accessory comes back with no driver
  std::uint16_t max_packet = 512;              // of the accessory's bulk endpoints
};

// A phone with an ADB interface (ff/42/01) and a serial that answers the accessory handshake;
// after "start" it leaves the bus and comes back, one device list later, as 18d1:2d01 in the
// same port with interface 0 holding a bulk pair (IN 0x81, OUT 0x01) and no serial of its own.
// The identity strings it received are kept. The phone answers its control transfers itself, so
// it must outlive every use of the bus it is plugged into.
class SimAndroidPhone {
 public:
  SimAndroidPhone(std::shared_ptr<SimUsbContext> bus, SimPhoneScript script = {});

  std::shared_ptr<SimUsbDevice> phone() const { return phone_; }
  std::shared_ptr<SimUsbDevice> accessory() const { return accessory_; }
  std::map<std::uint16_t, std::string> strings() const;
  bool started() const;

  static UsbInterfaceInfo adb_interface() { return UsbInterfaceInfo{1, 0xFF, 0x42, 0x01}; }

 private:
  std::expected<Bytes, UsbError> answer(const SetupPacket& setup, std::span<const std::uint8_t> data);

  std::shared_ptr<SimUsbContext> bus_;
  SimPhoneScript script_;
  std::shared_ptr<SimUsbDevice> phone_;
  std::shared_ptr<SimUsbDevice> accessory_;
  mutable std::mutex mu_;
  std::map<std::uint16_t, std::string> strings_;
  bool started_ = false;
};

}  // namespace lumaro::platform::usb::sim
