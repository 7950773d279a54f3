/*
 * Brings an accepted connection to an authenticated client in two stages. set_up_connection builds
 * a ClientLink with a control transport, a datagram transport and a closer; secure_connection then
 * authenticates the control side and puts a sealer around the datagrams. Meanwhile
 * HandshakeRegistry holds its own means of cutting off each registered connection, so another
 * thread can interrupt a handshake. A thread-local record, set by run_on_this_thread, lets
 * spare_current find its entry without an argument.
 */
#include "lumaro/host_core/connection_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "lumaro/base/mutex.h"
#include "lumaro/transport/control_channel.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/mux_link.h"
#include "lumaro/transport/secure_handshake.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::host_core {

namespace {

std::expected<ClientLink, std::string> mux_link(std::expected<transport::MuxLink, transport::TransportError> started,
                                                const std::string& peer) {
  if (!started) return std::unexpected(fmt::format("{}: {}", peer, started.error()));
  ClientLink link;
  // Both transports are taken before the link itself moves into the closer.
  link.control = started->control_transport();
  link.datagrams = started->datagram_transport();
  link.closer = LinkCloser::for_mux(std::move(*started));
  return link;
}

std::expected<ClientLink, std::string> network_link(const sockaddr_storage& listener, ClientConnection& connection) {
  const std::string& peer = connection.peer;
  base::UniqueFd socket = std::move(std::get<base::UniqueFd>(connection.transport));
  // A handle of our own, so that the closer can end the connection whoever holds the channel.
  base::UniqueFd closer_handle(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!closer_handle.valid()) {
    return std::unexpected(fmt::format("{}: {}: {}", peer, "control", transport::TransportError::io_errno(errno)));
  }
  // release gives up ownership of the descriptor, so the closer's duplicate has to exist by now.
  auto control = transport::ControlChannel::create(socket.release());
  if (!control) return std::unexpected(fmt::format("{}: {}: {}", peer, "control", control.error()));

  std::optional<transport::IpAddress> client_ip;
  if (connection.peer_address) client_ip = transport::IpAddress::from_sockaddr(*connection.peer_address);
  // The address recorded with the connection comes first; the control channel's own peer address
  // serves when that is absent or cannot be converted.
  if (!client_ip) client_ip = transport::IpAddress::from_sockaddr((*control)->peer_address());
  const auto listener_ip = transport::IpAddress::from_sockaddr(listener);
  if (!client_ip || !listener_ip) {
    return std::unexpected(fmt::format("{}: {}: {}", peer, "cannot bind the video socket",
                                       transport::TransportError::io_errno(EAFNOSUPPORT)));
  }
  // Port 0 lets the system pick a free port, which is read back below and reported as video_port.
  auto udp = transport::UdpEndpoint::create(transport::make_socket_address(*listener_ip, 0), client_ip->unmapped());
  if (!udp) return std::unexpected(fmt::format("{}: {}: {}", peer, "cannot bind the video socket", udp.error()));
  auto port = (*udp)->local_port();
  if (!port) return std::unexpected(fmt::format("{}: {}: {}", peer, "video socket", port.error()));

  ClientLink link;
  link.control = std::move(*control);
  link.datagrams = std::move(*udp);
  link.closer = LinkCloser::for_socket(std::move(closer_handle));
  link.video_port = *port;
  return link;
}

// The registered handshake that runs on this thread, if any.
struct CurrentHandshake {
  HandshakeRegistry* registry = nullptr;
  std::uint64_t id = 0;
};
thread_local CurrentHandshake current_handshake;

}  // namespace

HandshakeRegistry::Registration::~Registration() {
  if (!registry_) return;
  // Clears the record only if it still names this registration, since the thread may have moved on
  // to another handshake or the destructor may run on a different thread.
  if (current_handshake.registry == registry_ && current_handshake.id == id_) current_handshake = {};
  base::MutexLock lock(registry_->mutex_);
  registry_->live_.erase(id_);
}

void HandshakeRegistry::Registration::run_on_this_thread() const { current_handshake = {registry_, id_}; }

// Shuts the connection down without giving up the handle, which stays with the entry until its
// registration ends.
void HandshakeRegistry::Interrupter::interrupt() const {
  if (socket.valid()) transport::shutdown_socket(socket.get());
  if (closer) closer->shutdown();
}

