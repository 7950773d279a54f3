// VirtualMonitorPool: gives each streaming device a virtual monitor of its own. It fits the
// monitor to the device's panel, numbers and names it, has its backend add it, waits until
// Windows shows the desktop on it and DXGI lists it (extending the desktop onto it when Windows
// does not), and records it; release removes it again and takes it off the desktop. It is the
// session core's MonitorPool: the DisplayLease decides when a device keeps or reuses a monitor.
//
// Ownership: the pool owns its backend (dropping the pool closes it) and shares the display
// configuration; the clock must outlive it. Threads: no lock of its own; it runs under the host's
// source lock, so calls never overlap. acquire blocks for up to `appear_timeout`, sleeping at
// most `poll_interval` at a time; the log sink may be called from any of the callers' threads.
// Errors: MonitorError from acquire; release and detach only log their failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/base/log.h"
#include "lumaro/cli/option_values.h"
#include "lumaro/display_topology/display_topology.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/display_lease.h"
#include "lumaro/platform/device_io.h"
#include "lumaro/platform/display_config.h"
#include "lumaro/virtual_monitor/monitor_error.h"
#include "lumaro/virtual_monitor/virtual_driver.h"

namespace lumaro::virtual_monitor {

using host_core::Duration;

struct PoolSettings {
  bool reuse_idle = true;
  std::uint64_t monitor_limit = 1;                          // 0 counts as 1
  Duration appear_timeout = std::chrono::seconds(5);        // how long acquire waits for a new monitor
  Duration reuse_timeout = std::chrono::seconds(1);         // how long a kept monitor may take to show up
  Duration poll_interval = std::chrono::milliseconds(100);  // the longest sleep between two looks
  Duration extend_delay = std::chrono::milliseconds(300);   // before the pool extends the desktop itself
  Duration extend_retry_delay = std::chrono::milliseconds(1500);
  std::uint32_t max_extend_attempts = 2;
};

// One monitor that the pool holds, as acquire fills it.
struct AcquiredMonitor {
  std::string name;
  std::string gdi_name;
  std::uint32_t monitor_id = 0;  // 0 for the outside driver
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
  std::uint32_t number = 0;
  bool outside = false;
  bool operator==(const AcquiredMonitor&) const = default;
};

struct InUse {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t number = 0;
  bool operator==(const InUse&) const = default;
};

// The text of a monitor's state, or of a failed read of the display configuration.
std::string explain_monitor_state(const std::expected<display_topology::MonitorState, base::TextError>& state);

class VirtualMonitorPool final : public host_core::MonitorPool {
 public:
  VirtualMonitorPool(std::unique_ptr<VirtualDriver> driver, PoolSettings settings, base::LineSink log,
                     std::shared_ptr<platform::display_config::DisplayConfigApi> display,
                     host_core::MonotonicClock& clock = host_core::system_clock());
  VirtualMonitorPool(const VirtualMonitorPool&) = delete;
  VirtualMonitorPool& operator=(const VirtualMonitorPool&) = delete;

  // Takes the outside driver's monitor off the desktop when an earlier run left it there.
  void clean_up_earlier_run();

  // Makes a new monitor for the request and places it on the desktop.
  std::expected<AcquiredMonitor, MonitorError> acquire(const MonitorRequest& request, std::string_view device_name);
  // Forgets the monitor, removes it through the backend and, for the outside driver, takes it
  // off the desktop. Failures are logged.
  void release_monitor(const AcquiredMonitor& monitor);
  // Takes the named monitor off the desktop; whether it is off.
  bool detach(std::string_view name);

  // --- MonitorPool
  host_core::MonitorBackend backend() const override;
  std::optional<std::uint64_t> monitor_limit() const override { return settings_.monitor_limit; }
  bool fits(const host_core::KeptMonitor& kept, const MonitorRequest& request) const override;
  std::expected<host_core::VirtualMonitor, base::TextError> acquire_virtual_monitor(const MonitorRequest& request,
                                                                                    std::string_view name) override;
  void release(const host_core::VirtualMonitor& monitor) override;

  const PoolSettings& settings() const { return settings_; }
  bool on_outside_driver() const { return on_outside_driver_; }
  const std::vector<InUse>& in_use() const { return in_use_; }
  const std::vector<std::string>& names() const { return names_; }
  VirtualDriver& driver() const { return *driver_; }
  platform::display_config::DisplayConfigApi& display() const { return *display_; }
  host_core::MonotonicClock& clock() const { return clock_; }
  const base::LineSink& log_sink() const { return log_; }

 private:
  template <class... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) const {
    if (log_) log_(fmt::format(format, std::forward<Args>(args)...));
  }
  std::expected<display_topology::MonitorState, base::TextError> look(std::string_view name) const;
  std::expected<void, base::TextError> record_attached(bool attached);
  std::uint32_t free_number(std::uint32_t width, std::uint32_t height) const;
  std::string free_name(std::string_view device_name) const;

  std::unique_ptr<VirtualDriver> driver_;
  PoolSettings settings_;
  std::vector<InUse> in_use_;
  std::vector<std::string> names_;
  std::vector<std::uint32_t> refresh_;  // beside `names_`: each held monitor's refresh rate
  base::LineSink log_;
  bool on_outside_driver_ = false;
  std::shared_ptr<platform::display_config::DisplayConfigApi> display_;
  host_core::MonotonicClock& clock_;
};

// The monitor a session streams: its GDI name, its size as measured, and the lease's hold.
struct SessionMonitor {
  std::string gdi_name;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  host_core::LeaseHold hold;
};

// Leases the device's monitor (kept or new) and checks it before the session. A kept monitor
// that Windows no longer shows within `reuse_timeout` is released and made again. Lines go to
// `log`; the pool must be the one the lease was built over.
std::expected<SessionMonitor, base::TextError> open_session_monitor(
    host_core::DisplayLease& lease, VirtualMonitorPool& pool, const host_core::DeviceKey& device,
    const MonitorRequest& request, std::string_view device_name, const base::LineSink& log);

// Why no backend was opened.
struct DriverNotInstalled {
  enum class Which : std::uint8_t { Own, Outside, Both };
  Which which = Which::Own;
  std::string text;
};
struct DriverOpenFailed {
  std::string text;
};
using OpenDriverFailure = std::variant<DriverNotInstalled, DriverOpenFailed>;

// What opening the outside driver's link gives: the backend, a driver that does not answer (not
// installed), or another failure.
struct OutsideNotAnswering {
  std::string text;
};
using OutsideOpenOutcome = std::variant<std::unique_ptr<VirtualDriver>, OutsideNotAnswering, DriverOpenFailed>;
using OutsideDriverOpener = std::function<OutsideOpenOutcome()>;

// Opens the chosen backend: the own driver through `io`, the outside one through `open_outside`
// (without it the outside driver counts as not installed).
std::expected<std::unique_ptr<VirtualDriver>, OpenDriverFailure> open_virtual_driver(
    cli::VirtualDriverChoice choice, std::shared_ptr<platform::device_io::DeviceIo> io,
    const OutsideDriverOpener& open_outside = {});

}  // namespace lumaro::virtual_monitor
