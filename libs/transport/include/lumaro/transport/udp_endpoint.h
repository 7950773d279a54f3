// UdpEndpoint: the media datagrams of one network session over one bound UDP socket.
//
// Ownership: owns the socket; it is closed when the endpoint is dropped.
// Peer: only datagrams whose source IP is the expected peer's (any port) are returned; the
// source of the last one becomes the send address only through confirm_peer, so video never goes
// to an address from which no accepted datagram came. Until then send fails with NoClientAddress.
// Threads: send, recv and confirm_peer may run on different threads at once. The send address,
// the last source and the read time-out cache each have their own lock, held only to copy a
// value; the socket itself is shared without a lock.
// Errors: transient receive errors (refused, reset, would block, timed out, interrupted) are
// retried until the deadline; a send that finds no buffer space drops the datagram and succeeds;
// every other socket failure is Io.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/base/unique_fd.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {

inline constexpr int UDP_SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds UDP_MIN_READ_TIMEOUT{1};

// An IP address without a port. IPv4 occupies the first four bytes and the rest stay zero, so
// that equality is plain byte equality within one family.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_of(std::array<std::uint8_t, 4> a);
  static IpAddress v6_of(const std::array<std::uint8_t, 16>& a);
  // Dotted IPv4 or textual IPv6 (inet_pton).
  static std::optional<IpAddress> parse(std::string_view text);
  // The IP of an AF_INET or AF_INET6 address; nothing for any other family.
  static std::optional<IpAddress> from_sockaddr(const sockaddr_storage& address);

  bool is_v4_mapped() const;
  // ::ffff:a.b.c.d as a.b.c.d; every other address unchanged.
  IpAddress unmapped() const;
  std::string to_string() const;

  bool operator==(const IpAddress&) const = default;
};

// Whether a datagram from `source` comes from the expected peer: IPv4 against IPv4, an
// IPv4-mapped IPv6 source as its IPv4 address, any other IPv6 source against all 16 bytes.
// The expected peer is compared in its unmapped form.
bool peer_ip_matches(const IpAddress& expected_peer, const IpAddress& source);

// A socket address of the IP's family with the given port (an IPv4-mapped IP stays IPv6).
sockaddr_storage make_socket_address(const IpAddress& ip, std::uint16_t port);
// The port of an AF_INET or AF_INET6 address, 0 for others.
std::uint16_t socket_address_port(const sockaddr_storage& address);

class UdpEndpoint final : public DatagramTransport {
 public:
  // Binds a UDP socket of the bind address's family with 4 MiB receive and send buffers (a
  // refused buffer size is ignored). A failure to create or bind is Io; the socket is closed.
  static std::expected<std::unique_ptr<UdpEndpoint>, TransportError> create(const sockaddr_storage& bind_address,
                                                                            const IpAddress& expected_peer);

  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;
  ~UdpEndpoint() override;

  // Sends to the confirmed peer address; NoClientAddress before the first confirm_peer.
  std::expected<void, TransportError> send(base::ByteView datagram) override;
  // One datagram from the expected peer within the time-out (a datagram larger than the buffer
  // is cut and reported with the buffer's length), nothing at the deadline, or Io.
  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override;
  // Adopts the source of the last returned datagram as the send address.
  void confirm_peer() override;

  // The bound local address; its port is the session's video port.
  std::expected<sockaddr_storage, TransportError> local_address() const;
  std::expected<std::uint16_t, TransportError> local_port() const;

  const IpAddress& expected_peer() const { return expected_peer_; }
  std::optional<sockaddr_storage> send_address() const;
  std::optional<sockaddr_storage> last_source() const;

 private:
  UdpEndpoint(base::UniqueFd fd, const IpAddress& expected_peer);

  // Sets SO_RCVTIMEO when `timeout` differs from the value last set.
  std::expected<void, TransportError> set_read_timeout(std::chrono::nanoseconds timeout);

  const base::UniqueFd fd_;
  const IpAddress expected_peer_;  // unmapped

  mutable std::mutex send_address_mutex_;
  std::optional<sockaddr_storage> send_address_;

  mutable std::mutex last_source_mutex_;
  std::optional<sockaddr_storage> last_source_;

  std::mutex read_timeout_mutex_;
  std::optional<std::chrono::microseconds> read_timeout_;  // as set on the socket
};

}  // namespace lumaro::transport
