// FakeMonitorPool: a MonitorPool in memory for tests and FakeHostPlatform. Monitors get the
// requested size and refresh rate unchanged; a kept monitor fits a request of the same size and
// refresh rate. Every acquire and release is recorded, and the next acquire can be made to fail.
//
// Threads: every method may be called from any thread (one mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/host_core/display_lease.h"

namespace lumaro::host_core {

class FakeMonitorPool final : public MonitorPool {
 public:
  explicit FakeMonitorPool(MonitorBackend backend = MonitorBackend::OwnDriver,
                           std::optional<std::uint64_t> limit = std::nullopt)
      : backend_(backend), limit_(limit) {}

  MonitorBackend backend() const override { return backend_; }
  std::optional<std::uint64_t> monitor_limit() const override { return limit_; }
  bool fits(const KeptMonitor& kept, const MonitorRequest& request) const override;
  std::expected<VirtualMonitor, base::TextError> acquire_virtual_monitor(const MonitorRequest& request,
                                                                         std::string_view name) override;
  void release(const VirtualMonitor& monitor) override;

  // The next acquire fails with this text.
  void fail_next_acquire(std::string text);

  std::vector<VirtualMonitor> acquired() const;
  std::vector<VirtualMonitor> released() const;
  // Monitors made and not yet released.
  std::size_t live() const;

 private:
  const MonitorBackend backend_;
  const std::optional<std::uint64_t> limit_;
  mutable std::mutex mutex_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::uint32_t> refresh_;  // monitor id -> refresh rate
  std::vector<VirtualMonitor> acquired_;
  std::vector<VirtualMonitor> released_;
  std::optional<std::string> failure_;
};

}  // namespace lumaro::host_core
