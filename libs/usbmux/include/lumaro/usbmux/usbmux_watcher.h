// The usbmux watcher: one watch connection to the computer's usbmux service, a table of the
// Apple devices it reports on a USB connection, and streams opened on request through the
// service to the device app's port.
//
// UsbmuxWatcherLoop holds the whole watcher state and is driven one pass at a time by the thread
// that owns it ("usbmux-watcher" in run_usbmux_watcher, or a test); its clock decides every
// delay (the 2 s reconnect, the request window, the retry interval, the 100 ms idle sleep), so
// that a fake clock drives it. Socket waits (connect, answers, the 100 ms receive) are the
// sockets' own time-outs. The callbacks are called on the owning thread and must return quickly.
// Other threads reach the watcher only through the request channel and the stop flag.
// Nothing here is fatal: every failure is a log line and a retry, or a device's problem.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/log.h"
#include "lumaro/base/thread.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/transport/mux_stream.h"
#include "lumaro/usbmux/usbmux_codec.h"

namespace lumaro::usbmux {

inline constexpr std::uint16_t USBMUX_SERVICE_PORT = 27015;
inline constexpr std::uint16_t KIVO_DEVICE_PORT = 47804;
inline constexpr std::chrono::seconds USBMUX_RECONNECT_DELAY{2};
inline constexpr const char* KIVO_NOT_OPEN = "KIVO is not open on the device";

struct UsbmuxSettings {
  sockaddr_storage service_address = default_service_address();
  std::uint16_t device_port = KIVO_DEVICE_PORT;
  host_core::Duration request_window = std::chrono::seconds(20);
  host_core::Duration retry_interval = std::chrono::seconds(1);
  host_core::Duration io_timeout = std::chrono::seconds(3);

  // 127.0.0.1:27015.
  static sockaddr_storage default_service_address();
};

// One device as the watcher reports it.
struct UsbmuxDeviceRow {
  std::string id;     // "usbmux:" + udid
  std::string kind;   // "iPhone", "iPad" or "iPad or iPhone"
  std::string label;  // "usbmux " + udid
  std::optional<std::string> problem;
  bool operator==(const UsbmuxDeviceRow&) const = default;
};

struct UsbmuxCallbacks {
  // Takes a connected stream named "usbmux {udid}"; false: nothing takes streams any more.
  std::function<bool(const std::string& name, transport::MuxStream stream)> stream_sink;
  std::function<void(const std::vector<UsbmuxDeviceRow>&)> on_devices;  // may be empty
  base::LineSink log;
};

// The stream requests (device ids) for a watcher: unbounded; send never blocks.
class UsbmuxRequests {
 public:
  // False once the watcher has ended.
  bool send(std::string id);
  std::optional<std::string> try_recv();
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
};

// The state of one watcher; owned and driven by one thread.
class UsbmuxWatcherLoop {
 public:
  UsbmuxWatcherLoop(UsbmuxSettings settings, UsbmuxCallbacks callbacks, std::shared_ptr<UsbmuxRequests> requests,
                    host_core::MonotonicClock& clock);
  UsbmuxWatcherLoop(const UsbmuxWatcherLoop&) = delete;
  UsbmuxWatcherLoop& operator=(const UsbmuxWatcherLoop&) = delete;

  // One pass of the watcher: the watch connection, its events, the requests and the due tries.
  void pass();
  bool watching() const { return watch_.valid(); }

 private:
  struct Entry {
    UsbmuxDevice device;
    std::optional<std::string> problem;
    std::optional<host_core::Instant> deadline;
    host_core::Instant next_try{};
    bool announced = false;
  };
  // A connected stream, refused, or an error text.
  struct Refused {};
  using ConnectOutcome = std::variant<transport::MuxStream, Refused, std::string>;

  void idle();
  std::expected<base::UniqueFd, std::string> open_watch();
  std::optional<std::string> receive();
  void handle(const UsbmuxEvent& event);
  void attach(const UsbmuxDevice& device);
  void drop_watch(const std::string& error);
  void take_requests();
  void try_due();
  ConnectOutcome connect_once(std::uint32_t device_id);
  void report();

  const UsbmuxSettings settings_;
  UsbmuxCallbacks callbacks_;
  base::Logger log_;
  std::shared_ptr<UsbmuxRequests> requests_;
  host_core::MonotonicClock& clock_;
  const std::string address_;

  base::UniqueFd watch_;
  base::Bytes buffer_;
  std::optional<std::string> last_connect_error_;
  host_core::Instant next_retry_;
  std::map<std::uint32_t, Entry> table_;
  bool changed_ = false;
};

// The body of the "usbmux-watcher" thread: passes until `stop` is set.
void run_usbmux_watcher(UsbmuxSettings settings, UsbmuxCallbacks callbacks, std::shared_ptr<UsbmuxRequests> requests,
                        const std::atomic<bool>& stop, host_core::MonotonicClock& clock);

// A running watcher: its request channel, stop flag and thread. Dropping it sets the stop flag
// and joins the thread (at most one pass).
class UsbmuxWatcher final : public host_core::ServiceHandle {
 public:
  // Starts "usbmux-watcher" on `requests` (a fresh channel when none); `clock` outlives the
  // watcher.
  static std::expected<std::unique_ptr<UsbmuxWatcher>, base::ThreadStartError> start(
      UsbmuxSettings settings, UsbmuxCallbacks callbacks,
      host_core::MonotonicClock& clock = host_core::system_clock(),
      std::shared_ptr<UsbmuxRequests> requests = nullptr);
  ~UsbmuxWatcher() override;

  // Queues a stream request for "usbmux:{udid}"; false once the watcher has ended.
  bool connect(const std::string& id) { return requests_->send(id); }
  std::shared_ptr<UsbmuxRequests> requests() const { return requests_; }

 private:
  UsbmuxWatcher() = default;
  std::shared_ptr<UsbmuxRequests> requests_ = std::make_shared<UsbmuxRequests>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

// Starts the watcher with the server's cable client channel as its stream sink (each stream a
// "usb" client flagged as a usbmux stream). Failure: "cannot start the usbmux watcher: {}".
std::expected<std::unique_ptr<UsbmuxWatcher>, std::string> start_usbmux_watcher(
    const UsbmuxSettings& settings, std::shared_ptr<host_core::CableClientChannel> clients, base::LineSink log,
    std::function<void(const std::vector<UsbmuxDeviceRow>&)> on_devices = {},
    std::shared_ptr<UsbmuxRequests> requests = nullptr);

}  // namespace lumaro::usbmux
