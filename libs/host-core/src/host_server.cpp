/*
 * Opens the host's listening sockets and serves clients in cycles until told to stop. start_host()
 * retries the listeners and the platform start; each cycle then runs an acceptor thread that
 * passes secured clients through a channel to the calling thread, which serves them itself or
 * starts a session thread for each. These threads share one ServingCycle by reference, so
 * end_cycle() must join them before it goes out of scope. run_pairing_server() uses the same
 * acceptor but closes each client after its handshake.
 */
#include "lumaro/host_core/host_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host_server_cycle.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/thread.h"
#include "lumaro/host_core/connection_setup.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::host_core {

namespace {

bool is_ipv4_any(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) return false;
  // The address is kept in network byte order, hence the htonl() on the constant.
  return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
}

socklen_t address_length(const sockaddr_storage& address) {
  // bind() gets the length of the actual family, not of sockaddr_storage. Any family but IPv6 is
  // measured as IPv4.
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::unexpected<ListenError> cannot_listen(const sockaddr_storage& address, int err) {
  ListenError e;
  e.kind = ListenError::Kind::CannotListen;
  e.address = address;
  e.error = transport::SystemError{err};
  return std::unexpected(e);
}

std::expected<Listener, ListenError> open_listener(const sockaddr_storage& address, ClientKind kind) {
  // UniqueFd closes the socket on each early return below. errno is passed as an argument before
  // that close can change it.
  base::UniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return cannot_listen(address, errno);
  // Lets a restarted host bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), address_length(address)) != 0 ||
      ::listen(socket.get(), LISTEN_BACKLOG) != 0) {
    return cannot_listen(address, errno);
  }
  // The accept loop visits the listeners in turn, so accept must return at once when nothing is
  // pending; a blocking one would hold up the other listener and the cable clients.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return cannot_listen(address, errno);
  Listener listener;
  socklen_t len = sizeof listener.local;
  // Reads back the bound address, because a configured port of 0 makes the system choose one and
  // the real port is what gets announced.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&listener.local), &len) != 0) {
    return cannot_listen(address, errno);
  }
  listener.socket = std::move(socket);
  listener.kind = kind;
  return listener;
}

}  // namespace

std::string ListenError::text() const {
  if (kind == Kind::NoTransport) return "every transport is disabled";
  return fmt::format("cannot listen on {}: {}", socket_address_text(address), error);
}

std::string ListenError::report_text() const {
  if (kind == Kind::NoTransport) return "every transport is disabled";
  return fmt::format("cannot listen on {} ({}); is another KIVO host running?", socket_address_text(address), error);
}

HostServer::~HostServer() {
  // The channel is shared with the USB watchers and may outlive the server. Once it is closed, its
  // send() returns false and queued connections are dropped.
  if (cable) cable->close();
}

ListenerAddresses HostServer::listener_addresses() const {
  ListenerAddresses a;
  if (network) a.network = network->local;
  if (stream) a.stream = stream->local;
  return a;
}

std::expected<std::unique_ptr<HostServer>, ListenError> open_listeners(
    const HostServerConfig& config, std::shared_ptr<transport::PairingWindow> pairing, const HostTimeouts& timeouts) {
  // Everything opened so far belongs to this object, so an early return below closes the earlier
  // sockets as well.
  auto server = std::make_unique<HostServer>();
  if (config.network_listen) {
    auto l = open_listener(*config.network_listen, ClientKind::Network);
    if (!l) return std::unexpected(l.error());
    server->network = std::move(*l);
  }
  // One way in is enough, be it network, stream or cable. Discovery alone does not count, since it
  // brings no client connection.
  if (!server->network && !config.stream_listen && !config.cable_clients) {
    return std::unexpected(ListenError{});
  }
  if (config.stream_listen) {
    auto l = open_listener(*config.stream_listen, ClientKind::Stream);
    if (!l) return std::unexpected(l.error());
    server->stream = std::move(*l);
  }
  if (config.discovery) {
    auto socket = transport::bind_discovery_socket(config.discovery->bind);
    if (!socket) return cannot_listen(config.discovery->bind, socket.error().code);
    server->discovery.emplace(std::move(*socket));
    server->discovery_config = config.discovery;
  }
  if (config.cable_clients) server->cable = std::make_shared<CableClientChannel>();
  server->timeouts = timeouts;
  server->pairing = std::move(pairing);
  return server;
}

