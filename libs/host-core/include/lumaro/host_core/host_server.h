// start_host: the spine of the streaming host. Opens the listeners (network control TCP, stream
// TCP, the discovery UDP socket, the cable client channel), starts the services, asks the
// platform starter for its HostPlatform and serves devices until the engine's waiter is stopped.
// A failure to listen or to start the platform is reported to the engine and retried after the
// waiter's delay (or at once when it is woken).
//
// Serving, one cycle per platform start: the "acceptor" thread starts a "handshake" thread for
// each connection that gets a place in its listener's HandshakePool (each listener, and the cable
// channel, has its own: at most 32 handshakes together, at most 4 of them from one address;
// further ones are closed without an answer, with their lines bounded by RefusalLines), which
// runs the secure handshake within the handshake time-out. Only a device the handshake let in
// (paired, or pairing now) claims a place in the serving mode, so a connection that says nothing
// never holds a session's place, and one address cannot hold every handshake's place:
//   single-session (max_sessions < 2): the client takes the one session flag and is served on
//     the host thread; while a session runs, the same device replaces it and any other is
//     refused Busy.
//   multi-session: up to the limit plus one clients hold "session" threads (the SessionTable
//     admits at most the limit); further ones are refused Busy.
//   At most 8 clients are being refused together; further ones are closed without an answer.
//   The "discovery" thread answers discovery queries.
//
// Ownership: start_host owns the server and the platform of each cycle; every thread of a cycle
// is joined before its platform is dropped, and every listener is closed before start_host
// returns. The environment's objects must outlive the call.
// Threads: start_host runs on the caller's thread (the host thread) and returns only once the
// waiter is stopped; every loop looks at the stop flag at least every 50 ms.
// serve_until_stopped and run_pairing_server run one such cycle over a server that the caller
// bound with open_listeners (the console host, which has no engine).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"
#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/client_session.h"
#include "lumaro/host_core/connection_setup.h"
#include "lumaro/host_core/engine_hooks.h"
#include "lumaro/host_core/handshake_pool.h"
#include "lumaro/host_core/host_platform.h"
#include "lumaro/host_core/serve_client.h"
#include "lumaro/host_core/session_table.h"
#include "lumaro/transport/discovery.h"
#include "lumaro/transport/pairing_window.h"

namespace lumaro::host_core {

inline constexpr std::uint16_t CONTROL_PORT = 47800;
inline constexpr std::uint16_t STREAM_PORT = 47801;
inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::size_t TURN_AWAY_LIMIT = 8;
inline constexpr std::chrono::milliseconds HOST_POLL{50};

// The server's time-outs; start_host's values unless a test asks for shorter ones.
struct HostTimeouts {
  std::chrono::nanoseconds handshake = std::chrono::seconds(5);  // each handshake wait, and the Hello
  std::chrono::nanoseconds refusal = std::chrono::seconds(2);    // a refused client's first message
  std::chrono::nanoseconds session_pause = std::chrono::seconds(1);  // after a failed session
  std::chrono::nanoseconds replacement = REPLACEMENT_WAIT;       // a replaced session's end
};

struct HostServerConfig {
  std::optional<sockaddr_storage> network_listen = transport::ipv4_socket_address(INADDR_ANY, CONTROL_PORT);
  std::optional<sockaddr_storage> stream_listen = transport::ipv4_socket_address(INADDR_LOOPBACK, STREAM_PORT);
  bool cable_clients = false;
  std::optional<transport::DiscoveryConfig> discovery;
  bool advertise = false;       // register the host for DNS service discovery
  bool usbmux_watcher = false;  // start the usbmux watcher
  HostTimeouts timeouts;
};

struct ListenError {
  enum class Kind : std::uint8_t { CannotListen, NoTransport };

  Kind kind = Kind::NoTransport;
  sockaddr_storage address{};  // CannotListen: the configured address
  transport::SystemError error{};

  // "cannot listen on {}: {}", "every transport is disabled".
  std::string text() const;
  // What the engine is told: "cannot listen on {} ({}); is another KIVO host running?" or
  // "every transport is disabled".
  std::string report_text() const;
};

// Byte streams that the cable watchers open, handed to the acceptor. Shared by the server (which
// takes) and the watchers (which send); unbounded.
class CableClientChannel {
 public:
  // False once the server is gone; the connection is then dropped.
  bool send(ClientConnection connection);
  std::optional<ClientConnection> try_recv();
  void close();

 private:
  base::Mutex mutex_;
  std::deque<ClientConnection> queue_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

struct Listener {
  base::UniqueFd socket;  // non-blocking
  sockaddr_storage local{};
  ClientKind kind = ClientKind::Network;
};

// The listeners and the state every host thread shares. Lives until start_host returns.
struct HostServer {
  std::optional<Listener> network;
  std::optional<Listener> stream;
  std::optional<transport::DiscoverySocket> discovery;
  std::optional<transport::DiscoveryConfig> discovery_config;
  std::shared_ptr<CableClientChannel> cable;  // present when cable clients are on
  HostTimeouts timeouts;
  std::shared_ptr<transport::PairingWindow> pairing;  // the handshake's window and keyring
  std::shared_ptr<OrientationHooks> orientation;
  std::shared_ptr<DeviceSettingsHooks> device_settings;
  // Clients being refused.
  std::atomic<std::size_t> turn_away{0};
  CurrentSession current;  // single-session mode

  HostServer() = default;
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;
  ~HostServer();

