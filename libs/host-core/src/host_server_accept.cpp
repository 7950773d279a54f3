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
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(connection));
  return true;
}

std::optional<ClientConnection> CableClientChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  ClientConnection c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

void CableClientChannel::close() {
  std::deque<ClientConnection> dropped;
  {
    std::lock_guard lock(mutex_);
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

void refuse_connection(ClientConnection connection, std::chrono::nanoseconds timeout,
                       const std::function<bool()>& stop) {
  std::unique_ptr<transport::ControlTransport> control;
  std::optional<transport::MuxLink> mux;
  if (auto* cable = std::get_if<CableStream>(&connection.transport)) {
    auto started = transport::MuxLink::start(std::move(cable->stream), CLIENT_MUX_DATAGRAM_LIMIT,
                                             CLIENT_MUX_CONTROL_LIMIT);
    if (!started) return;
    mux.emplace(std::move(*started));
  } else {
    base::UniqueFd& socket = std::get<base::UniqueFd>(connection.transport);
    if (connection.kind == ClientKind::Network) {
      auto channel = transport::ControlChannel::create(socket.release());
      if (!channel) return;
      control = std::move(*channel);
    } else {
      auto started = transport::MuxLink::start_on_stream(socket.release(), CLIENT_MUX_DATAGRAM_LIMIT,
                                                         CLIENT_MUX_CONTROL_LIMIT);
      if (!started) return;
      mux.emplace(std::move(*started));
    }
  }
  if (mux) control = mux->control_transport();
  wait_for_one_message(*control, timeout, stop);
  send_reject(*control, protocol::RejectReason::Busy);
  control.reset();
  if (mux) mux->close();
}

void refuse_secured_client(SecuredClient client, std::chrono::nanoseconds timeout, const std::function<bool()>& stop) {
  wait_for_one_message(*client.control, timeout, stop);
  send_reject(*client.control, protocol::RejectReason::Busy);
  client.close();
}

namespace detail {

bool HostChannel::send(HostItem& item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

std::optional<HostItem> HostChannel::recv_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  HostItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void HostChannel::close() {
  std::deque<HostItem> dropped;
  {
    std::lock_guard lock(mutex_);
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
  std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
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
  cx.handshakes = &handshakes;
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

void accept_loop(ServingCycle& cycle, const Admission& admission, bool screen_busy,
                 const std::function<bool()>& stop) {
  HostServer& server = cycle.server;
  while (true) {
    if (stop()) return;
    bool any = false;
    for (const auto* l : {&server.network, &server.stream}) {
      if (!*l) continue;
      auto connection = accept_one(cycle, **l);
      if (!connection) continue;
      any = true;
      if (!offer_connection(cycle, std::move(*connection), admission, screen_busy)) return;
    }
    if (server.cable) {
      if (auto connection = server.cable->try_recv()) {
        any = true;
        if (!offer_connection(cycle, std::move(*connection), admission, screen_busy)) return;
      }
    }
    if (!any) wait_for_listeners(cycle);
  }
}

bool offer_connection(ServingCycle& cycle, ClientConnection connection, const Admission& admission,
                      bool screen_busy) {
  if (admission.claim()) {
    HostItem item(std::move(connection));
    if (cycle.channel.send(item)) return true;
    admission.give_back();
    return false;
  }
  if (screen_busy) {
    auto shared = std::make_shared<ClientConnection>(std::move(connection));
    if (auto failed = cycle.threads.spawn("contend", [&cycle, shared] { screen_connection(cycle, std::move(*shared)); })) {
      cycle.log.log("host: cannot start a thread for a connection: {}", *failed);
    }
    return true;
  }
  const std::string_view kind = client_kind_text(connection.kind);
  auto guard = TurnAwayGuard::try_acquire(cycle.server.turn_away);
  if (!guard) {
    cycle.log.log("host: {} closed ({}): a session is running and {} clients are already being turned away",
                  connection.peer, kind, TURN_AWAY_LIMIT);
    return true;
  }
  cycle.log.log("host: {} turned away ({}): a session is running", connection.peer, kind);
  auto held = std::make_shared<std::optional<TurnAwayGuard>>(std::move(guard));
  auto shared = std::make_shared<ClientConnection>(std::move(connection));
  (void)cycle.threads.spawn("busy", [&cycle, held, shared] {
    refuse_connection(std::move(*shared), cycle.server.timeouts.refusal, [&cycle] { return cycle.host_stopping(); });
    held->reset();
  });
  return true;
}

void screen_connection(ServingCycle& cycle, ClientConnection connection) {
  HostServer& server = cycle.server;
  const std::string peer = connection.peer;
  const std::string_view kind = client_kind_text(connection.kind);
  // The place is given back on every way out of this function.
  auto guard = TurnAwayGuard::try_acquire(server.turn_away);
  if (!guard) {
    cycle.log.log("host: {} closed ({}): a session is running and {} clients are already being turned away", peer,
                  kind, TURN_AWAY_LIMIT);
    return;
  }
  cycle.log.log("host: {} connected ({}) while a session runs: checking which device it is", peer, kind);

  auto client = secure_raw_connection(server, std::move(connection), &cycle.handshakes);
  if (!client) {
    cycle.log.log("host: {}", client.error());
    return;
  }
  const auto stop = [&cycle] { return cycle.host_stopping(); };

  // The session may have ended while this connection was secured: then it is served next.
  if (!server.current.get() && !cycle.session_flag.exchange(true, std::memory_order_acq_rel)) {
    HostItem item(std::move(*client));
    if (cycle.channel.send(item)) return;
    cycle.session_flag.store(false, std::memory_order_release);
    client = std::move(std::get<SecuredClient>(item));
  }
  if (!server.current.is(client->key_bytes())) {
    cycle.log.log("host: {} ({}) turned away ({}): a session with another device is running", client->device_name,
                  peer, kind);
    refuse_secured_client(std::move(*client), server.timeouts.refusal, stop);
    return;
  }

  cycle.log.log("host: {} connected again ({}) while its earlier session runs: that session ends and this one takes "
                "its place",
                client->device_name, peer);
  cycle.session_stop.set();
  const auto deadline = std::chrono::steady_clock::now() + server.timeouts.replacement;
  while (!cycle.host_stopping()) {
    if (!cycle.session_flag.exchange(true, std::memory_order_acq_rel)) {
      HostItem item(std::move(*client));
      if (cycle.channel.send(item)) return;
      cycle.session_flag.store(false, std::memory_order_release);
      client = std::move(std::get<SecuredClient>(item));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(CLAIM_POLL);
  }
  cycle.log.log("host: {}'s earlier session did not end within {} s; the new connection is turned away",
                client->device_name, seconds_text(server.timeouts.replacement));
  refuse_secured_client(std::move(*client), server.timeouts.refusal, stop);
}

std::expected<SecuredClient, std::string> secure_raw_connection(const HostServer& server, ClientConnection connection,
                                                                HandshakeRegistry* handshakes) {
  const std::string peer = connection.peer;
  std::optional<HandshakeRegistry::Registration> watched;
  if (handshakes) watched.emplace(handshakes->add(connection));
  auto link = set_up_connection(server.listener_addresses(), std::move(connection));
  if (!link) return std::unexpected(std::move(link.error()));
  auto client = secure_connection(*server.pairing, std::move(*link), peer, server.timeouts.handshake);
  if (!client) return std::unexpected(fmt::format("{} not let in: {}", peer, client.error()));
  return std::move(*client);
}

}  // namespace detail

}  // namespace lumaro::host_core
