/*
 * Simulates USB devices and a bus in memory, so that host code written against the UsbDevice
 * interfaces runs without hardware. SimUsbContext lists and opens devices; a handle and its
 * endpoints share the SimUsbDevice and work on its state under its mutex. Data given to push_in
 * comes out of an in endpoint's wait, while data sent to an out endpoint is recorded and, once
 * far_end was called, queued for the far end's read. SimAndroidPhone puts a scripted phone on the
 * bus that answers accessory requests and, at the start request, leaves and comes back as a second
 * device.
 */
#include "lumaro/platform/usb_sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lumaro/usb_host/accessory.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::usb::sim {

namespace {

UsbError gone() { return UsbError{UsbError::Kind::NoDevice, ERROR_DEVICE_NOT_CONNECTED, {}}; }

}  // namespace

SimUsbDevice::SimUsbDevice(UsbDeviceInfo info) : info_(std::move(info)) {}

UsbDeviceInfo SimUsbDevice::info() const {
  std::lock_guard lock(mu_);
  return info_;
}

void SimUsbDevice::set_info(UsbDeviceInfo info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}

void SimUsbDevice::set_configuration(UsbConfigDescriptor config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

// The handler is run without the device's mutex held, so it may call back into this device.
void SimUsbDevice::set_control_handler(ControlHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void SimUsbDevice::set_string(std::uint8_t index, std::string text) {
  std::lock_guard lock(mu_);
  strings_[index] = std::move(text);
}

// Queues a one-time failure that check hands out. The skip count is the number of calls that pass
// first, counted from when the entry reaches the front of its queue. After fail(Submit, A, 1) and
// fail(Submit, B, 1), the first submit passes, the second gets A, the third passes and the fourth
// gets B.
void SimUsbDevice::fail(SimUsbOp op, UsbError error, std::size_t skip) {
  std::lock_guard lock(mu_);
  failures_[op].push_back(Failure{skip, std::move(error)});
}

// Data waits in order for an in endpoint's wait, whether or not a transfer is queued yet.
void SimUsbDevice::push_in(Bytes data) {
  {
    std::lock_guard lock(mu_);
    in_data_.emplace_back(std::move(data));
  }
  in_cv_.notify_all();
}

// The error takes its place among the data: what was pushed earlier is delivered first, then one
// wait gets the error.
void SimUsbDevice::push_in_error(UsbError error) {
  {
    std::lock_guard lock(mu_);
    in_data_.emplace_back(std::unexpected(std::move(error)));
  }
  in_cv_.notify_all();
}

// While held, out transfers time out at once and leave no record. Data queued before the hold can
// still be read by the far end.
void SimUsbDevice::hold_out(bool held) {
  std::lock_guard lock(mu_);
  out_held_ = held;
}

// Both sides are woken, since wait may block on in_cv_ and the far end's read on out_cv_. Out data
// already queued can still be read by the far end, but undelivered in data cannot: wait then
// reports NoDevice.
void SimUsbDevice::unplug() {
  {
    std::lock_guard lock(mu_);
    plugged_ = false;
  }
  in_cv_.notify_all();
  out_cv_.notify_all();
}

// The device app's side of a simulated bulk pair.
class SimFarEnd final : public transport::StreamReader, public transport::StreamWriter, public transport::StreamCloser {
 public:
  explicit SimFarEnd(std::shared_ptr<SimUsbDevice> device) : d_(std::move(device)) {}

  // Waits up to 50 ms and gives bytes of at most one transfer. With a buffer that is not empty, 0
  // means the end of the stream.
  transport::StreamReadResult read(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    std::unique_lock lock(d_->mu_);
    d_->out_cv_.wait_for(lock, std::chrono::milliseconds(50),
                         [&] { return closed_ || !d_->plugged_ || !d_->out_queue_.empty(); });
    // Queued data goes out before the end is reported, so what was sent just before an unplug or
    // shutdown still arrives.
    if (d_->out_queue_.empty()) {
      if (closed_ || !d_->plugged_) return 0;
      return std::unexpected(transport::StreamError::from_errno(ETIMEDOUT));
    }
    Bytes& front = d_->out_queue_.front();
    // A transfer larger than the buffer is handed out in pieces: 10 bytes read with a 4-byte
    // buffer come as 4, 4 and 2. Empty transfers are not queued, so n is at least 1.
    const std::size_t n = std::min(buffer.size(), front.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) d_->out_queue_.pop_front();
    return n;
  }

  std::expected<void, transport::StreamError> write_all(base::ByteView bytes) override {
    {
      // The lock must end with this block, because push_in locks the same mutex itself.
      std::lock_guard lock(d_->mu_);
      if (closed_ || !d_->plugged_) return std::unexpected(transport::StreamError::from_errno(EPIPE));
    }
    d_->push_in(Bytes(bytes.begin(), bytes.end()));
    return {};
  }

  // Ends this far end only; the device stays plugged, and a new far_end call gives one that is
  // open again.
  void shutdown() override {
    {
      std::lock_guard lock(d_->mu_);
      closed_ = true;
    }
    d_->out_cv_.notify_all();
  }

 private:
  std::shared_ptr<SimUsbDevice> d_;
  bool closed_ = false;  // guarded by the device's mutex
};

// One object serves as reader, writer and closer, so closing ends both directions. All far ends of
// a device share its out queue, so two reading at once would split the data between them. The
// device must be owned by a shared_ptr for shared_from_this to work.
transport::MuxStream SimUsbDevice::far_end() {
  {
    std::lock_guard lock(mu_);
    far_end_ = true;
  }
  auto end = std::make_shared<SimFarEnd>(shared_from_this());
  return transport::MuxStream{end, end, end};
}

// Discards what the far end has not read yet; the record in bulk_out_ stays.
void SimUsbDevice::drop_out() {
  std::lock_guard lock(mu_);
  out_queue_.clear();
}

bool SimUsbDevice::plugged() const {
  std::lock_guard lock(mu_);
  return plugged_;
}

std::vector<SimControlRecord> SimUsbDevice::controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}

std::vector<Bytes> SimUsbDevice::bulk_out() const {
  std::lock_guard lock(mu_);
  return bulk_out_;
}

std::set<std::uint8_t> SimUsbDevice::claimed() const {
  std::lock_guard lock(mu_);
  return claimed_;
}

std::map<std::uint8_t, std::uint8_t> SimUsbDevice::alternates() const {
  std::lock_guard lock(mu_);
  return alternates_;
}

std::size_t SimUsbDevice::open_handles() const {
  std::lock_guard lock(mu_);
  return open_handles_;
}

// Counts the transfers pending on all in endpoints of the device together.
std::size_t SimUsbDevice::queued_in() const {
  std::lock_guard lock(mu_);
  return queued_in_;
}

// The caller must hold mu_. An unplugged device answers NoDevice and uses up no scripted failure.
// Otherwise the front entry for op either counts down its skip or is taken out and returned, so
// each failure strikes once.
std::expected<void, UsbError> SimUsbDevice::check(SimUsbOp op) {
  if (!plugged_) return std::unexpected(gone());
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.empty()) return {};
  Failure& next = it->second.front();
  if (next.skip > 0) {
    --next.skip;
    return {};
  }
  UsbError error = std::move(next.error);
  it->second.pop_front();
  return std::unexpected(std::move(error));
}

