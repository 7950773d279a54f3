// The engine's service threads: they look at the world and report to the app thread as
// EngineCommand values, and never touch engine state.
//
//   "device-search"   DeviceSearch: queries the devices' port (and the DNS-SD browse table) every
//                     search interval, or at once on a wake; posts DevicesFound.
//   "dns-sd-browse"   DnsSdBrowser, started by the search: browses "_lm-device._udp" into its
//                     table of addresses.
//   "network-watch"   NetworkWatch: polls the network watcher every 3 s; posts NetworkChanged.
//   "usb-watcher"     start_usb_watcher: the platform's USB watcher loop; posts UsbDevices and
//                     UsbWatcherReady, hands accessory streams to the server.
//   "usbmux-watcher"  start_usbmux_watcher: the usbmux watcher; posts UsbmuxDevices and
//                     UsbmuxWatcherReady, hands device streams to the server.
//   "invite"          start_invitation: one invitation; posts InvitationAnswered.
//
// Ownership: each start answers the owner's handle, which stops and joins its thread when
// dropped (within 50 ms of the stop, except a search or browse in progress, which ends with its
// time-out). Every sleep is on the given MonotonicClock in 50 ms steps, so a fake clock drives
// them. A post that fails (the app thread is gone) ends the posting loop.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/base/channel.h"
#include "lumaro/base/log.h"
#include "lumaro/base/thread.h"
#include "lumaro/dns_sd/browse_cache.h"
#include "lumaro/dns_sd/dns_sd.h"
#include "lumaro/host_app/command.h"
#include "lumaro/host_app/engine_config.h"
#include "lumaro/host_app/network_watcher.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/transport/device_search.h"
#include "lumaro/usb_host/usb_device_table.h"

namespace lumaro::host_app {

inline constexpr std::string_view DEVICE_SERVICE_TYPE = "_lm-device._udp";
inline constexpr std::chrono::milliseconds SERVICE_STOP_SLICE{50};
inline constexpr std::chrono::seconds NETWORK_POLL_INTERVAL{3};

// Sleeps on `clock` until `deadline` in steps of at most 50 ms; false when `stop` was set first.
bool sleep_in_steps(host_core::MonotonicClock& clock, host_core::Instant deadline, const std::atomic<bool>& stop);

// --- Device search ------------------------------------------------------------------------------

// A wake of the search loop (the Refresh command).
struct SearchWake {};

using SearchFunction = std::function<std::expected<std::vector<transport::FoundDevice>, transport::SearchError>(
    std::span<const sockaddr_storage> targets, std::string_view host_name, std::uint64_t host_id,
    std::chrono::nanoseconds window)>;
using BroadcastTargetsFunction = std::function<std::vector<sockaddr_in>(std::uint16_t port)>;

struct SearchSeams {
  SearchFunction search;                  // empty: transport::search_devices
  BroadcastTargetsFunction broadcast;     // empty: transport::broadcast_targets
  host_core::MonotonicClock* clock = nullptr;  // none: the system clock
};

// The configured targets, or the broadcast targets on port 47803 when none are configured; then
// every browsed address that is not already there with the same port.
std::vector<sockaddr_storage> search_targets(const std::optional<std::vector<sockaddr_storage>>& configured,
                                             const BroadcastTargetsFunction& broadcast,
                                             std::span<const dns_sd::Ipv4SocketAddress> browsed);

// "dns-sd-browse": browse, record the IPv4 services in the table (10 s retention, at most 32),
// pause; "dns-sd: cannot browse for {type}: {error}" once per run of failures.
class DnsSdBrowser {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<DnsSdBrowser>, base::ThreadStartError> start(
      std::shared_ptr<dns_sd::DnsSd> dns_sd, std::string service_type, std::chrono::nanoseconds timeout,
      std::chrono::nanoseconds pause, CommandSender commands, host_core::MonotonicClock& clock);
  DnsSdBrowser(const DnsSdBrowser&) = delete;
  DnsSdBrowser& operator=(const DnsSdBrowser&) = delete;
  ~DnsSdBrowser();

