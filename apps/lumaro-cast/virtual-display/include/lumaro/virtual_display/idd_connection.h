// The host's client of the own indirect display driver over the driver contract.
//
// IddConnection owns one open handle of the driver's device interface and closes it when it is
// dropped; the driver then departs every monitor added through it, so keep the connection for as
// long as its monitors are wanted. It holds no state besides the handle, its request time-out and
// whether a request timed out: every call is one blocking request on the caller's thread, bounded
// by that time-out (a driver that takes the request and never completes it gives NoAnswer), and
// may come from any thread. No request is retried. After a time-out the handle may still receive
// the late reply, so every later call gives NoAnswer naming the earlier time-out (the handle is
// not opened again: closing it would depart the connection's monitors); after any other
// DriverError the connection stays usable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumaro/idd/contract.h"
#include "lumaro/platform/device_io.h"
#include "lumaro/protocol/session_messages.h"
#include "lumaro/virtual_display/driver_error.h"

namespace lumaro::virtual_display {

using idd::DriverInfo;
using protocol::PhysicalSize;

// How long one driver request may take: the driver serves the handles' requests one at a time,
// each in well under a second.
inline constexpr std::chrono::seconds kDriverRequestTimeout{10};

class IddConnection {
 public:
  IddConnection(std::shared_ptr<platform::device_io::DeviceIo> io, platform::device_io::DeviceHandle handle,
                std::u16string path, std::chrono::milliseconds request_timeout = kDriverRequestTimeout);
  ~IddConnection();
  IddConnection(IddConnection&& other) noexcept;
  IddConnection& operator=(IddConnection&& other) noexcept;
  IddConnection(const IddConnection&) = delete;
  IddConnection& operator=(const IddConnection&) = delete;

  platform::device_io::DeviceIo& io() const { return *io_; }
  platform::device_io::DeviceHandle handle() const { return handle_; }
  const std::u16string& path() const { return path_; }
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }
  // Whether a request of this connection timed out; noted by the request that did.
  bool timed_out() const { return timed_out_.load(); }
  void note_time_out() const { timed_out_.store(true); }

 private:
  void close();

  std::shared_ptr<platform::device_io::DeviceIo> io_;
  platform::device_io::DeviceHandle handle_;
  std::u16string path_;
  std::chrono::milliseconds request_timeout_;
  mutable std::atomic<bool> timed_out_{false};
};

struct Opened {
  IddConnection connection;
};
struct NotInstalled {
  std::string text;
};
struct Failed {
  std::string text;
};
using OpenOutcome = std::variant<Opened, NotInstalled, Failed>;

// Finds the first present interface of the driver's class and opens it for reading and writing.
// `request_timeout` bounds each request of the connection.
OpenOutcome open_idd(std::shared_ptr<platform::device_io::DeviceIo> io,
                     std::chrono::milliseconds request_timeout = kDriverRequestTimeout);

std::expected<DriverInfo, DriverError> idd_query_version(const IddConnection& connection);

// Adds a monitor; `number` is its number among the pool's monitors of this size (1, 2, ...).
// The physical size is passed on only to a driver that takes it. Returns the monitor's id (not 0).
std::expected<std::uint32_t, DriverError> idd_add_monitor(const IddConnection& connection, std::string_view name,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t refresh_millihertz, std::uint32_t number,
                                                          std::optional<PhysicalSize> physical_size);

std::expected<void, DriverError> idd_remove_monitor(const IddConnection& connection, std::uint32_t monitor_id);

}  // namespace lumaro::virtual_display