HandshakeRegistry::Registration HandshakeRegistry::add(const ClientConnection& connection) {
  Interrupter interrupter;
  if (const auto* socket = std::get_if<base::UniqueFd>(&connection.transport)) {
    // A duplicate stays tied to this connection even after the handshake closes its own descriptor
    // and the number is reused.
    interrupter.socket = base::UniqueFd(::fcntl(socket->get(), F_DUPFD_CLOEXEC, 0));
  } else if (const auto* cable = std::get_if<CableStream>(&connection.transport)) {
    interrupter.closer = cable->stream.closer;
  }
  base::MutexLock lock(mutex_);
  // Checked under the lock that interrupt_all takes, so a connection added during a stop is either
  // found in the list or interrupted here.
  if (interrupted_) interrupter.interrupt();
  const std::uint64_t id = next_id_++;
  live_.emplace(id, std::move(interrupter));
  return Registration(this, id);
}

// Acts on a spared entry too, as only interrupt_all honours that mark. An id whose registration
// has ended is ignored.
void HandshakeRegistry::interrupt(std::uint64_t id) {
  base::MutexLock lock(mutex_);
  if (auto it = live_.find(id); it != live_.end()) it->second.interrupt();
}

void HandshakeRegistry::interrupt_all() {
  base::MutexLock lock(mutex_);
  interrupted_ = true;
  for (const auto& [id, interrupter] : live_) {
    if (!interrupter.spared) interrupter.interrupt();
  }
}

// Exempts the handshake on the calling thread from later interrupt_all calls; it does not undo an
// earlier interruption. On a thread with no registered handshake it does nothing.
void HandshakeRegistry::spare_current() {
  const CurrentHandshake current = current_handshake;
  if (!current.registry) return;
  base::MutexLock lock(current.registry->mutex_);
  if (auto it = current.registry->live_.find(current.id); it != current.registry->live_.end()) it->second.spared = true;
}

std::expected<ClientLink, std::string> set_up_connection(const ListenerAddresses& listeners,
                                                         ClientConnection connection) {
  const std::string peer = connection.peer;
  std::expected<ClientLink, std::string> link = std::unexpected(std::string());
  switch (connection.kind) {
    case ClientKind::Usb: {
      auto* cable = std::get_if<CableStream>(&connection.transport);
      if (!cable) return std::unexpected(fmt::format("{}: not a cable stream", peer));
      // A cable without its flag makes the link code-free, which secure_connection later passes to
      // accept_secure_client.
      const bool code_free = !cable->flag;
      link = mux_link(transport::MuxLink::start(std::move(cable->stream), CLIENT_MUX_DATAGRAM_LIMIT,
                                                CLIENT_MUX_CONTROL_LIMIT),
                      peer);
      if (!link) return link;
      link->video_port = 1;
      link->code_free = code_free;
      break;
    }
    case ClientKind::Stream: {
      auto* socket = std::get_if<base::UniqueFd>(&connection.transport);
      if (!listeners.stream || !socket) return std::unexpected(fmt::format("{}: the stream listener is off", peer));
      link = mux_link(transport::MuxLink::start_on_stream(socket->release(), CLIENT_MUX_DATAGRAM_LIMIT,
                                                          CLIENT_MUX_CONTROL_LIMIT),
                      peer);
      if (!link) return link;
      // Datagrams share the stream connection here, so the listener's port is reported and no UDP
      // socket is opened.
      link->video_port = transport::socket_address_port(*listeners.stream);
      break;
    }
    case ClientKind::Network: {
      if (!listeners.network || !std::holds_alternative<base::UniqueFd>(connection.transport)) {
        return std::unexpected(fmt::format("{}: the network listener is off", peer));
      }
      link = network_link(*listeners.network, connection);
      if (!link) return link;
      break;
    }
  }
  link->kind = connection.kind;
  return link;
}

std::expected<SecuredClient, transport::AuthError> secure_connection(transport::PairingWindow& window,
                                                                     ClientLink link, std::string peer,
                                                                     std::chrono::nanoseconds timeout) {
  // The control transport is consumed whether or not authentication succeeds. The link is held by
  // value, so on failure its closer is destroyed on return, after the datagram side has been
  // dropped.
  auto authenticated = transport::accept_secure_client(std::move(link.control), window, link.code_free, timeout);
  if (!authenticated) {
    link.datagrams.reset();
    return std::unexpected(authenticated.error());
  }
  // The sealer takes over both the datagram transport and the video keys from the handshake, so
  // the client receives only the sealed path.
  auto sealer = std::make_unique<transport::DatagramSealer>(std::move(link.datagrams),
                                                            std::move(authenticated->video_keys));
  SecuredClient client;
  client.device_name = std::move(authenticated->device_name);
  client.device_key = authenticated->device_key;
  client.peer = std::move(peer);
  client.control = std::move(authenticated->control);
  // Fetched before the next line moves the sealer away and leaves this pointer null.
  client.crypto_stats = sealer->stats();
  client.datagrams = std::move(sealer);
  client.video_port = link.video_port;
  client.kind = link.kind;
  client.paired_now = authenticated->paired_now;
  client.closer = std::move(link.closer);
  return client;
}

}  // namespace lumaro::host_core