class SimInEndpoint final : public UsbInEndpoint {
 public:
  SimInEndpoint(std::shared_ptr<SimUsbDevice> device, std::uint16_t max_packet)
      : device_(std::move(device)), max_packet_(max_packet) {}
  // Transfers still pending are dropped with the endpoint, so their share must leave the device's
  // common count.
  ~SimInEndpoint() override {
    std::lock_guard lock(device_->mu_);
    device_->queued_in_ -= pending_.size();
  }

  std::uint16_t max_packet_size() const override { return max_packet_; }

  // Only the length is kept; no data moves until wait pairs the oldest pending length with the
  // front of the device's in data.
  std::expected<void, UsbError> submit(std::size_t length) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::Submit); !ok) return std::unexpected(ok.error());
    pending_.push_back(length);
    ++device_->queued_in_;
    return {};
  }

  std::expected<std::optional<Bytes>, UsbError> wait(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(device_->mu_);
    if (pending_.empty()) return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, "no transfer is queued"});
    const bool ready = device_->in_cv_.wait_for(lock, timeout, [&] {
      return !device_->plugged_ || !device_->in_data_.empty();
    });
    // A time-out leaves the transfer pending, so a later wait can still complete it.
    if (!ready) return std::optional<Bytes>{};
    // From here on the transfer is used up, even if it ends in an error, and the caller must
    // submit another one.
    const std::size_t length = pending_.front();
    pending_.pop_front();
    --device_->queued_in_;
    // A scripted failure costs the transfer but not the data, which the next wait can still
    // deliver.
    if (auto ok = device_->check(SimUsbOp::BulkIn); !ok) return std::unexpected(ok.error());
    if (device_->in_data_.empty()) return std::optional<Bytes>{};
    auto& front = device_->in_data_.front();
    if (!front) {
      UsbError error = front.error();
      device_->in_data_.pop_front();
      return std::unexpected(std::move(error));
    }
    Bytes out;
    if (front->size() <= length) {
      out = std::move(*front);
      device_->in_data_.pop_front();
    } else {
      // The rest stays at the front for the next transfer: 1000 bytes against a length of 512
      // arrive as 512 and then 488.
      out.assign(front->begin(), front->begin() + static_cast<std::ptrdiff_t>(length));
      front->erase(front->begin(), front->begin() + static_cast<std::ptrdiff_t>(length));
    }
    return std::optional<Bytes>{std::move(out)};
  }

  std::size_t queued() const override {
    std::lock_guard lock(device_->mu_);
    return pending_.size();
  }

 private:
  std::shared_ptr<SimUsbDevice> device_;
  std::uint16_t max_packet_;
  std::deque<std::size_t> pending_;
};

