/*
 * Receives and sends UDP datagrams for one expected peer, known by IP address, not by port. recv
 * drops datagrams from other hosts and remembers the source of the last accepted one; confirm_peer
 * later copies that source into the address send uses. Until that copy has happened, send fails
 * with no_client_address. The two addresses and the cached socket time-out each have their own
 * mutex, so a sending thread does not wait for a blocked receive. The IpAddress helpers convert
 * between text, sockaddr and raw bytes, and let a v4 address equal its v4-mapped v6 form.
 */
#include "lumaro/transport/udp_endpoint.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumaro::transport {

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 12> V4_MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Longer waits are cut to this; the caller's loop simply waits again.
constexpr nanoseconds MAX_WAIT = std::chrono::hours(24 * 366 * 10);

// Any family other than AF_INET6 is given the IPv4 length, so callers must pass one of the two IP
// families; create refuses the rest.
socklen_t address_length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// These errors end one receive attempt, not the socket. EAGAIN is how an expired SO_RCVTIMEO
// shows, and a refused or reset error can stem from an earlier send. The loop in recv then checks
// its deadline again.
bool retry_receive(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// Congestion: the datagram is lost, as it would be on the network.
bool drop_on_send(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Only the first four bytes are set; the v6 flag and the other twelve bytes keep their defaults.
IpAddress IpAddress::v4_of(std::array<std::uint8_t, 4> a) {
  IpAddress ip;
  std::memcpy(ip.bytes.data(), a.data(), a.size());
  return ip;
}

IpAddress IpAddress::v6_of(const std::array<std::uint8_t, 16>& a) {
  IpAddress ip;
  ip.v6 = true;
  ip.bytes = a;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (::inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return v4_of({buf[0], buf[1], buf[2], buf[3]});
  // A v4-mapped text is parsed here and stays v6 until unmapped() is called.
  if (::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6_of(buf);
  return std::nullopt;
}

// Keeps only the address bytes; port and scope id are dropped. Families other than the two IP ones
// give nothing, which recv treats as a foreign source.
std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), &in.sin_addr, a.size());
    return v4_of(a);
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), &in6.sin6_addr, a.size());
    return v6_of(a);
  }
  return std::nullopt;
}

bool IpAddress::is_v4_mapped() const {
  return v6 && std::memcmp(bytes.data(), V4_MAPPED_PREFIX.data(), V4_MAPPED_PREFIX.size()) == 0;
}

// A mapped address ending in the bytes 1, 2, 3, 4 becomes the v4 address with those four bytes.
// Any other address comes back unchanged.
IpAddress IpAddress::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4_of({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::string IpAddress::to_string() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its terminator. The zero
  // fill makes a failed conversion an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

// A dual-stack v6 socket reports v4 peers in mapped form, so both sides are unmapped before the
// comparison. The port takes no part, so a peer may change its port and still match.
bool peer_ip_matches(const IpAddress& expected_peer, const IpAddress& source) {
  return source.unmapped() == expected_peer.unmapped();
}

sockaddr_storage make_socket_address(const IpAddress& ip, std::uint16_t port) {
  // Zeroed first, so fields not set below, such as the v6 flow info and scope id, are 0.
  sockaddr_storage out{};
  if (ip.v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, ip.bytes.data(), 16);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.bytes.data(), 4);
  }
  return out;
}

// Gives the port in host byte order, and 0 for a family that has no port here.
std::uint16_t socket_address_port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

std::expected<std::unique_ptr<UdpEndpoint>, TransportError> UdpEndpoint::create(const sockaddr_storage& bind_address,
                                                                                const IpAddress& expected_peer) {
  if (bind_address.ss_family != AF_INET && bind_address.ss_family != AF_INET6) {
    return std::unexpected(TransportError::io_errno(EAFNOSUPPORT));
  }
  base::UniqueFd fd(::socket(bind_address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) return std::unexpected(TransportError::io_errno(errno));

  // A request only: the results are ignored because the endpoint also works with the buffer sizes
  // the system grants.
  const int size = UDP_SOCKET_BUFFER_BYTES;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

  // The error value is built before fd goes out of scope, so closing the socket cannot change
  // errno first.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bind_address), address_length(bind_address)) != 0)
    return std::unexpected(TransportError::io_errno(errno));
  return std::unique_ptr<UdpEndpoint>(new UdpEndpoint(std::move(fd), expected_peer));
}

UdpEndpoint::UdpEndpoint(base::UniqueFd fd, const IpAddress& expected_peer)
    : fd_(std::move(fd)), expected_peer_(expected_peer.unmapped()) {}

UdpEndpoint::~UdpEndpoint() = default;

std::expected<void, TransportError> UdpEndpoint::send(base::ByteView datagram) {
  std::optional<sockaddr_storage> to;
  {
    std::lock_guard lock(send_address_mutex_);
    // Copied under the lock so that sendto runs without it. A confirm_peer during the call takes
    // effect from the next datagram.
    to = send_address_;
  }
  if (!to) return std::unexpected(TransportError::no_client_address());

  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&*to), address_length(*to));
    if (n >= 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    // Reported as success: the caller must not take a good result as proof that the datagram left
    // the host.
    if (drop_on_send(err)) return {};
    return std::unexpected(TransportError::io_errno(err));
  }
}

