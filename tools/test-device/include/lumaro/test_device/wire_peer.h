// Wire peer: the device's side of the plain (unsealed) wire, built from the host's own
// transports so that both ends speak the same codec.
//
//   connect_control  a TCP connection to the host's control port, framed as the host frames it
//                    (a ControlChannel on the connected socket);
//   MuxPeer          an LMUX link as the device, over a TCP connection, a local stream socket
//                    or any MuxStream (the link writes its preamble and checks the host's);
//   DeviceUdp        a UDP socket that sends to the host's video port and takes what the host
//                    sends back from it;
//   ping             connect, say Goodbye, wait for the host to hang up.
//
// Ownership: every result owns its socket. A raw_fd is a borrowed view of that socket, valid while
// its owner lives, for writing bytes past the codec (write_raw, raw_tcp_sender, raw_mux_sender);
// such writes bypass the transport's writer lock, so they are for moments when nothing else writes.
// Threads: as the transports underneath (send and recv may run on different threads at once);
// DeviceUdp::rebind must not run while another thread is inside send or recv.
// Errors: TransportError, classified as everywhere (transport_error_from_errno); a connection
// that cannot be made within its time-out is Io with ETIMEDOUT.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_channel.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/mux_link.h"
#include "lumaro/transport/mux_stream.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::test_device {

inline constexpr std::chrono::seconds WIRE_CONNECT_TIMEOUT{5};
inline constexpr int DEVICE_UDP_BUFFER_BYTES = 4 * 1024 * 1024;

// A numeric IPv4 or IPv6 address with a port; nothing when `host` is not a numeric address.
std::optional<sockaddr_storage> socket_address(std::string_view host, std::uint16_t port);

// A blocking TCP connection to `address` made within `timeout`; the socket belongs to the caller.
std::expected<int, transport::TransportError> connect_tcp(const sockaddr_storage& address,
                                                          std::chrono::nanoseconds timeout = WIRE_CONNECT_TIMEOUT);

// Writes every byte on a connected socket, past any codec (garbage, cut frames, foreign
// preambles).
std::expected<void, transport::TransportError> write_raw(int fd, base::ByteView bytes);

// The device's framed control connection.
struct ControlPeer {
  std::unique_ptr<transport::ControlChannel> channel;
  int raw_fd = -1;  // borrowed from `channel`
};

// Connects to the host's control port and frames messages on the connection.
std::expected<ControlPeer, transport::TransportError> connect_control(
    const sockaddr_storage& host_control, std::chrono::nanoseconds timeout = WIRE_CONNECT_TIMEOUT);
// The same on a socket that is connected already (takes it; closed on failure).
std::expected<ControlPeer, transport::TransportError> control_on(int socket_fd);

// The device's side of one LMUX link: the handle and its two channels. Dropping any of the three
// closes the link, so a caller that hands `control` or `datagrams` on keeps `link` alive as long.
struct MuxPeer {
  transport::MuxLink link;
  std::unique_ptr<transport::ControlTransport> control;     // channel 0
  std::unique_ptr<transport::DatagramTransport> datagrams;  // channel 1 (confirm_peer does nothing)
  int raw_fd = -1;  // borrowed from the link; -1 over a MuxStream
};

// Over any byte stream (a LinkStream, a scripted stream).
std::expected<MuxPeer, transport::TransportError> open_mux(transport::MuxStream stream);
// Over a connected TCP socket (takes it).
std::expected<MuxPeer, transport::TransportError> open_mux_on_tcp(int socket_fd);
// Over a connected local stream socket, e.g. one end of a socket pair (takes it).
std::expected<MuxPeer, transport::TransportError> open_mux_on_local(int socket_fd);
// Connects to the host's stream port and opens the link.
std::expected<MuxPeer, transport::TransportError> connect_mux(const sockaddr_storage& host_stream,
                                                              std::chrono::nanoseconds timeout = WIRE_CONNECT_TIMEOUT);

// The device's video socket: a UDP socket connected to the host's video address, so the kernel
// picks the local address by route with an ephemeral port and delivers only the host's datagrams.
class DeviceUdp final : public transport::DatagramTransport {
 public:
  static std::expected<std::unique_ptr<DeviceUdp>, transport::TransportError> create(
      const sockaddr_storage& host_video);

  DeviceUdp(const DeviceUdp&) = delete;
  DeviceUdp& operator=(const DeviceUdp&) = delete;
  ~DeviceUdp() override = default;

  // Sends to the host. A datagram that finds no buffer space, or meets the refusal of an earlier
  // one (the host's port was closed), is lost as on the network and the send succeeds.
  std::expected<void, transport::TransportError> send(base::ByteView datagram) override;
  // One datagram from the host within the time-out, cut to the buffer (its length then is the
  // buffer's); nothing at the deadline. A time-out of zero only looks.
  transport::RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override;
  // Nothing to adopt: the peer is fixed.
  void confirm_peer() override {}

  // A fresh socket on a new ephemeral port, as a NAT rebinding or a restarted app looks to the
  // host. On failure the old socket stays.
  std::expected<void, transport::TransportError> rebind();

  std::expected<std::uint16_t, transport::TransportError> local_port() const;
  const sockaddr_storage& host_address() const { return host_; }

 private:
  DeviceUdp(int fd, const sockaddr_storage& host) : fd_(fd), host_(host) {}

  base::UniqueFd fd_;
  const sockaddr_storage host_;
};

// Which plain wire ping uses: framed TCP, or an LMUX link over TCP.
enum class WireKind : std::uint8_t { Tcp, Lmux };

// What ping saw after its Goodbye.
struct PingResult {
  std::vector<protocol::ControlMessage> received;  // what the host sent meanwhile
  bool host_closed = false;                        // false: the linger time ran out first
};

// Connects, sends Goodbye (Ended), closes the sending direction and waits up to `linger` for the
// host to hang up, reading what it sends. An error when the connection or the Goodbye failed.
std::expected<PingResult, transport::TransportError> ping(const sockaddr_storage& host, WireKind kind,
                                                          std::chrono::nanoseconds linger = std::chrono::seconds(2),
                                                          std::chrono::nanoseconds connect_timeout = WIRE_CONNECT_TIMEOUT);

}  // namespace lumaro::test_device