class SimOutEndpoint final : public UsbOutEndpoint {
 public:
  SimOutEndpoint(std::shared_ptr<SimUsbDevice> device, std::uint16_t max_packet)
      : device_(std::move(device)), max_packet_(max_packet) {}

  std::uint16_t max_packet_size() const override { return max_packet_; }

  // Completes or fails at once. The scripted failure is looked up before the hold, so a held
  // device still uses one up.
  std::expected<void, UsbError> transfer(std::span<const std::uint8_t> data,
                                         std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::BulkOut); !ok) return std::unexpected(ok.error());
    if (device_->out_held_) {
      (void)timeout;  // a held transfer is cancelled at once: the simulated clock does not wait
      return std::unexpected(UsbError{UsbError::Kind::Timeout, ERROR_SEM_TIMEOUT, {}});
    }
    device_->bulk_out_.emplace_back(data.begin(), data.end());
    // Data is queued only once a far end exists to drain it. Empty transfers are recorded but kept
    // out of the queue, because the far end's read would return 0 for them, which means the end of
    // the stream.
    if (device_->far_end_ && !data.empty()) {
      device_->out_queue_.emplace_back(data.begin(), data.end());
      device_->out_cv_.notify_all();
    }
    return {};
  }

 private:
  std::shared_ptr<SimUsbDevice> device_;
  std::uint16_t max_packet_;
};

class SimUsbHandle final : public UsbDevice {
 public:
  explicit SimUsbHandle(std::shared_ptr<SimUsbDevice> device) : device_(std::move(device)) {
    std::lock_guard lock(device_->mu_);
    ++device_->open_handles_;
  }
  // Closing a handle gives up its claims, so that another handle can claim the same interfaces.
  ~SimUsbHandle() override {
    std::lock_guard lock(device_->mu_);
    --device_->open_handles_;
    for (std::uint8_t number : mine_) device_->claimed_.erase(number);
  }

