// DisplayLease: the virtual monitors kept per device between sessions. When a session ends its
// monitor stays reserved for the same device for the keep time, so that a device that comes back
// gets the same monitor (and the windows on it); after that it may go to another device that
// needs a monitor of the same kind, and is finally removed. Monitors are made and removed by a
// MonitorPool (the host's virtual-monitor pool).
//
// Ownership: the lease owns its list; each KeptMonitor shares its holder record with the
// LeaseHold of the session that uses it. The pool is borrowed and must outlive the lease.
// Threads: the lease and the pool are used under the host platform's lock (one thread at a time);
// a holder record has its own lock because a LeaseHold is dropped on the session's thread.
// Errors: only the pool's failure when a monitor is made, returned unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/orientation_request.h"
#include "lumaro/protocol/session_messages.h"

namespace lumaro::host_core {

// What a device's display asks of the pool.
struct MonitorRequest {
  std::uint32_t refresh_mhz = 0;
  std::optional<protocol::PhysicalSize> physical_size;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const MonitorRequest&) const = default;
};

// The pool's record of one virtual monitor.
struct VirtualMonitor {
  std::string name;         // the monitor's name as the system shows it
  std::string device_name;  // the system's name for the display device
  std::uint32_t monitor_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t number = 0;
  bool on_desktop = false;
  bool operator==(const VirtualMonitor&) const = default;
};

// Who uses a kept monitor: the lease number of its holder and, once released, when.
struct LeaseHolder {
  std::uint64_t holder_id = 0;
  std::optional<Instant> released_at;  // none: a session uses the monitor
};

class HolderRecord {
 public:
  explicit HolderRecord(std::uint64_t holder_id) : state_{holder_id, std::nullopt} {}
  LeaseHolder get() const;
  void lease(std::uint64_t holder_id);
  // Records the release unless another lease took the monitor meanwhile.
  void release(std::uint64_t holder_id, Instant now);

 private:
  mutable std::mutex mutex_;
  LeaseHolder state_;
};

struct KeptMonitor {
  VirtualMonitor monitor;
  std::string name;  // the name it was requested with
  std::shared_ptr<HolderRecord> holder;
  DeviceKey device_key{};
};

enum class MonitorBackend : std::uint8_t { OwnDriver, OutsideDriver };

// What the lease uses of the virtual-monitor pool.
class MonitorPool {
 public:
  virtual ~MonitorPool() = default;
  virtual MonitorBackend backend() const = 0;
  // How many monitors the driver keeps at most, when it says.
  virtual std::optional<std::uint64_t> monitor_limit() const = 0;
  // Whether the kept monitor already has the mode the request would get; only reads.
  virtual bool fits(const KeptMonitor& kept, const MonitorRequest& request) const = 0;
  // Makes a new monitor and places it on the desktop.
  virtual std::expected<VirtualMonitor, base::TextError> acquire_virtual_monitor(const MonitorRequest& request,
                                                                                 std::string_view name) = 0;
  // Removes the monitor through the driver and takes it off the desktop.
  virtual void release(const VirtualMonitor& monitor) = 0;
};

// The guard a session keeps while it uses a monitor; dropping it records the release.
class LeaseHold {
 public:
  LeaseHold(std::shared_ptr<HolderRecord> holder, std::uint64_t holder_id, MonotonicClock& clock)
      : holder_(std::move(holder)), holder_id_(holder_id), clock_(&clock) {}
  LeaseHold(LeaseHold&& other) noexcept = default;
  LeaseHold& operator=(LeaseHold&& other) noexcept;
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;
  ~LeaseHold() { release(); }

  std::uint64_t holder_id() const { return holder_id_; }
  // Records the release now (once); dropping the hold afterwards does nothing more.
  void release();

 private:
  std::shared_ptr<HolderRecord> holder_;
  std::uint64_t holder_id_ = 0;
  MonotonicClock* clock_ = nullptr;
};

struct LeasedMonitor {
  KeptMonitor monitor;  // a copy of the entry (its holder is shared)
  bool newly_made = false;
  LeaseHold hold;
};

class DisplayLease {
 public:
  // `keep_time` none keeps released monitors without limit. Names are ignored with the outside
  // driver; the limit is the pool's.
  DisplayLease(MonitorPool& pool, std::optional<Duration> keep_time, MonotonicClock& clock = system_clock());

  DisplayLease(const DisplayLease&) = delete;
  DisplayLease& operator=(const DisplayLease&) = delete;
  // Releases every kept monitor through the pool.
  ~DisplayLease();

  // Forgets every monitor of `device` now and has the pool release it.
  void release(const DeviceKey& device);
  // Removes every released monitor whose keep time has passed; how many.
  std::size_t release_expired(Instant now);

  const std::vector<KeptMonitor>& kept() const { return monitors_; }
  std::optional<Duration> keep_time() const { return keep_time_; }
  bool ignore_names() const { return ignore_names_; }
  std::optional<std::uint64_t> limit() const { return limit_; }
  std::uint64_t lease_count() const { return lease_count_; }

 private:
  friend std::expected<LeasedMonitor, base::TextError> lease_virtual_monitor(DisplayLease& lease,
                                                                             const DeviceKey& device,
                                                                             const MonitorRequest& request,
                                                                             std::string_view name, Instant now);

  bool fits(const KeptMonitor& kept, const MonitorRequest& request, std::string_view name) const;
  bool expired(const KeptMonitor& kept, Instant now) const;
  LeasedMonitor lease_at(std::size_t index);
  // Removes entry `index` (the last entry takes its place) and releases it through the pool.
  void remove_at(std::size_t index);

  MonitorPool& pool_;
  MonotonicClock& clock_;
  const bool ignore_names_;
  const std::optional<std::uint64_t> limit_;
  const std::optional<Duration> keep_time_;
  std::vector<KeptMonitor> monitors_;
  std::uint64_t lease_count_ = 0;
};

// Leases the device's monitor: its kept one when it fits (reused), an expired fitting monitor of
// another device, with the driver at its limit any released fitting one, or a new one made by the
// pool after expired and (at the limit) the oldest released monitors were removed.
std::expected<LeasedMonitor, base::TextError> lease_virtual_monitor(DisplayLease& lease, const DeviceKey& device,
                                                                    const MonitorRequest& request,
                                                                    std::string_view name, Instant now);

}  // namespace lumaro::host_core
