#include "lumaro/platform/usb_sim.h"

#include <algorithm>
#include <utility>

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

void SimUsbDevice::set_control_handler(ControlHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void SimUsbDevice::set_string(std::uint8_t index, std::string text) {
  std::lock_guard lock(mu_);
  strings_[index] = std::move(text);
}

void SimUsbDevice::fail(SimUsbOp op, UsbError error, std::size_t skip) {
  std::lock_guard lock(mu_);
  failures_[op].push_back(Failure{skip, std::move(error)});
}

void SimUsbDevice::push_in(Bytes data) {
  {
    std::lock_guard lock(mu_);
    in_data_.emplace_back(std::move(data));
  }
  in_cv_.notify_all();
}

void SimUsbDevice::push_in_error(UsbError error) {
  {
    std::lock_guard lock(mu_);
    in_data_.emplace_back(std::unexpected(std::move(error)));
  }
  in_cv_.notify_all();
}

void SimUsbDevice::hold_out(bool held) {
  std::lock_guard lock(mu_);
  out_held_ = held;
}

void SimUsbDevice::unplug() {
  {
    std::lock_guard lock(mu_);
    plugged_ = false;
  }
  in_cv_.notify_all();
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

std::size_t SimUsbDevice::queued_in() const {
  std::lock_guard lock(mu_);
  return queued_in_;
}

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
  ~SimInEndpoint() override {
    std::lock_guard lock(device_->mu_);
    device_->queued_in_ -= pending_.size();
  }

  std::uint16_t max_packet_size() const override { return max_packet_; }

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
    if (!ready) return std::optional<Bytes>{};
    const std::size_t length = pending_.front();
    pending_.pop_front();
    --device_->queued_in_;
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

  std::expected<void, UsbError> transfer(std::span<const std::uint8_t> data,
                                         std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::BulkOut); !ok) return std::unexpected(ok.error());
    if (device_->out_held_) {
      (void)timeout;  // a held transfer is cancelled at once: the simulated clock does not wait
      return std::unexpected(UsbError{UsbError::Kind::Timeout, ERROR_SEM_TIMEOUT, {}});
    }
    device_->bulk_out_.emplace_back(data.begin(), data.end());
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
  ~SimUsbHandle() override {
    std::lock_guard lock(device_->mu_);
    --device_->open_handles_;
    for (std::uint8_t number : mine_) device_->claimed_.erase(number);
  }

  std::expected<void, UsbError> claim_interface(std::uint8_t number) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::Claim); !ok) return std::unexpected(ok.error());
    if (!has_interface(number)) return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, {}});
    if (device_->claimed_.contains(number) && !mine_.contains(number)) {
      return std::unexpected(UsbError{UsbError::Kind::Busy, 0, {}});
    }
    device_->claimed_.insert(number);
    mine_.insert(number);
    return {};
  }

  std::expected<void, UsbError> release_interface(std::uint8_t number) override {
    std::lock_guard lock(device_->mu_);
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
    return it == device_->alternates_.end() ? std::uint8_t{0} : it->second;
  }

  std::expected<void, UsbError> set_alternate_setting(std::uint8_t interface, std::uint8_t alternate) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::SetAlternate); !ok) return std::unexpected(ok.error());
    if (!mine_.contains(interface)) return std::unexpected(UsbError{UsbError::Kind::NotFound, 0, "the interface is not claimed"});
    device_->alternates_[interface] = alternate;
    return {};
  }

  std::expected<Bytes, UsbError> control_in(const SetupPacket& setup, std::chrono::nanoseconds timeout) override {
    return control(SimUsbOp::ControlIn, setup, {}, timeout);
  }

  std::expected<std::size_t, UsbError> control_out(const SetupPacket& setup, std::span<const std::uint8_t> data,
                                                   std::chrono::nanoseconds timeout) override {
    SetupPacket sent = setup;
    sent.length = static_cast<std::uint16_t>(data.size());
    auto result = control(SimUsbOp::ControlOut, sent, data, timeout);
    if (!result) return std::unexpected(result.error());
    return data.size();
  }

  std::expected<std::string, UsbError> string_descriptor(std::uint8_t index, std::chrono::nanoseconds) override {
    std::lock_guard lock(device_->mu_);
    if (auto ok = device_->check(SimUsbOp::StringDescriptor); !ok) return std::unexpected(ok.error());
    auto it = device_->strings_.find(index);
    if (it == device_->strings_.end()) return std::unexpected(UsbError{UsbError::Kind::Pipe, 0, {}});
    return it->second;
  }

  std::expected<std::unique_ptr<UsbInEndpoint>, UsbError> open_in_endpoint(std::uint8_t address) override {
    auto max_packet = endpoint(address, true);
    if (!max_packet) return std::unexpected(max_packet.error());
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

  std::expected<Bytes, UsbError> control(SimUsbOp op, const SetupPacket& setup, std::span<const std::uint8_t> data,
                                         std::chrono::nanoseconds timeout) {
    std::unique_lock lock(device_->mu_);
    if (!device_->plugged_) return std::unexpected(gone());
    device_->controls_.push_back(SimControlRecord{setup, Bytes(data.begin(), data.end()), timeout});
    if (auto ok = device_->check(op); !ok) return std::unexpected(ok.error());
    auto handler = device_->handler_;
    lock.unlock();
    if (!handler) return std::unexpected(UsbError{UsbError::Kind::Pipe, 0, {}});
    auto answer = handler(setup, data);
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

void SimUsbContext::remove(const std::shared_ptr<SimUsbDevice>& device) {
  std::lock_guard lock(mu_);
  std::erase(devices_, device);
}

void SimUsbContext::fail(SimUsbOp op, UsbError error) {
  std::lock_guard lock(mu_);
  failures_[op].push_back(std::move(error));
}

std::expected<std::vector<UsbDeviceInfo>, UsbError> SimUsbContext::list_devices() {
  std::lock_guard lock(mu_);
  if (auto& queue = failures_[SimUsbOp::List]; !queue.empty()) {
    UsbError error = std::move(queue.front());
    queue.pop_front();
    return std::unexpected(std::move(error));
  }
  std::vector<UsbDeviceInfo> out;
  for (const auto& device : devices_) {
    if (device->plugged()) out.push_back(device->info());
  }
  return out;
}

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

}  // namespace lumaro::platform::usb::sim