// Gives a length, nothing when the deadline passes, or an error. A zero or negative timeout is
// clamped to zero, so the first deadline check returns nothing before the socket is read.
RecvResult UdpEndpoint::recv(std::span<std::uint8_t> buffer, nanoseconds timeout) {
  const auto start = steady_clock::now();
  const auto deadline = start + std::chrono::duration_cast<steady_clock::duration>(
                                    std::clamp(timeout, nanoseconds::zero(), MAX_WAIT));
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const nanoseconds remaining = deadline - now;
    // The wait is set again in each round because dropped datagrams and retried errors use up part
    // of the time. A zero SO_RCVTIMEO would mean no limit, but remaining is above zero here. The
    // lower bound can carry the last wait slightly past the deadline.
    if (auto ok = set_read_timeout(std::max<nanoseconds>(remaining, UDP_MIN_READ_TIMEOUT)); !ok) {
      return std::unexpected(ok.error());
    }

    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    // Built afresh in each round because recvmsg overwrites msg_namelen and msg_flags.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) {
      const int err = errno;
      if (retry_receive(err)) continue;
      return std::unexpected(TransportError::io_errno(err));
    }
    // A datagram longer than the buffer arrives cut to it (MSG_TRUNC); the layers above reject it.
    const std::size_t length = (msg.msg_flags & MSG_TRUNC) ? buffer.size() : static_cast<std::size_t>(n);

    const auto source = IpAddress::from_sockaddr(from);
    // A foreign datagram leads back to the deadline check, so a steady flow of them cannot hold
    // the caller beyond its time-out.
    if (!source || !peer_ip_matches(expected_peer_, *source)) continue;
    {
      std::lock_guard lock(last_source_mutex_);
      // Matching the IP address is enough to be recorded here, but replies go to this source only
      // after confirm_peer.
      last_source_ = from;
    }
    return length;
  }
}

// Takes the newest source at the time of the call, so a recv that finishes in between changes
// which address is confirmed. The two mutexes are held one after the other, not together, so no
// lock order arises.
void UdpEndpoint::confirm_peer() {
  std::optional<sockaddr_storage> source;
  {
    std::lock_guard lock(last_source_mutex_);
    source = last_source_;
  }
  if (!source) return;
  std::lock_guard lock(send_address_mutex_);
  send_address_ = source;
}

std::expected<void, TransportError> UdpEndpoint::set_read_timeout(nanoseconds timeout) {
  // Rounded up: the socket never waits less than asked. The lock also covers the call, so the
  // cache always matches what the socket holds.
  const auto us = std::chrono::ceil<microseconds>(timeout);
  std::lock_guard lock(read_timeout_mutex_);
  // Repeated waits of the same length cost no system call.
  if (read_timeout_ == us) return {};
  timeval tv{};
  // 2,500,000 us becomes 2 s and 500,000 us; tv_usec has to stay below one million.
  tv.tv_sec = static_cast<time_t>(us.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us.count() % 1'000'000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    // After a failure the cached value is dropped, so the next call sets the option again instead
    // of relying on it.
    read_timeout_.reset();
    return std::unexpected(TransportError::io_errno(errno));
  }
  read_timeout_ = us;
  return {};
}

// Asks the system instead of keeping the bind address, because binding to port 0 lets the kernel
// choose the port.
std::expected<sockaddr_storage, TransportError> UdpEndpoint::local_address() const {
  sockaddr_storage out{};
  socklen_t len = sizeof out;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&out), &len) != 0) {
    return std::unexpected(TransportError::io_errno(errno));
  }
  return out;
}

std::expected<std::uint16_t, TransportError> UdpEndpoint::local_port() const {
  auto address = local_address();
  if (!address) return std::unexpected(address.error());
  return socket_address_port(*address);
}

std::optional<sockaddr_storage> UdpEndpoint::send_address() const {
  std::lock_guard lock(send_address_mutex_);
  return send_address_;
}

std::optional<sockaddr_storage> UdpEndpoint::last_source() const {
  std::lock_guard lock(last_source_mutex_);
  return last_source_;
}

}  // namespace lumaro::transport