  std::expected<void, UsbError> claim_interface(std::uint8_t number) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::Claim); !ok) return std::unexpected(ok.error());
    if (!has_interface(number)) return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, {}});
    // Claiming again through the same handle succeeds; Busy is for an interface that another
    // handle holds.
    if (device_->claimed_.contains(number) && !mine_.contains(number)) {
      return std::unexpected(UsbError{UsbError::Kind::Busy, 0, {}});
    }
    device_->claimed_.insert(number);
    mine_.insert(number);
    return {};
  }

  std::expected<void, UsbError> release_interface(std::uint8_t number) override {
    std::lock_guard lock(device_->mu_);
    // The claim is given up before the plug is looked at, so releasing after an unplug still
    // clears both sets although it reports NoDevice.
    if (!mine_.erase(number)) return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, {}});
    device_->claimed_.erase(number);
    if (!device_->plugged_) return std::unexpected(gone());
    return {};
  }

  std::expected<UsbConfigDescriptor, UsbError> active_configuration() override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::ActiveConfiguration); !ok) return std::unexpected(ok.error());
    return device_->config_;
  }

  std::expected<std::uint8_t, UsbError> current_alternate_setting(std::uint8_t interface) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::CurrentAlternate); !ok) return std::unexpected(ok.error());
    auto it = device_->alternates_.find(interface);
    // An interface whose setting was never changed is at alternate 0.
    return it == device_->alternates_.end() ? std::uint8_t{0} : it->second;
  }

  std::expected<void, UsbError> set_alternate_setting(std::uint8_t interface, std::uint8_t alternate) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::SetAlternate); !ok) return std::unexpected(ok.error());
    if (!mine_.contains(interface)) return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, "the interface is not claimed"});
    // The setting is kept in the device and decides which endpoints the open calls can find from
    // now on.
    device_->alternates_[interface] = alternate;
    return {};
  }

  std::expected<Bytes, UsbError> control_in(const SetupPacket& setup, std::chrono::nanoseconds timeout) override {
    return control(SimUsbOp::ControlIn, setup, {}, timeout);
  }

  std::expected<std::size_t, UsbError> control_out(const SetupPacket& setup, std::span<const std::uint8_t> data,
                                                   std::chrono::nanoseconds timeout) override {
    SetupPacket sent = setup;
    // The length field is taken from the data, whatever the caller put there, so the record and
    // the handler see a matching packet.
    sent.length = static_cast<std::uint16_t>(data.size());
    auto result = control(SimUsbOp::ControlOut, sent, data, timeout);
    if (!result) return std::unexpected(result.error());
    return data.size();
  }

  std::expected<std::string, UsbError> string_descriptor(std::uint8_t index, std::chrono::nanoseconds) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::StringDescriptor); !ok) return std::unexpected(ok.error());
    auto it = device_->strings_.find(index);
    // A missing string is answered like a control request without a handler, with a Pipe error.
    if (it == device_->strings_.end()) return std::unexpected(UsbError{UsbError::Kind::Pipe, 0, {}});
    return it->second;
  }

  std::expected<std::unique_ptr<UsbInEndpoint>, UsbError> open_in_endpoint(std::uint8_t address) override {
    auto max_packet = endpoint(address, true);
    if (!max_packet) return std::unexpected(max_packet.error());
    // The endpoint shares the device and not the handle, so it stays usable after the handle is
    // destroyed.
    return std::make_unique<SimInEndpoint>(device_, *max_packet);
  }

  std::expected<std::unique_ptr<UsbOutEndpoint>, UsbError> open_out_endpoint(std::uint8_t address) override {
    auto max_packet = endpoint(address, false);
    if (!max_packet) return std::unexpected(max_packet.error());
    return std::make_unique<SimOutEndpoint>(device_, *max_packet);
  }

 private:
  bool has_interface(std::uint8_t number) const {
    return std::ranges::any_of(device_->info_.interfaces,
                               [&](const UsbInterfaceInfo& i) { return i.number == number; });
  }

  // Runs one control request through the record, the scripted failures and then the handler. The
  // time-out is recorded but not enforced.
  std::expected<Bytes, UsbError> control(SimUsbOp op, const SetupPacket& setup, std::span<const std::uint8_t> data,
                                         std::chrono::nanoseconds timeout) {
    std::unique_lock lock(device_->mu_);
    if (!device_->plugged_) return std::unexpected(gone());
    // Recorded before check, so controls() also shows requests that a scripted failure then
    // rejects. Requests to an unplugged device are not recorded.
    device_->controls_.push_back(SimControlRecord{setup, Bytes(data.begin(), data.end()), timeout});
    if (auto ok = device_->check(op); !ok) return std::unexpected(ok.error());
    // The handler is copied and called with the mutex released, because it may lock the device
    // again: the phone's start request unplugs the very device that is being asked. Holding the
    // lock here would block that call.
    auto handler = device_->handler_;
    lock.unlock();
    if (!handler) return std::unexpected(UsbError{UsbError::Kind::Pipe, 0, {}});
    auto answer = handler(setup, data);
    // A device may answer with less than the host asked for, but more than setup.length is an
    // overflow.
    if (answer && op == SimUsbOp::ControlIn && answer->size() > setup.length) {
      return std::unexpected(UsbError{UsbError::Kind::Overflow, 0, {}});
    }
    return answer;
  }

  // The maximum packet size of a bulk endpoint of a claimed interface's current setting.
  std::expected<std::uint16_t, UsbError> endpoint(std::uint8_t address, bool in) {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::OpenEndpoint); !ok) return std::unexpected(ok.error());
    for (const auto& interface : device_->config_.interfaces) {
      for (const auto& alt : interface.alt_settings) {
        if (!mine_.contains(alt.interface_number)) continue;
        auto current = device_->alternates_.find(alt.interface_number);
        // Only the setting now in force counts: with alternate 1 set, endpoints listed under
        // alternate 0 are not found.
        const std::uint8_t active = current == device_->alternates_.end() ? 0 : current->second;
        if (alt.alternate_setting != active) continue;
        for (const auto& ep : alt.endpoints) {
          if (ep.address == address && ep.is_in() == in && ep.is_bulk()) return ep.max_packet_size;
        }
      }
    }
    return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, "no such bulk endpoint on a claimed interface"});
  }

  std::shared_ptr<SimUsbDevice> device_;
  std::set<std::uint8_t> mine_;
};

