/*
 * Hands out made-up virtual monitors and records the calls, so a test can check what was acquired
 * and released. refresh_ holds one entry per monitor acquired and not yet released; fits and live
 * read it, while acquired_ and released_ only grow here. One mutex guards all of this state.
 */
#include "lumaro/host_core/fake_monitor_pool.h"

namespace lumaro::host_core {

bool FakeMonitorPool::fits(const KeptMonitor& kept, const MonitorRequest& request) const {
  std::lock_guard lock(mutex_);
  auto it = refresh_.find(kept.monitor.monitor_id);
  // Once released, a monitor no longer fits even at the same size, because its refresh_ entry is
  // gone.
  return kept.monitor.width == request.width && kept.monitor.height == request.height && it != refresh_.end() &&
         it->second == request.refresh_mhz;
}

std::expected<VirtualMonitor, base::TextError> FakeMonitorPool::acquire_virtual_monitor(const MonitorRequest& request,
                                                                                       std::string_view name) {
  std::lock_guard lock(mutex_);
  // A planned failure serves one acquire: it is cleared here, no id is used and nothing is
  // recorded.
  if (failure_) {
    base::TextError e{std::move(*failure_)};
    failure_.reset();
    return std::unexpected(std::move(e));
  }
  VirtualMonitor m;
  m.monitor_id = next_id_++;
  m.name = std::string(name);
  m.device_name = "\\\\.\\DISPLAY" + std::to_string(m.monitor_id + 1);
  m.width = request.width;
  m.height = request.height;
  m.number = m.monitor_id;
  m.on_desktop = true;
  refresh_[m.monitor_id] = request.refresh_mhz;
  acquired_.push_back(m);
  return m;
}

void FakeMonitorPool::release(const VirtualMonitor& monitor) {
  std::lock_guard lock(mutex_);
  refresh_.erase(monitor.monitor_id);
  released_.push_back(monitor);
}

void FakeMonitorPool::fail_next_acquire(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<VirtualMonitor> FakeMonitorPool::acquired() const {
  std::lock_guard lock(mutex_);
  return acquired_;
}

std::vector<VirtualMonitor> FakeMonitorPool::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

std::size_t FakeMonitorPool::live() const {
  std::lock_guard lock(mutex_);
  return refresh_.size();
}

}  // namespace lumaro::host_core