  ListenerAddresses listener_addresses() const;
};

std::expected<std::unique_ptr<HostServer>, ListenError> open_listeners(
    const HostServerConfig& config, std::shared_ptr<transport::PairingWindow> pairing, const HostTimeouts& timeouts);

// One place on a bounded counter (the refusals), given back when the guard goes, however its holder ends.
class TurnAwayGuard {
 public:
  // Nothing when `limit` connections are already being turned away.
  static std::optional<TurnAwayGuard> try_acquire(std::atomic<std::size_t>& counter,
                                                  std::size_t limit = TURN_AWAY_LIMIT);
  TurnAwayGuard(TurnAwayGuard&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  TurnAwayGuard& operator=(TurnAwayGuard&&) = delete;
  TurnAwayGuard(const TurnAwayGuard&) = delete;
  TurnAwayGuard& operator=(const TurnAwayGuard&) = delete;
  ~TurnAwayGuard();

 private:
  explicit TurnAwayGuard(std::atomic<std::size_t>& counter) : counter_(&counter) {}
  std::atomic<std::size_t>* counter_;
};

// Refuses a client whose handshake is done: waits up to `timeout` for one message over its sealed
// control channel (less once `stop` answers true), sends Reject (Busy) and closes.
void refuse_secured_client(SecuredClient client, std::chrono::nanoseconds timeout,
                           const std::function<bool()>& stop);

// The platform's start at the beginning of a serving cycle (the Windows host's serve set-up).
struct PlatformStartError {
  std::string text;
  bool no_virtual_display = false;  // a start with mirroring on may succeed
};

struct StartedPlatform {
  std::unique_ptr<HostPlatform> platform;
  std::vector<protocol::VideoCodec> offered_codecs;  // best first
};

class PlatformStarter {
 public:
  virtual ~PlatformStarter() = default;
  virtual std::expected<StartedPlatform, PlatformStartError> serve_entry(bool mirroring) = 0;
  // The end of a serving cycle, after the platform was dropped: Media Foundation first, then
  // the host thread's COM apartment, which a successful serve_entry leaves entered.
  virtual void shutdown_media_foundation() {}
  virtual void leave_com_apartment() {}
};

// A running service; dropping the handle stops it.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
};

// The services start_host starts beside its listeners. A method may answer no handle.
class HostServices {
 public:
  virtual ~HostServices() = default;
  virtual std::unique_ptr<ServiceHandle> advertise_host(const HostServer& server) = 0;
  virtual std::unique_ptr<ServiceHandle> start_usb_watcher(std::shared_ptr<CableClientChannel> clients) = 0;
  virtual std::unique_ptr<ServiceHandle> start_usbmux_watcher(std::shared_ptr<CableClientChannel> clients) = 0;
};

// What start_host works with besides its configuration.
struct HostEnvironment {
  HostEnvironment(PlatformStarter& starter, std::shared_ptr<transport::PairingWindow> window, EngineWaiter& w)
      : platform(starter), pairing(std::move(window)), waiter(w) {}

  PlatformStarter& platform;
  std::shared_ptr<transport::PairingWindow> pairing;
  EngineWaiter& waiter;
  std::shared_ptr<OrientationHooks> orientation;       // none: landscape, not following
  std::shared_ptr<DeviceSettingsHooks> device_settings;  // none: no stored settings
  EngineCommandSink engine;                            // empty: no engine
  base::LineSink log;
  HostServices* services = nullptr;
  EngineEventSink* events = nullptr;
  SessionObserver* observer = nullptr;  // none: the platform runs sessions itself
};

// Serves until `environment.waiter` is stopped.
void start_host(const HostServerConfig& config, const HostEnvironment& environment);

// Why serving a bound server ended other than by its stop flag.
struct ServeError {
  enum class Kind : std::uint8_t { ThreadStart, Host };

  Kind kind = Kind::Host;
  std::string text;  // ThreadStart: the system's reason; Host: the platform's or the server's text
};

// Serves the bound `server` with `platform` until `stop` is set, as each cycle of start_host
// does: one session at a time when the platform's session limit is below 2, else the
// concurrent mode. Runs on the calling thread; every thread it starts (acceptor, discovery,
// handshake, session) is joined before it returns. A thread that cannot start, or a host
// error of a session, ends it with that error.
std::expected<void, ServeError> serve_until_stopped(HostServer& server, HostPlatform& platform,
                                                    const std::atomic<bool>& stop, const base::LineSink& log);

// Told the key of each device whose handshake a pairing-mode connection completed; called on
// that connection's thread.
using ServedDeviceCallback = std::function<void(const transport::PublicKey&)>;

// The pairing mode: the same accepting, discovery and connection handshake as serving, with no
// session after the handshake (the link is closed). Each connection runs on a "handshake" thread;
// the mode ends, with every thread joined, once `done` is stopped (EngineWaiter::stop, which
// wakes the waiting host thread). Its end cuts the handshakes in progress short, but for those
// spared by HandshakeRegistry::spare_current: whoever stops `done` on a device's pairing (from
// the pairing window's observer, on that device's handshake) spares it first, so that the run
// waits for the handshake to write the host's last message. A thread that cannot start is the
// error.
std::expected<void, ServeError> run_pairing_server(HostServer& server, EngineWaiter& done,
                                                   const ServedDeviceCallback& record_served,
                                                   const base::LineSink& log);

// The user's preferred language as a language tag: the first name the hook yields, normalised
// ("_" becomes "-"); nothing when the list is empty or the first name is not a tag.
std::optional<std::string> preferred_language_tag(const std::function<std::vector<std::string>()>& languages);

// A duration in seconds as lines print it: "3", "0.25".
std::string seconds_text(std::chrono::nanoseconds duration);

}  // namespace lumaro::host_core
