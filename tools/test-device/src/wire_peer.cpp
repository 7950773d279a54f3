/*
 * Opens a device's side of the wire to a host and runs a short ping over it. connect_tcp makes the
 * stream socket that connect_control wraps in a control channel and connect_mux in a multiplexed
 * link, while DeviceUdp carries datagrams on a connected UDP socket of its own. Failures come back
 * as a TransportError in std::expected, mostly mapped from errno. Timeouts become steady-clock
 * deadlines once, so retries inside a wait do not lengthen it. A descriptor passes from function
 * to function as a plain int, and whoever receives it takes over closing it.
 */
#include "lumaro/test_device/wire_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::test_device {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using transport::TransportError;

// Messages ping keeps of what the host sends while it waits.
constexpr std::size_t PING_MAX_RECEIVED = 64;

// The kernel expects the length that belongs to the address family, not the size of
// sockaddr_storage. Any family other than AF_INET6 is treated as IPv4.
socklen_t address_length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Takes the error number as an argument because it does not always come from errno: connect_tcp
// also passes ETIMEDOUT and the value read from SO_ERROR.
std::unexpected<TransportError> errno_failure(int err) {
  return std::unexpected(transport::transport_error_from_errno(err));
}

// The clamp turns a negative timeout into "now" and keeps the addition from overflowing:
// nanoseconds::max() is about 292 years, and adding that to the current time could wrap into the
// past.
steady_clock::time_point deadline_after(nanoseconds timeout) {
  constexpr nanoseconds cap = std::chrono::hours(24 * 366);
  return steady_clock::now() + std::clamp(timeout, nanoseconds::zero(), cap);
}

// Expects a duration that is not negative, which wait_for ensures, since ppoll refuses a negative
// tv_nsec. For example 2.5 s is 2'500'000'000 ns and gives tv_sec 2 and tv_nsec 500'000'000.
timespec to_timespec(nanoseconds d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  return ts;
}

// Waits for `events` on `fd` until the deadline: true when ready, false at the deadline.
std::expected<bool, TransportError> wait_for(int fd, short events, steady_clock::time_point deadline) {
  for (;;) {
    // Worked out again on each pass, so a signal that interrupts ppoll does not restart the full
    // wait. A deadline already past gives zero, which still polls once.
    auto remaining = std::max(nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(deadline - steady_clock::now()));
    pollfd p{fd, events, 0};
    timespec ts = to_timespec(remaining);
    int ready = ::ppoll(&p, 1, &ts, nullptr);
    // ppoll also reports POLLERR and POLLHUP here, so true means the next call will not block, not
    // that it will succeed.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return errno_failure(errno);
  }
}

std::expected<void, TransportError> set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno_failure(errno);
  // Changes the one bit and writes the other status flags back as they were read.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return errno_failure(errno);
  return {};
}