void SimUsbContext::plug(std::shared_ptr<SimUsbDevice> device) {
  std::lock_guard lock(mu_);
  devices_.push_back(std::move(device));
}

// The device appears after the given number of successful listings without it. With lists at 1,
// the next list_devices omits it and the one after shows it; with 0 the next one shows it.
void SimUsbContext::plug_after(std::shared_ptr<SimUsbDevice> device, std::size_t lists) {
  std::lock_guard lock(mu_);
  pending_.emplace_back(std::move(device), lists);
}

void SimUsbContext::remove(const std::shared_ptr<SimUsbDevice>& device) {
  std::lock_guard lock(mu_);
  std::erase(devices_, device);
}

// The context looks up only List and Open failures here, and hands them out in order without a
// skip count.
void SimUsbContext::fail(SimUsbOp op, UsbError error) {
  std::lock_guard lock(mu_);
  failures_[op].push_back(std::move(error));
}

std::expected<std::vector<UsbDeviceInfo>, UsbError> SimUsbContext::list_devices() {
  std::lock_guard lock(mu_);
  // A scripted failure returns before the countdown below, so a failed listing does not bring a
  // pending device closer.
  if (auto& queue = failures_[SimUsbOp::List]; !queue.empty()) {
    UsbError error = std::move(queue.front());
    queue.pop_front();
    return std::unexpected(std::move(error));
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second-- == 0) {
      devices_.push_back(std::move(it->first));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<UsbDeviceInfo> out;
  for (const auto& device : devices_) {
    // Both calls lock the device while the context's mutex is held. Calling the context with a
    // device's mutex held would reverse that order and could deadlock.
    if (device->plugged()) out.push_back(device->info());
  }
  return out;
}

// The context's own scripted failures come first, then the device's. A device that is gone from
// the bus, or still on it but unplugged, gives NoDevice.
std::expected<std::unique_ptr<UsbDevice>, UsbError> SimUsbContext::open(const UsbDeviceInfo& wanted) {
  std::shared_ptr<SimUsbDevice> found;
  {
    std::lock_guard lock(mu_);
    if (auto& queue = failures_[SimUsbOp::Open]; !queue.empty()) {
      UsbError error = std::move(queue.front());
      queue.pop_front();
      return std::unexpected(std::move(error));
    }
    for (const auto& device : devices_) {
      const UsbDeviceInfo info = device->info();
      // Both fields must match, since the accessories of several phones share one instance_id and
      // differ only by devinst.
      if (info.instance_id == wanted.instance_id && info.devinst == wanted.devinst) found = device;
    }
  }
  if (!found) return std::unexpected(gone());
  {
    std::lock_guard lock(found->mu_);
    if (auto ok = found->check(SimUsbOp::Open); !ok) return std::unexpected(ok.error());
  }
  return std::make_unique<SimUsbHandle>(found);
}

namespace {

constexpr std::uint16_t ACCESSORY_PRODUCT = 0x2D01;

UsbDeviceInfo phone_info(const SimPhoneScript& script) {
  UsbDeviceInfo info;
  info.vendor_id = 0x04E8;
  info.product_id = 0x6860;
  info.bus_id = script.bus_id;
  info.port_chain = script.port_chain;
  info.devinst = script.devinst;
  info.driver = "usbccgp";
  info.manufacturer = "SAMSUNG";
  info.product = "Galaxy Tab";
  info.serial_number = script.serial;
  // Repeats the vendor and product ids set above as text, so a change to one must be made in both.
  info.instance_id = "USB\\VID_04E8&PID_6860\\" + script.serial;
  info.interfaces = {UsbInterfaceInfo{0, 6, 1, 1}, SimAndroidPhone::adb_interface()};
  return info;
}

UsbDeviceInfo accessory_info(const SimPhoneScript& script) {
  UsbDeviceInfo info;
  info.vendor_id = 0x18D1;
  info.product_id = ACCESSORY_PRODUCT;
  info.bus_id = script.bus_id;
  info.port_chain = script.port_chain;
  // One above the phone's own number, so numbers given to phones must leave a gap of at least two.
  info.devinst = script.devinst + 1;
  if (script.accessory_driver) info.driver = "WinUSB";
  info.manufacturer = "SAMSUNG";
  info.product = "Galaxy Tab";
  info.instance_id = "USB\\VID_18D1&PID_2D01\\6&1a2b3c&0&3";
  info.interfaces = {UsbInterfaceInfo{0, 0xFF, 0xFF, 0}, SimAndroidPhone::adb_interface()};
  return info;
}

UsbConfigDescriptor accessory_configuration(std::uint16_t max_packet) {
  // The single interface has one bulk endpoint in each direction, which is what the open calls
  // look up after interface 0 is claimed.
  UsbAltSetting bulk{0, 0, 0xFF, 0xFF, 0,
                     {UsbEndpointDescriptor{0x81, TRANSFER_TYPE_BULK, max_packet},
                      UsbEndpointDescriptor{0x01, TRANSFER_TYPE_BULK, max_packet}}};
  return UsbConfigDescriptor{1, {UsbInterfaceDescriptor{{bulk}}}};
}

}  // namespace

SimAndroidPhone::SimAndroidPhone(std::shared_ptr<SimUsbContext> bus, SimPhoneScript script)
    : bus_(std::move(bus)), script_(std::move(script)) {
  phone_ = std::make_shared<SimUsbDevice>(phone_info(script_));
  // The handler keeps a bare pointer to this object, so the SimAndroidPhone must outlive requests
  // made through handles of phone_. The accessory gets no handler and answers control requests
  // with Pipe.
  phone_->set_control_handler(
      [this](const SetupPacket& setup, std::span<const std::uint8_t> data) { return answer(setup, data); });
  accessory_ = std::make_shared<SimUsbDevice>(accessory_info(script_));
  accessory_->set_configuration(accessory_configuration(script_.max_packet));
  bus_->plug(phone_);
}

std::map<std::uint16_t, std::string> SimAndroidPhone::strings() const {
  std::lock_guard lock(mu_);
  return strings_;
}

bool SimAndroidPhone::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::expected<Bytes, UsbError> SimAndroidPhone::answer(const SetupPacket& setup, std::span<const std::uint8_t> data) {
  const UsbError stall{UsbError::Kind::Pipe, 0, {}};
  switch (setup.request) {
    case usb_host::AOA_GET_PROTOCOL: {
      if (script_.one_byte_answer) return Bytes{static_cast<std::uint8_t>(script_.version)};
      // The version goes out low byte first, so version 2 is sent as 2, 0.
      return Bytes{static_cast<std::uint8_t>(script_.version & 0xFF), static_cast<std::uint8_t>(script_.version >> 8)};
    }
    case usb_host::AOA_SEND_STRING: {
      if (script_.stall_string == setup.index) return std::unexpected(stall);
      std::lock_guard lock(mu_);
      std::string text(data.begin(), data.end());
      // Drops one terminating zero, so that "abc" sent with or without it is stored the same. A
      // later string for the same index replaces the earlier one.
      if (!text.empty() && text.back() == '\0') text.pop_back();
      strings_[setup.index] = std::move(text);
      return Bytes{};
    }
    case usb_host::AOA_START: {
      {
        std::lock_guard lock(mu_);
        started_ = true;
      }
      // The phone leaves the bus first, and the accessory is held back for one listing. A host
      // that polls thus sees a list without either before the accessory shows up. The request
      // itself still succeeds, as the plug was checked before the handler ran.
      phone_->unplug();
      bus_->remove(phone_);
      bus_->plug_after(accessory_, 1);
      return Bytes{};
    }
    default: return std::unexpected(stall);
  }
}

}  // namespace lumaro::platform::usb::sim
