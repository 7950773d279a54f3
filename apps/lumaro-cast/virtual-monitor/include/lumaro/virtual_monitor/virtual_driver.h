// VirtualDriver: the pool's backend, a virtual display driver behind one set of operations, and
// OwnDriver, its form over the own indirect display driver (IddConnection).
//
// Ownership: the pool owns its VirtualDriver; dropping OwnDriver closes its connection, which makes
// the driver depart every monitor still added through it. Threads: a backend is used by one
// thread at a time (the pool's caller). Errors: DriverError for monitor requests, texts otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "lumaro/base/error.h"
#include "lumaro/display_topology/display_topology.h"
#include "lumaro/host_core/display_lease.h"
#include "lumaro/virtual_display/driver_error.h"
#include "lumaro/virtual_display/idd_connection.h"

namespace lumaro::virtual_monitor {

using host_core::MonitorRequest;
using virtual_display::DriverError;

// What the pool asks a backend to make.
struct MonitorSetup {
  std::string name;
  display_topology::MonitorMode mode;
  std::uint32_t number = 1;  // 1 for the first monitor of its size, then 2, 3, ...
  std::optional<protocol::PhysicalSize> physical_size;
};

class VirtualDriver {
 public:
  virtual ~VirtualDriver() = default;
  // The monitor a request gets (name and number are the pool's to choose).
  virtual std::expected<MonitorSetup, DriverError> setup_for(const MonitorRequest& request) const = 0;
  // Adds the monitor; its id.
  virtual std::expected<std::uint32_t, DriverError> add(const MonitorSetup& setup) = 0;
  virtual std::expected<void, DriverError> remove(std::uint32_t monitor_id) = 0;
  // How many monitors the driver keeps at most.
  virtual std::expected<std::uint32_t, base::TextError> limit() const = 0;
  virtual std::expected<std::string, base::TextError> status_text() const = 0;
  // Records whether the host has put the driver's monitor on the desktop.
  virtual std::expected<void, base::TextError> write_record(bool attached) = 0;
  virtual bool record_exists() const = 0;
  virtual bool is_outside() const = 0;
};

// The own driver's mode for a panel: the panel's aspect kept within 640..7680 x 480..4320, even
// sides, the refresh rate within 24000..240000 mHz, the request's physical size.
MonitorSetup own_monitor_setup(const MonitorRequest& request);

class OwnDriver final : public VirtualDriver {
 public:
  explicit OwnDriver(virtual_display::IddConnection connection) : connection_(std::move(connection)) {}

  std::expected<MonitorSetup, DriverError> setup_for(const MonitorRequest& request) const override;
  std::expected<std::uint32_t, DriverError> add(const MonitorSetup& setup) override;
  std::expected<void, DriverError> remove(std::uint32_t monitor_id) override;
  std::expected<std::uint32_t, base::TextError> limit() const override;
  std::expected<std::string, base::TextError> status_text() const override;
  std::expected<void, base::TextError> write_record(bool attached) override;
  bool record_exists() const override { return false; }
  bool is_outside() const override { return false; }

  const virtual_display::IddConnection& connection() const { return connection_; }

 private:
  virtual_display::IddConnection connection_;
};

}  // namespace lumaro::virtual_monitor