  const std::shared_ptr<dns_sd::BrowseCache>& table() const { return table_; }
  // One browse round (the thread's body without its pause); false once a post failed.
  static bool browse_round(dns_sd::DnsSd& dns_sd, const std::string& service_type, std::chrono::nanoseconds timeout,
                           dns_sd::BrowseCache& table, host_core::Instant now, const CommandSender& commands,
                           bool& failing);

 private:
  DnsSdBrowser() = default;
  std::shared_ptr<dns_sd::BrowseCache> table_ = std::make_shared<dns_sd::BrowseCache>();
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// "device-search": one pass after another until stopped (the handle dropped, the wake channel
// closed or a post failed).
class DeviceSearch {
 public:
  // `wake` is the receiving end of the Refresh wakes: a wake ends the pause between two passes
  // at once, a closed channel ends the thread. The pause is timed on the seams' clock.
  [[nodiscard]] static std::expected<std::unique_ptr<DeviceSearch>, base::ThreadStartError> start(
      const EngineConfig& config, CommandSender commands, base::Receiver<SearchWake> wake, SearchSeams seams = {});
  DeviceSearch(const DeviceSearch&) = delete;
  DeviceSearch& operator=(const DeviceSearch&) = delete;
  ~DeviceSearch();

 private:
  DeviceSearch() = default;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// --- Network watch ------------------------------------------------------------------------------

// The network in use: the first public network among those with internet (among all when none has
// internet); else the first of them.
std::optional<NetworkInfo> choose_network(std::span<const NetworkInfo> networks);

// One poll after another of one watcher; the thread's body without its sleeps.
class NetworkWatchLoop {
 public:
  NetworkWatchLoop(std::unique_ptr<NetworkWatcher> watcher, CommandSender commands)
      : watcher_(std::move(watcher)), commands_(std::move(commands)) {}
  // Polls; posts "network: {}" for the first failure of a run and NetworkChanged when the choice
  // differs from the last one posted (the first pass always posts). False once a post failed.
  bool pass();

 private:
  std::unique_ptr<NetworkWatcher> watcher_;
  CommandSender commands_;
  bool first_ = true;
  bool failing_ = false;
  std::optional<NetworkInfo> last_;
};

// "network-watch": makes the watcher with the factory on its own thread, then polls every 3 s.
class NetworkWatch {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<NetworkWatch>, base::ThreadStartError> start(
      NetworkWatcherFactory factory, CommandSender commands,
      host_core::MonotonicClock& clock = host_core::system_clock());
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;
  ~NetworkWatch();

