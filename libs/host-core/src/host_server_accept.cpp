// The accept loop, connection screening and refusals of the host server.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host_server_cycle.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/thread.h"
#include "lumaro/host_core/connection_setup.h"
#include "lumaro/host_core/hello_exchange.h"
#include "lumaro/transport/control_channel.h"
#include "lumaro/transport/mux_link.h"

namespace lumaro::host_core {

namespace {
constexpr std::chrono::milliseconds REFUSAL_SLICE{50};
constexpr std::chrono::milliseconds CLAIM_POLL{10};

// Waits up to `timeout` for one control message, in slices that look at `stop`; whatever comes
// (a message or a failure) ends the wait.
void wait_for_one_message(transport::ControlTransport& control, std::chrono::nanoseconds timeout,
                          const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (stop && stop())) return;
    auto got = control.recv(std::min<std::chrono::nanoseconds>(REFUSAL_SLICE, deadline - now));
    if (!got || got->has_value()) return;
  }
}
}  // namespace

bool CableClientChannel::send(ClientConnection connection) {
  base::MutexLock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(connection));
  return true;
}

std::optional<ClientConnection> CableClientChannel::try_recv() {
  base::MutexLock lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  ClientConnection c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

void CableClientChannel::close() {
  std::deque<ClientConnection> dropped;
  {
    base::MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

std::optional<TurnAwayGuard> TurnAwayGuard::try_acquire(std::atomic<std::size_t>& counter, std::size_t limit) {
  if (counter.fetch_add(1, std::memory_order_acq_rel) >= limit) {
    counter.fetch_sub(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  return TurnAwayGuard(counter);
}

TurnAwayGuard::~TurnAwayGuard() {
  if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
}

void refuse_secured_client(SecuredClient client, std::chrono::nanoseconds timeout, const std::function<bool()>& stop) {
  wait_for_one_message(*client.control, timeout, stop);
  send_reject(*client.control, protocol::RejectReason::Busy);
  client.close();
}

namespace detail {

bool HostChannel::send(HostItem& item) {
  {
    base::MutexLock lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

std::optional<HostItem> HostChannel::recv_for(std::chrono::nanoseconds timeout) {
  base::MutexLock lock(mutex_);
  lock.wait_for(ready_, timeout, [&]() REQUIRES(mutex_) { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  HostItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void HostChannel::close() {
  std::deque<HostItem> dropped;
  {
    base::MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
}

std::optional<std::string> ThreadGroup::spawn(std::string name, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = base::start_thread(std::move(name), [done, body = std::move(body)] {
    body();
    done->store(true, std::memory_order_release);
  });
  if (!started) return started.error().text();
  base::MutexLock lock(mutex_);
  reap_locked();
  workers_.push_back(Worker{std::move(*started), std::move(done)});
  return std::nullopt;
}

void ThreadGroup::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadGroup::join_all() {
  std::list<Worker> workers;
  {
    base::MutexLock lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.join();
}

ServeContext ServingCycle::serve_context() {
  ServeContext cx{*platform, log};
  cx.hello_timeout = server.timeouts.handshake;
  cx.orientation = server.orientation.get();
  cx.device_settings = server.device_settings.get();
  cx.events = hooks.events;
  cx.observer = hooks.observer;
  return cx;
}

namespace {

// One pending connection of `listener`, or nothing.
std::optional<ClientConnection> accept_one(ServingCycle& cycle, const Listener& listener) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(listener.socket.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      cycle.log.log("host: accept failed on {}: {}", socket_address_text(listener.local), transport::SystemError{err});
    }
    return std::nullopt;
  }
  base::UniqueFd socket(fd);
  const std::string peer_text = socket_address_text(peer);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    cycle.log.log("host: cannot configure the connection from {}: {}", peer_text, transport::SystemError{errno});
    return std::nullopt;
  }
  return ClientConnection{peer_text, peer, std::move(socket), listener.kind};
}

// Waits up to one poll interval for a listener to have a connection.
void wait_for_listeners(const ServingCycle& cycle) {
  pollfd fds[2];
  nfds_t n = 0;
  for (const auto* l : {&cycle.server.network, &cycle.server.stream}) {
    if (*l) fds[n++] = pollfd{(*l)->socket.get(), POLLIN, 0};
  }
  // The cable channel cannot be polled: with cable clients on, the wait is one interval at most.
  if (n == 0) {
    std::this_thread::sleep_for(HOST_POLL);
    return;
  }
  (void)::poll(fds, n, static_cast<int>(HOST_POLL.count()));
}

}  // namespace

void accept_loop(ServingCycle& cycle, const SecuredSink& secured, const std::function<bool()>& stop) {
  HostServer& server = cycle.server;
  while (true) {
    if (stop()) {
      cycle.refusals.flush(RefusalLines::Clock::now(), true);
      return;
    }
    cycle.refusals.flush();
    bool any = false;
    for (const auto* l : {&server.network, &server.stream}) {
      if (!*l) continue;
      auto connection = accept_one(cycle, **l);
      if (!connection) continue;
      any = true;
      offer_connection(cycle, std::move(*connection), secured);
    }
    if (server.cable) {
      if (auto connection = server.cable->try_recv()) {
        any = true;
        offer_connection(cycle, std::move(*connection), secured);
      }
    }
    if (!any) wait_for_listeners(cycle);
  }
}

namespace {

// "host: {} closed ({}): ..." for a connection that gets no place in its listener's pool.
std::string pool_refusal_line(const std::string& peer, ClientKind kind, HandshakePool::Refusal why) {
  if (why == HandshakePool::Refusal::SourceFull) {
    return fmt::format("host: {} closed ({}): {} connections from its address are already in their secure handshake",
                       peer, client_kind_text(kind), HANDSHAKES_PER_SOURCE);
  }
  return fmt::format("host: {} closed ({}): {} connections are already in their secure handshake", peer,
                     client_kind_text(kind), HANDSHAKE_LIMIT);
}

// What a "handshake" thread holds: the connection, its place in the pool and its registration,
// both given back once the handshake is over.
struct Handshake {
  ClientConnection connection;
  std::string source;
  std::optional<HandshakePool::Place> place;
  std::optional<HandshakeRegistry::Registration> registration;
};

// The body of a "handshake" thread. A connection that arrives while the single session runs is
// logged as screened; its failures are the host's lines, the others the session's. A connection
// that the pool cut short for another address is a refusal.
void secure_and_hand_on(ServingCycle& cycle, Handshake& handshake, const SecuredSink& secured) {
  const std::string peer = handshake.connection.peer;
  const ClientKind kind = handshake.connection.kind;
  const bool screened = cycle.screening && cycle.session_flag.load(std::memory_order_acquire);
  if (screened) {
    cycle.log.log("host: {} connected ({}) while a session runs: checking which device it is", peer,
                  client_kind_text(kind));
  } else {
    cycle.log.log("session: {} connected ({})", peer, client_kind_text(kind));
  }
  handshake.registration->run_on_this_thread();
  auto client = secure_raw_connection(cycle.server, std::move(handshake.connection));
  handshake.registration.reset();
  const bool evicted = handshake.place->evicted();
  // The handshake's place is given back before a refusal waits for the client's Hello.
  handshake.place.reset();
  if (!client) {
    if (evicted) {
      cycle.refusals.refuse(handshake.source, pool_refusal_line(peer, kind, HandshakePool::Refusal::PoolFull));
    } else {
      cycle.log.log("{}: {}", screened ? "host" : "session", client.error());
    }
    return;
  }
  secured(std::move(*client));
}

// Sends the client to the host thread; false (with the client closed) when that thread is gone.
bool hand_to_host(ServingCycle& cycle, SecuredClient client) {
  HostItem item(std::move(client));
  return cycle.channel.send(item);
}

bool claim_session_flag(ServingCycle& cycle) { return !cycle.session_flag.exchange(true, std::memory_order_acq_rel); }

// Claims the free session flag for `client` and hands it on (closed instead when the host thread
// is gone); false, with `client` untouched, when the flag is taken.
bool take_free_session(ServingCycle& cycle, SecuredClient& client) {
  if (!claim_session_flag(cycle)) return false;
  // Recorded at once, so that a connection screened meanwhile knows which device this is.
  cycle.server.current.set(client.key_bytes());
  if (hand_to_host(cycle, std::move(client))) return true;
  cycle.server.current.clear();
  cycle.session_flag.store(false, std::memory_order_release);
  return true;  // the host thread is gone: the client was closed
}

}  // namespace

void offer_connection(ServingCycle& cycle, ClientConnection connection, const SecuredSink& secured) {
  auto handshake = std::make_shared<Handshake>();
  handshake->source = handshake_source(connection);
  handshake->registration.emplace(cycle.handshakes.add(connection));
  auto place = cycle.pool_for(connection.kind)
                   .admit(handshake->source, [&cycle, id = handshake->registration->id()] { cycle.handshakes.interrupt(id); });
  if (!place) {
    cycle.refusals.refuse(handshake->source, pool_refusal_line(connection.peer, connection.kind, place.error()));
    return;
  }
  handshake->place.emplace(std::move(*place));
  handshake->connection = std::move(connection);
  if (auto failed = cycle.threads.spawn("handshake", [&cycle, handshake, secured] {
        secure_and_hand_on(cycle, *handshake, secured);
      })) {
    cycle.log.log("host: cannot start a thread for a connection: {}", *failed);
  }
}

void admit_single(ServingCycle& cycle, SecuredClient client) {
  if (take_free_session(cycle, client)) return;
  HostServer& server = cycle.server;
  const std::string peer = client.peer;
  const std::string_view kind_text = client_kind_text(client.kind);
  // The place is given back on every way out of this function.
  auto guard = TurnAwayGuard::try_acquire(server.turn_away);
  if (!guard) {
    cycle.log.log("host: {} closed ({}): a session is running and {} clients are already being turned away", peer,
                  kind_text, TURN_AWAY_LIMIT);
    return;
  }
  const auto stop = [&cycle] { return cycle.host_stopping(); };
  // The flag is taken by a session of some device; while it is being given back, no device is
  // recorded for a moment.
  bool replacing = false;
  const auto deadline = std::chrono::steady_clock::now() + server.timeouts.replacement;
  while (!cycle.host_stopping()) {
    if (take_free_session(cycle, client)) return;
    const std::optional<DeviceKey> running = server.current.get();
    if (running && *running != client.key_bytes()) {
      cycle.log.log("host: {} ({}) turned away ({}): a session with another device is running", client.log_name(),
                    peer, kind_text);
      refuse_secured_client(std::move(client), server.timeouts.refusal, stop);
      return;
    }
    if (running && !replacing) {
      cycle.log.log(
          "host: {} connected again ({}) while its earlier session runs: that session ends and this one takes "
          "its place",
          client.log_name(), peer);
      cycle.session_stop.set();
      replacing = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(CLAIM_POLL);
  }
  if (replacing) {
    cycle.log.log("host: {}'s earlier session did not end within {} s; the new connection is turned away",
                  client.log_name(), seconds_text(server.timeouts.replacement));
  } else {
    cycle.log.log("host: {} ({}) turned away ({}): the ending session did not give its place back within {} s",
                  client.log_name(), peer, kind_text, seconds_text(server.timeouts.replacement));
  }
  refuse_secured_client(std::move(client), server.timeouts.refusal, stop);
}

void admit_multi(ServingCycle& cycle, SecuredClient client) {
  const std::size_t allowed = cycle.limit + 1;
  std::size_t n = cycle.session_threads.load(std::memory_order_acquire);
  while (n < allowed) {
    if (cycle.session_threads.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      if (!hand_to_host(cycle, std::move(client))) cycle.session_threads.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
  }
  const std::string_view kind_text = client_kind_text(client.kind);
  auto guard = TurnAwayGuard::try_acquire(cycle.server.turn_away);
  if (!guard) {
    cycle.log.log("host: {} closed ({}): a session is running and {} clients are already being turned away",
                  client.peer, kind_text, TURN_AWAY_LIMIT);
    return;
  }
  cycle.log.log("host: {} turned away ({}): a session is running", client.peer, kind_text);
  refuse_secured_client(std::move(client), cycle.server.timeouts.refusal, [&cycle] { return cycle.host_stopping(); });
}

std::expected<SecuredClient, std::string> secure_raw_connection(const HostServer& server, ClientConnection connection) {
  const std::string peer = connection.peer;
  auto link = set_up_connection(server.listener_addresses(), std::move(connection));
  if (!link) return std::unexpected(std::move(link.error()));
  auto client = secure_connection(*server.pairing, std::move(*link), peer, server.timeouts.handshake);
  if (!client) return std::unexpected(fmt::format("{} not let in: {}", peer, client.error()));
  return std::move(*client);
}

}  // namespace detail

}  // namespace lumaro::host_core