std::optional<std::string> preferred_language_tag(const std::function<std::vector<std::string>()>& languages) {
  if (!languages) return std::nullopt;
  // Only the first name counts, with no fallback to later ones if it cannot be normalized. A
  // missing callback or an empty list gives no tag.
  const std::vector<std::string> names = languages();
  if (names.empty()) return std::nullopt;
  return transport::normalize_language_tag(names.front());
}

std::string seconds_text(std::chrono::nanoseconds duration) {
  // Parts of a millisecond are cut off, not rounded.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  // 1500 ms becomes "1.500" and then "1.5". The trimming stops before the point, because whole
  // seconds returned above and a nonzero digit must remain.
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

namespace {

using detail::CycleHooks;
using detail::HostItem;
using detail::ServingCycle;

// Reports to the engine, when there is one.
class EngineReports {
 public:
  // Keeps a reference, so the sink must outlive this object.
  explicit EngineReports(const EngineCommandSink& sink) : sink_(sink) {}
  void send(EngineCommand command) const {
    if (sink_) sink_(std::move(command));
  }
  void failed(ProblemKind problem, std::string text) const {
    send(engine_command::HostState{engine_command::Failed{problem, std::move(text)}});
  }

 private:
  const EngineCommandSink& sink_;
};

// Waits for a retry; true when the host stops instead.
bool wait_for_retry(EngineWaiter& waiter) {
  // Drops a wake that came before the failure, which would otherwise end the wait at once and
  // retry without any new reason.
  waiter.clear_wake();
  return waiter.wait_until_woken() == EngineWaiter::Wake::Stop;
}

// Starts the discovery responder when something can be announced. A failure to start the thread
// is the cycle's error.
std::expected<std::optional<std::jthread>, ServeError> start_discovery(ServingCycle& cycle) {
  HostServer& server = cycle.server;
  // An empty optional inside a success means there is no responder to run, which does not end the
  // cycle.
  if (!server.discovery || !server.discovery_config) return std::optional<std::jthread>();
  std::optional<sockaddr_storage> network;
  std::optional<sockaddr_storage> stream;
  if (server.network) network = server.network->local;
  if (server.stream) stream = server.stream->local;
  auto record = transport::host_record_for_listeners(*server.discovery_config, network, stream);
  if (!record) {
    cycle.log.line(transport::DISCOVERY_OFF_LINE);
    return std::optional<std::jthread>();
  }
  // The stop test refers to the cycle, so the returned thread must be joined while the cycle still
  // exists.
  auto started = transport::start_discovery_thread(*server.discovery, *record, server.discovery_config->language,
                                                   server.discovery_config->platform,
                                                   [&cycle] { return cycle.stop_accepting(); }, cycle.log);
  if (!started) return std::unexpected(ServeError{ServeError::Kind::ThreadStart, started.error().text()});
  return std::optional<std::jthread>(std::move(*started));
}

void store_host_error(ServingCycle& cycle, ServeError error) {
  {
    base::MutexLock lock(cycle.host_error_mutex);
    // The first error wins; later ones are often just its consequences.
    if (!cycle.host_error) cycle.host_error = std::move(error);
  }
  // Set after the error is stored, so a thread that sees the flag also finds the error.
  cycle.host_error_flag.store(true, std::memory_order_release);
}

void store_host_error(ServingCycle& cycle, std::string text) {
  store_host_error(cycle, ServeError{ServeError::Kind::Host, std::move(text)});
}

void store_thread_error(ServingCycle& cycle, const base::ThreadStartError& error) {
  store_host_error(cycle, ServeError{ServeError::Kind::ThreadStart, error.text()});
}

// What ends a cycle that was not stopped.
ServeError cycle_error(ServingCycle& cycle) {
  base::MutexLock lock(cycle.host_error_mutex);
  // The fallback covers a loop that left because the acceptor was done, with no error stored.
  return cycle.host_error ? *cycle.host_error : ServeError{ServeError::Kind::Host, "the accepting thread ended"};
}

// Starts the "acceptor" thread with `body`, then the discovery thread, which the caller keeps for
// the cycle; nothing (with the cycle's error stored) when either cannot start.
template <class Body>
std::optional<std::optional<std::jthread>> start_accepting(ServingCycle& cycle, std::optional<std::jthread>& acceptor,
                                                           Body body) {
  auto started = base::start_thread("acceptor", std::move(body));
  if (!started) {
    store_thread_error(cycle, started.error());
    return std::nullopt;
  }
  // Handed to the caller before discovery starts, so that end_cycle() can still join the acceptor
  // if discovery fails.
  acceptor = std::move(*started);
  auto discovery = start_discovery(cycle);
  if (!discovery) {
    store_host_error(cycle, discovery.error());
    return std::nullopt;
  }
  return std::move(*discovery);
}

void run_single(ServingCycle& cycle, std::optional<std::jthread>& acceptor) {
  // Set before the acceptor exists, because handshake threads read it without a lock.
  cycle.screening = true;
  const detail::SecuredSink admit = [&cycle](SecuredClient client) { detail::admit_single(cycle, std::move(client)); };
  auto discovery = start_accepting(cycle, acceptor, [&cycle, admit] {
    detail::accept_loop(cycle, admit, [&cycle] { return cycle.stop_accepting(); });
    // A stopping host cuts handshakes short, then keeps asking the host thread's session to stop
    // until that thread's loop has ended.
    if (cycle.host_stopping()) cycle.handshakes.interrupt_all();
    // One request would not do: the host thread overwrites session_stop before each session, so
    // the request is repeated until loop_ended is seen.
    while (!cycle.loop_ended.load(std::memory_order_acquire)) {
      cycle.session_stop.set();
      std::this_thread::sleep_for(HOST_POLL);
    }
    cycle.acceptor_done.store(true, std::memory_order_release);
  });
  // An acceptor that is already running is not left waiting: end_cycle() sets loop_ended and joins
  // it.
  if (!discovery) return;

  const std::atomic<bool>* host_stop = cycle.hooks.stop;
  while (!cycle.host_stopping()) {
    auto item = cycle.channel.recv_for(HOST_POLL);
    if (!item) {
      cycle.platform->release_kept_monitors();
      // Looked at only when nothing was received, so a client queued before the acceptor ended is
      // still served.
      if (cycle.acceptor_done.load(std::memory_order_acquire)) break;
      continue;
    }
    // Clears a stop request meant for the previous session, such as one from a reconnecting
    // device, but keeps it set if the host itself is stopping.
    cycle.session_stop.store(cycle.host_stopping());
    ServeContext cx = cycle.serve_context();
    cx.current = &cycle.server.current;
    cx.session_stop = cycle.session_stop;
    cx.host_stopping = host_stop;
    SessionOutcome outcome = serve_client(std::move(*item), cx);
    // The device is cleared before the flag is released. In the other order, a new client could
    // claim the flag and record its key, only to have this line erase it.
    cycle.server.current.clear();
    cycle.session_flag.store(false, std::memory_order_release);
    // A session error costs a pause and the loop goes on; a host error ends the cycle.
    if (outcome.kind == SessionOutcome::Kind::SessionError) {
      cycle.log.log("session: {}", outcome.text);
      cycle.hooks.pause(cycle.server.timeouts.session_pause);
    } else if (outcome.kind == SessionOutcome::Kind::HostError) {
      store_host_error(cycle, std::move(outcome.text));
      break;
    }
  }
  // `discovery` ends with the cycle: its stop test sees the end mark set by the caller.
  cycle.loop_ended.store(true, std::memory_order_release);
  // A client handed on but never served leaves no device recorded for the next cycle.
  cycle.server.current.clear();
}

void run_session_thread(ServingCycle& cycle, HostItem item) {
  auto state = std::make_shared<SessionState>();
  // admit_multi() has already counted this thread in session_threads before handing the client on.
  SessionSlot slot(cycle.session_threads, cycle.table, state);
  ServeContext cx = cycle.serve_context();
  cx.table = &cycle.table;
  cx.state = state;
  SessionOutcome outcome = serve_client(std::move(item), cx);
  // Released before the pause below, so a failed session does not hold its slot while it waits.
  slot.release();
  if (outcome.kind == SessionOutcome::Kind::SessionError) {
    cycle.log.log("session: {}", outcome.text);
    // Holds up only this thread, unlike in run_single(), where the pause delays the next client.
    cycle.hooks.pause(cycle.server.timeouts.session_pause);
  } else if (outcome.kind == SessionOutcome::Kind::HostError) {
    store_host_error(cycle, std::move(outcome.text));
  }
}

void run_multi(ServingCycle& cycle, std::optional<std::jthread>& acceptor) {
  const detail::SecuredSink admit = [&cycle](SecuredClient client) { detail::admit_multi(cycle, std::move(client)); };
  auto discovery = start_accepting(cycle, acceptor, [&cycle, admit] {
    detail::accept_loop(cycle, admit, [&cycle] { return cycle.stop_accepting(); });
    cycle.acceptor_done.store(true, std::memory_order_release);
  });
  if (!discovery) return;
  cycle.log.log("host: up to {} devices at the same time", cycle.limit);

  // Session threads report host errors from outside this loop, so the flag is tested on each
  // round.
  while (!cycle.host_stopping() && !cycle.host_error_flag.load(std::memory_order_acquire)) {
    auto item = cycle.channel.recv_for(HOST_POLL);
    if (!item) {
      cycle.platform->release_kept_monitors();
      if (cycle.acceptor_done.load(std::memory_order_acquire)) break;
      continue;
    }
    // The thread body is kept in a std::function, which must be copyable, so the item travels
    // behind a shared pointer.
    auto shared = std::make_shared<HostItem>(std::move(*item));
    if (auto failed = cycle.threads.spawn("session", [&cycle, shared] { run_session_thread(cycle, std::move(*shared)); })) {
      cycle.log.log("host: cannot start a session thread: {}", *failed);
      // The count was raised in admit_multi(), and with no thread to give it back it is returned
      // here.
      cycle.session_threads.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  // Must come before the return, where destroying `discovery` joins a thread that runs until its
  // stop test is true.
  cycle.loop_ended.store(true, std::memory_order_release);
  cycle.table.close();
}

// The pairing mode: each connection's handshake and nothing beyond it; the device it served is
// recorded before its link is closed. The host thread sleeps on `done` until it is stopped or
// the acceptor, which wakes it as it ends, is gone.
void run_pairing(ServingCycle& cycle, std::optional<std::jthread>& acceptor, EngineWaiter& done,
                 const ServedDeviceCallback& record) {
  // Runs on handshake threads, possibly several at once, so `record` must cope with concurrent
  // calls and outlive the cycle.
  const detail::SecuredSink served = [&record](SecuredClient client) {
    if (record) record(client.device_key);
    client.close();
  };
  auto discovery = start_accepting(cycle, acceptor, [&cycle, &done, served] {
    detail::accept_loop(cycle, served, [&cycle] { return cycle.stop_accepting(); });
    cycle.acceptor_done.store(true, std::memory_order_release);
    // Wakes the host thread after the flag is stored; the other way round, it could see the old
    // value and go back to sleep.
    done.wake();
  });
  if (!discovery) return;
  // The flag is tested again after each wake, as a wake alone does not prove that the acceptor has
  // ended.
  while (!cycle.acceptor_done.load(std::memory_order_acquire)) {
    if (done.wait_until_woken() == EngineWaiter::Wake::Stop) break;
  }
  cycle.loop_ended.store(true, std::memory_order_release);
}

// Ends a cycle's threads: every one of them is gone when this returns.
void end_cycle(ServingCycle& cycle, std::optional<std::jthread>& acceptor) {
  // Repeated for the paths that returned early. The acceptor of run_single() waits for this mark,
  // so joining it first would hang.
  cycle.loop_ended.store(true, std::memory_order_release);
  cycle.table.close();
  // Drops clients still queued and makes later sends fail, so a handshake that finishes now closes
  // its client.
  cycle.channel.close();
  cycle.handshakes.interrupt_all();
  // The acceptor goes first because it spawns handshake threads: join_all() takes the worker list
  // once and would miss one added later.
  if (acceptor) acceptor->join();
  cycle.threads.join_all();
}

// Sleeps in slices of one poll interval until `duration` passed or `stop` is set.
void pause_unless_set(const std::atomic<bool>& stop, std::chrono::nanoseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!stop.load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    // The last slice is cut to the time left, so the pause does not run a whole interval over.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(HOST_POLL, deadline - now));
  }
}

}  // namespace

namespace detail {

std::optional<ServeError> serve_cycle(HostServer& server, HostPlatform& platform, const CycleHooks& hooks) {
  ServingCycle cycle(server, &platform, hooks);
  cycle.limit = session_limit(platform);
  std::optional<std::jthread> acceptor;
  // A limit of 0 or 1 selects the single mode, in which a device that reconnects replaces its own
  // earlier session.
  if (cycle.limit < 2) {
    run_single(cycle, acceptor);
  } else {
    run_multi(cycle, acceptor);
  }
  // Every thread of the cycle ends before the platform may be dropped.
  end_cycle(cycle, acceptor);
  // A stop takes precedence: an error stored while the host was stopping is not reported.
  if (cycle.host_stopping()) return std::nullopt;
  return cycle_error(cycle);
}

}  // namespace detail

std::expected<void, ServeError> serve_until_stopped(HostServer& server, HostPlatform& platform,
                                                    const std::atomic<bool>& stop, const base::LineSink& log) {
  CycleHooks hooks;
  hooks.stop = &stop;
  hooks.pause = [&stop](std::chrono::nanoseconds duration) { pause_unless_set(stop, duration); };
  hooks.log = log;
  // Success therefore means that `stop` was set; any other end of the cycle comes back as an
  // error.
  if (auto error = detail::serve_cycle(server, platform, hooks)) return std::unexpected(std::move(*error));
  return {};
}

std::expected<void, ServeError> run_pairing_server(HostServer& server, EngineWaiter& done,
                                                   const ServedDeviceCallback& record_served,
                                                   const base::LineSink& log) {
  CycleHooks hooks;
  // The waiter serves both as stop flag and as the thing slept on, so stopping it also cuts a
  // pause short.
  hooks.stop = &done.stop_flag();
  hooks.pause = [&done](std::chrono::nanoseconds duration) { done.sleep_unless_stopped(duration); };
  hooks.log = log;
  // The platform may be null here because pairing never calls serve_context(), which dereferences
  // it.
  ServingCycle cycle(server, nullptr, hooks);
  std::optional<std::jthread> acceptor;
  run_pairing(cycle, acceptor, done, record_served);
  end_cycle(cycle, acceptor);
  if (cycle.host_stopping()) return {};
  return std::unexpected(cycle_error(cycle));
}

// Blocks until the waiter is stopped. The listeners stay open from one serving cycle to the next;
// only the platform is started anew after an error.
void start_host(const HostServerConfig& config, const HostEnvironment& env) {
  const base::Logger log(env.log);
  const EngineReports engine(env.engine);
  EngineWaiter& waiter = env.waiter;
  CycleHooks hooks;
  hooks.stop = &waiter.stop_flag();
  hooks.pause = [&waiter](std::chrono::nanoseconds duration) { waiter.sleep_unless_stopped(duration); };
  hooks.events = env.events;
  hooks.observer = env.observer;
  hooks.log = env.log;

  // Listeners, retried until they open.
  std::unique_ptr<HostServer> server;
  while (true) {
    if (waiter.is_stopped()) return;
    auto opened = open_listeners(config, env.pairing, config.timeouts);
    if (opened) {
      server = std::move(*opened);
      break;
    }
    // Socket failures go out as portInUse, and a configuration without any transport as
    // setupFailed.
    engine.failed(opened.error().kind == ListenError::Kind::CannotListen ? ProblemKind::portInUse
                                                                         : ProblemKind::setupFailed,
                  opened.error().report_text());
    if (wait_for_retry(waiter)) return;
  }
  server->orientation = env.orientation;
  server->device_settings = env.device_settings;

  // A port of 0 means there is none to report. That includes a stream listener bound to a specific
  // address or to IPv6 instead of the IPv4 wildcard.
  engine.send(engine_command::HostListening{
      static_cast<std::uint16_t>(server->network ? 1 : 0),
      server->network ? transport::socket_address_port(server->network->local) : std::uint16_t{0},
      server->stream && is_ipv4_any(server->stream->local) ? transport::socket_address_port(server->stream->local)
                                                           : std::uint16_t{0}});

  std::unique_ptr<ServiceHandle> advertisement;
  std::unique_ptr<ServiceHandle> usb_watcher;
  std::unique_ptr<ServiceHandle> usbmux_watcher;
  if (env.services) {
    if (config.advertise) advertisement = env.services->advertise_host(*server);
    // The watchers get the shared channel itself, and the accept loop polls it next to the
    // sockets.
    if (server->cable) {
      usb_watcher = env.services->start_usb_watcher(server->cable);
      if (config.usbmux_watcher) usbmux_watcher = env.services->start_usbmux_watcher(server->cable);
    }
  }

  // Platform starts and serving cycles, until the host stops.
  while (!waiter.is_stopped()) {
    auto started = env.platform.serve_entry(false);
    bool mirror_fallback = false;
    std::optional<std::string> reason;
    // Only a missing virtual display leads to mirroring; other failures go straight to the report
    // and the retry.
    if (!started && started.error().no_virtual_display) {
      log.log("host: no virtual display ({}); mirroring the main display", started.error().text);
      // Copied now, because the second attempt overwrites `started` along with its error.
      reason = started.error().text;
      started = env.platform.serve_entry(true);
      // Stays false if mirroring fails too, and the report below then carries the second attempt's
      // error.
      mirror_fallback = started.has_value();
    }
    if (started && !started->platform) {
      // A start that gave no platform still started Media Foundation and entered COM.
      env.platform.shutdown_media_foundation();
      env.platform.leave_com_apartment();
    }
    if (!started || !started->platform) {
      // Two cases share this path: a start that failed with its own text, and one that succeeded
      // without a platform.
      engine.failed(ProblemKind::setupFailed, started ? std::string("the platform did not start") : started.error().text);
      if (wait_for_retry(waiter)) break;
      continue;
    }
    if (env.orientation) env.orientation->set_mirroring(mirror_fallback);
    std::unique_ptr<HostPlatform> platform = std::move(started->platform);
    engine.send(engine_command::SessionLimit{session_limit(*platform)});
    engine.send(engine_command::OfferedCodecs{started->offered_codecs});
    engine.send(engine_command::HostState{engine_command::Ready{mirror_fallback, mirror_fallback ? reason : std::nullopt}});

    std::optional<ServeError> error = detail::serve_cycle(*server, *platform, hooks);
    // Destroyed first, so that its destructor still runs with Media Foundation and the COM
    // apartment in place.
    platform.reset();
    env.platform.shutdown_media_foundation();
    env.platform.leave_com_apartment();
    // No error means the host was stopped, so the loop ends without a report.
    if (!error) break;
    engine.failed(ProblemKind::setupFailed, error->kind == ServeError::Kind::ThreadStart
                                                ? fmt::format("cannot start the accepting thread: {}", error->text)
                                                : std::move(error->text));
    // While this waits, the listeners stay open and new connections queue in the system's backlog
    // until the next cycle accepts them.
    if (wait_for_retry(waiter)) break;
  }

  // Shutdown: the watchers, the advertisement, then the listeners.
  usbmux_watcher.reset();
  usb_watcher.reset();
  advertisement.reset();
  server.reset();
}

}  // namespace lumaro::host_core