 private:
  NetworkWatch() = default;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// --- Invitations --------------------------------------------------------------------------------

using InviteFunction = std::function<std::expected<transport::InviteAnswer, transport::SearchError>(
    const sockaddr_storage& device, const transport::Invitation& invitation, std::chrono::nanoseconds timeout,
    const transport::StopCheck& cancelled)>;

struct InvitationJob {
  std::string device_name;
  sockaddr_storage address{};
  transport::Invitation invitation;
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  std::shared_ptr<std::atomic<bool>> cancel;  // set by a newer connect or a disconnect
};

// Answer 1 of the device is accepted (0), answer 2 busy (1); no answer, a cancel or an error 2.
std::uint8_t invitation_outcome(const std::expected<transport::InviteAnswer, transport::SearchError>& result);

// Sends the invitation and posts InvitationAnswered, on the calling thread.
void run_invitation(const InvitationJob& job, const CommandSender& commands, const InviteFunction& invite = {});

// "invite": run_invitation on its own thread. The owner joins the thread.
[[nodiscard]] std::expected<std::jthread, base::ThreadStartError> start_invitation(InvitationJob job,
                                                                                 CommandSender commands,
                                                                                 InviteFunction invite = {});

// The first invitation number: the low 32 bits of the UNIX seconds XOR the sub-second
// nanoseconds; 0 before 1970.
std::uint32_t invitation_seed(std::chrono::system_clock::time_point now);

// --- Cable watchers -----------------------------------------------------------------------------

// What the platform's USB watcher loop reports through.
struct UsbWatcherHooks {
  std::function<void(const std::vector<usb_host::UsbDeviceRow>&)> on_devices;
  // A new accessory stream; false when the server takes no streams any more.
  std::function<bool(const std::string& name, transport::MuxStream stream)> on_stream;
  base::LineSink log;
};

// Runs the platform's USB watcher on the calling thread until `stop` is set; `requests` carries
// the keys of the devices to switch (the watcher's own keys, UsbDeviceRow::key).
using UsbWatcherBody = std::function<void(std::uint64_t host_id, UsbWatcherHooks hooks,
                                          base::Receiver<std::string> requests, const std::atomic<bool>& stop)>;

// Starts "usb-watcher" over `body`: nothing without a stream channel or when the thread cannot
// start ("host: USB is off: cannot start watching USB: {}"); otherwise posts UsbWatcherReady.
std::unique_ptr<host_core::ServiceHandle> start_usb_watcher(std::shared_ptr<host_core::CableClientChannel> clients,
                                                            std::uint64_t host_id, CommandSender commands,
                                                            UsbWatcherBody body);

// Starts "usbmux-watcher": nothing without a stream channel or settings, or when it cannot start
// ("host: no iPad or iPhone cable: cannot start the usbmux watcher: {}"); otherwise posts
// UsbmuxWatcherReady.
std::unique_ptr<host_core::ServiceHandle> start_usbmux_watcher(std::shared_ptr<host_core::CableClientChannel> clients,
                                                               const std::optional<usbmux::UsbmuxSettings>& settings,
                                                               CommandSender commands);

// --- Host advertisement -------------------------------------------------------------------------

// Registers the host's DNS-SD record for the discovery responder's port: nothing, and no line,
// without a responder or with port 0. Lines: "host: advertising {} on UDP {} (Bonjour)", the
// not-yet-confirmed line, or "host: not advertised over Bonjour: {}".
std::unique_ptr<dns_sd::DnsSdRegistration> advertise_host(dns_sd::DnsSd& dns_sd,
                                                          const transport::DiscoveryConfig& discovery,
                                                          std::optional<std::uint16_t> responder_port,
                                                          const base::LineSink& log);

// The host core's services for the engine: the advertisement through the configuration's DNS-SD,
// the USB watcher through `usb` (none: no USB watcher) and the usbmux watcher from the
// configuration's settings. Their lines are posted as LogText.
class EngineHostServices final : public host_core::HostServices {
 public:
  EngineHostServices(EngineConfig config, CommandSender commands, UsbWatcherBody usb)
      : config_(std::move(config)), commands_(std::move(commands)), usb_(std::move(usb)) {}

  std::unique_ptr<host_core::ServiceHandle> advertise_host(const host_core::HostServer& server) override;
  std::unique_ptr<host_core::ServiceHandle> start_usb_watcher(
      std::shared_ptr<host_core::CableClientChannel> clients) override;
  std::unique_ptr<host_core::ServiceHandle> start_usbmux_watcher(
      std::shared_ptr<host_core::CableClientChannel> clients) override;

 private:
  EngineConfig config_;
  CommandSender commands_;
  UsbWatcherBody usb_;
};

// The engine start's two service threads: "device-search" with its wake channel and, when the
// configuration has a network watcher, "network-watch". `start` (called once, with the app
// thread's sender) answers their handles, which stop and join them when dropped; a thread that
// cannot start is posted as "app: cannot start: {error}". `wake` ends the search's pause.
struct ServiceThreads {
  std::function<std::vector<std::shared_ptr<void>>(const CommandSender&)> start;
  std::function<void()> wake;
};
ServiceThreads service_threads(EngineConfig config, SearchSeams seams = {});

// A LineSink that posts each line as LogText.
base::LineSink log_text_sink(CommandSender commands);

}  // namespace lumaro::host_app
