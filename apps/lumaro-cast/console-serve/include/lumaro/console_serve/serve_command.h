// run_serve_command: the runner of `lumaro-cast serve`. It sets the host up (serve_setup), opens
// the keyring, binds the listeners, tells the operator on standard error what the host will do,
// advertises it over DNS-SD and serves devices until the stop flag is set; then it removes the
// virtual monitors it made and says that it stopped. With `--orientation ask` it asks on the
// console how each new device is to be used.
//
// Ownership: the runner owns everything it makes and releases it before it returns; every thread
// it starts (the server's, the orientation questions') is joined by then.
// Threads: runs on the calling thread, which also runs the server's loop; `stop` is only read.
// Lines: the runner's own lines go to the io's `err` sink, one line per call; the host's and the
// sessions' lines of the serve host go through host_log.
// Errors: a set-up, keyring or listen failure before any line of the runner, or the server's
// failure after "host: stopped".
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/cli/cli.h"
#include "lumaro/console_serve/line_input.h"
#include "lumaro/dns_sd/dns_sd.h"
#include "lumaro/engine_platform/user_environment.h"
#include "lumaro/host_core/engine_hooks.h"
#include "lumaro/host_core/host_platform.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/platform/usb.h"
#include "lumaro/serve/host_error.h"
#include "lumaro/serve/serve_host.h"
#include "lumaro/usbmux/usbmux_watcher.h"

namespace lumaro::console_serve {

using CommandResult = std::expected<void, serve::HostError>;

// What the runner reads and writes besides its options; every member left empty means the
// system's own (the program leaves them all empty, tests replace them).
struct ServeConsole {
  std::shared_ptr<LineInput> input;  // the orientation answers; none: standard input
  base::LineSink err;                // the runner's lines; empty: standard error
  std::string host_name;             // empty: this computer's host name
  std::optional<sockaddr_storage> discovery_bind;            // none: 0.0.0.0:47802
  std::function<std::shared_ptr<dns_sd::DnsSd>()> dns_sd;  // empty: the system's (none without Avahi)
  engine_platform::EnvLookup environment;                  // empty: the process's (languages)
  host_core::HostTimeouts timeouts;
  std::shared_ptr<platform::usb::UsbContext> usb;  // none: the libusb layer
  host_core::MonotonicClock* usb_clock = nullptr;  // the USB watcher's; none: the system clock
  std::optional<sockaddr_storage> usbmux_service;  // none: the usbmux service's own address
};

CommandResult run_serve_command(const cli::ServeArgs& args, const std::atomic<bool>& stop,
                                const serve::ServeEnvironment& env, const ServeConsole& console = {});

// Serves the bound server with the host until `stop` is set: the concurrent mode above a session
// limit of 1, else one session at a time. A thread that cannot start is Failed with "cannot start
// a thread: {}"; the server's own failure is Failed with its text.
CommandResult run_server_until_stopped(host_core::HostServer& server, host_core::HostPlatform& host,
                                       const std::atomic<bool>& stop, const base::LineSink& log);

// The frame-rate policy the server applies to every session: with the device governor off, each
// session is fixed at the panel's rate up to `max_fps`; with it on, no fixed limit.
class FrameRatePolicy final : public host_core::DeviceSettingsHooks {
 public:
  FrameRatePolicy(bool device_governor, std::uint32_t max_fps) : governor_(device_governor), max_fps_(max_fps) {}
  std::optional<host_core::DeviceVideoSettings> settings_for(const host_core::SecuredClient& client) override;

 private:
  const bool governor_;
  const std::uint32_t max_fps_;
};

// "frame rate: each panel's rate up to {} fps, lowered to 60 and 30 while a device drops frames"
// with the governor, "frame rate: each panel's rate up to {} fps, fixed (no device governor)"
// without.
std::string frame_rate_text(bool device_governor, std::uint32_t max_fps);

// "orientation: every device in landscape{}", "... in portrait{} (mirroring a landscape monitor
// letterboxes it)" or "orientation: asked here for each device{}".
std::string orientation_line(cli::OrientationChoice orientation, bool follow_rotation);

// The listening and discovery lines for a bound server: the network and stream listeners, then
// the discovery responder when there is a host record to announce.
std::vector<std::string> listening_lines(const std::optional<sockaddr_storage>& network,
                                         const std::optional<sockaddr_storage>& stream,
                                         const std::optional<sockaddr_storage>& discovery,
                                         const std::optional<transport::HostRecord>& record);

// The serials without duplicates (ASCII case aside; the first kept, in the given order).
std::vector<std::string> usb_serial_filter(const std::vector<std::string>& serials);
// "every Android device", "only the Android device with USB serial {}" or "only the Android
// devices with USB serial {}" (joined by " or ").
std::string usb_target_text(const std::vector<std::string>& filter);

// What the USB watcher is given: the host id its accessory identity carries, derived from the
// host name whether or not discovery is on, and the serial filter.
struct UsbWatcherSettings {
  std::uint64_t host_id = 0;
  std::vector<std::string> serials;  // empty: every Android device

  static UsbWatcherSettings make(std::string_view host_name, const std::vector<std::string>& usb_devices);
};

// Starts the USB watcher on a "usb-watcher" thread over `bus` (none: the libusb layer), handing
// each accessory session to the server's stream-client channel and its lines to `log`; its rows
// are ignored. Dropping the handle sets the watcher's stop flag and waits for its thread (and
// its link threads). Fails with the reason when the bus or the thread cannot be had.
std::expected<std::unique_ptr<host_core::ServiceHandle>, std::string> spawn_usb_watcher(
    const UsbWatcherSettings& settings, std::shared_ptr<host_core::CableClientChannel> clients,
    std::shared_ptr<platform::usb::UsbContext> bus = nullptr, base::LineSink log = {},
    host_core::MonotonicClock* clock = nullptr);

// Starts the usbmux watcher on the server's stream-client channel, with `log` as its log sink;
// every Apple device that comes onto the cable is asked for a stream to the device app once.
// Dropping the handle stops it. Failure: the thread-start error's text.
std::expected<std::unique_ptr<host_core::ServiceHandle>, std::string> spawn_usbmux_watcher(
    const usbmux::UsbmuxSettings& settings, std::shared_ptr<host_core::CableClientChannel> clients,
    base::LineSink log);

}  // namespace lumaro::console_serve