std::expected<int, TransportError> connected_udp_socket(const sockaddr_storage& host) {
  base::UniqueFd handle(::socket(host.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!handle.valid()) return errno_failure(errno);
  // A refused size only means a smaller buffer.
  int size = DEVICE_UDP_BUFFER_BYTES;
  (void)::setsockopt(handle.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(handle.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Connecting a UDP socket sends nothing. It fixes the peer, so send and recv need no address,
  // datagrams from other sources are filtered out, and a refusal by the host shows up as
  // ECONNREFUSED.
  if (::connect(handle.get(), reinterpret_cast<const sockaddr*>(&host), address_length(host)) != 0)
    return errno_failure(errno);
  return handle.release();
}

// Reads (and keeps a bounded number of) messages until the host hangs up or the deadline.
void drain(transport::ControlTransport& link, steady_clock::time_point deadline, PingResult& result) {
  for (;;) {
    auto remaining = deadline - steady_clock::now();
    if (remaining <= steady_clock::duration::zero()) return;
    // The time left is passed on each call, so a host that keeps sending cannot stretch the wait
    // beyond the deadline.
    auto got = link.recv(std::chrono::duration_cast<nanoseconds>(remaining));
    if (!got) {
      result.host_closed = got.error().kind == TransportError::Kind::Closed;
      return;
    }
    if (!got->has_value()) return;
    // Messages past the limit are still read and then dropped, because stopping early would leave
    // unread data in the socket.
    if (result.received.size() < PING_MAX_RECEIVED) result.received.push_back(std::move(**got));
  }
}

}  // namespace

std::optional<sockaddr_storage> socket_address(std::string_view host, std::uint16_t port) {
  auto ip = transport::IpAddress::parse(host);
  if (!ip) return std::nullopt;
  return transport::make_socket_address(*ip, port);
}

std::expected<int, TransportError> connect_tcp(const sockaddr_storage& address, nanoseconds timeout) {
  const auto deadline = deadline_after(timeout);
  base::UniqueFd handle(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!handle.valid()) return errno_failure(errno);
  if (::connect(handle.get(), reinterpret_cast<const sockaddr*>(&address), address_length(address)) != 0) {
    // After EINTR a connect goes on in the background just as after EINPROGRESS, so both wait for
    // the outcome instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return errno_failure(errno);
    auto ready = wait_for(handle.get(), POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return errno_failure(ETIMEDOUT);
    // Writable only says that the attempt is over. SO_ERROR tells how it ended: zero for
    // connected, otherwise the error number, such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(handle.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno_failure(errno);
    if (err != 0) return errno_failure(err);
  }
  // The socket was non-blocking just for the timed connect. Left that way, write_raw would report
  // a full send buffer as a failure.
  if (auto blocking = set_blocking(handle.get(), true); !blocking) return std::unexpected(blocking.error());
  return handle.release();
}

std::expected<void, TransportError> write_raw(int fd, base::ByteView bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed connection return EPIPE instead of raising SIGPIPE, which would
    // by default end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    if (n == 0) return std::unexpected(TransportError::io(EIO, "failed to write whole buffer"));
    // send may take part of the buffer: of 10 bytes with 4 taken, the next pass sends the
    // remaining 6. An empty buffer succeeds without a send.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<ControlPeer, TransportError> control_on(int socket_fd) {
  auto channel = transport::ControlChannel::create(socket_fd);
  if (!channel) return std::unexpected(channel.error());
  // The channel keeps the socket it was given as its shutdown handle.
  return ControlPeer{std::move(*channel), socket_fd};
}

std::expected<ControlPeer, TransportError> connect_control(const sockaddr_storage& host_control,
                                                           nanoseconds timeout) {
  auto fd = connect_tcp(host_control, timeout);
  if (!fd) return std::unexpected(fd.error());
  return control_on(*fd);
}

namespace {

std::expected<MuxPeer, TransportError> peer_of(std::expected<transport::MuxLink, TransportError> link, int raw_fd) {
  if (!link) return std::unexpected(link.error());
  // Both transports are taken from the link before it is moved into the result.
  auto control = link->control_transport();
  auto datagrams = link->datagram_transport();
  return MuxPeer{std::move(*link), std::move(control), std::move(datagrams), raw_fd};
}

}  // namespace

std::expected<MuxPeer, TransportError> open_mux(transport::MuxStream stream) {
  // A stream given ready-made has no socket known here, so raw_fd is -1.
  return peer_of(transport::MuxLink::start(std::move(stream)), -1);
}

std::expected<MuxPeer, TransportError> open_mux_on_tcp(int socket_fd) {
  // The socket given becomes the link's closing handle, so it stays open as long as the link.
  return peer_of(transport::MuxLink::start_on_stream(socket_fd), socket_fd);
}

std::expected<MuxPeer, TransportError> open_mux_on_local(int socket_fd) {
  auto stream = transport::local_socket_stream(socket_fd);
  if (!stream) return std::unexpected(TransportError::io(stream.error().code, stream.error().message));
  return peer_of(transport::MuxLink::start(std::move(*stream)), socket_fd);
}

std::expected<MuxPeer, TransportError> connect_mux(const sockaddr_storage& host_stream, nanoseconds timeout) {
  auto fd = connect_tcp(host_stream, timeout);
  if (!fd) return std::unexpected(fd.error());
  return open_mux_on_tcp(*fd);
}

std::expected<std::unique_ptr<DeviceUdp>, TransportError> DeviceUdp::create(const sockaddr_storage& host_video) {
  auto fd = connected_udp_socket(host_video);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<DeviceUdp>(new DeviceUdp(*fd, host_video));
}

std::expected<void, TransportError> DeviceUdp::send(base::ByteView datagram) {
  for (;;) {
    // Errors that mean this one datagram did not go out are reported as success, as UDP may lose
    // datagrams anyway. The caller sees an error only for other failures.
    if (::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return {};
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case ENOBUFS:
      case ECONNREFUSED:
        return {};
      default:
        return errno_failure(errno);
    }
  }
}

transport::RecvResult DeviceUdp::recv(std::span<std::uint8_t> buffer, nanoseconds timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    // MSG_TRUNC: the datagram's real length, so a cut one is seen as cut.
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) return std::min(static_cast<std::size_t>(n), buffer.size());
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ECONNREFUSED:  // a refusal of an earlier send, reported here
        break;
      default:
        return errno_failure(errno);
    }
    // Reading comes before this check, so a zero timeout still picks up a datagram that is already
    // waiting. The check also ends a run of refusals once the deadline has passed.
    if (steady_clock::now() >= deadline) return std::nullopt;
    auto ready = wait_for(fd_.get(), POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::nullopt;
  }
}

std::expected<void, TransportError> DeviceUdp::rebind() {
  // The new socket is opened while the old one is still held, so the kernel picks a different
  // local port, and a failure leaves the old socket in use.
  auto fd = connected_udp_socket(host_);
  if (!fd) return std::unexpected(fd.error());
  fd_.reset(*fd);
  return {};
}

std::expected<std::uint16_t, TransportError> DeviceUdp::local_port() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // connect has already bound the socket to a local port, so there is one to report without an
  // explicit bind.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return std::unexpected(TransportError::io_errno(errno));
  return transport::socket_address_port(local);
}

std::expected<PingResult, TransportError> ping(const sockaddr_storage& host, WireKind kind, nanoseconds linger,
                                               nanoseconds connect_timeout) {
  const protocol::ControlMessage goodbye = protocol::Goodbye{protocol::GoodbyeReason::Ended};
  PingResult result;
  if (kind == WireKind::Tcp) {
    auto peer = connect_control(host, connect_timeout);
    if (!peer) return std::unexpected(peer.error());
    if (auto sent = peer->channel->send(goodbye); !sent) return std::unexpected(sent.error());
    // The host reads the Goodbye, then the end of the stream; reading until it hangs up leaves
    // nothing unread here, so closing never resets the connection under the Goodbye.
    (void)::shutdown(peer->raw_fd, SHUT_WR);
    // The linger time starts here, after connecting and sending, so a slow connect does not use it
    // up. How the drain ends goes into the result and does not make ping fail.
    drain(*peer->channel, deadline_after(linger), result);
    return result;
  }
  auto peer = connect_mux(host, connect_timeout);
  if (!peer) return std::unexpected(peer.error());
  if (auto sent = peer->control->send(goodbye); !sent) return std::unexpected(sent.error());
  (void)::shutdown(peer->raw_fd, SHUT_WR);
  drain(*peer->control, deadline_after(linger), result);
  return result;
}

}  // namespace lumaro::test_device
