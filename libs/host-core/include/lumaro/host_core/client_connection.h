// The stages of a device connection before its session: ClientConnection (an accepted socket or
// a cable watcher's byte stream), ClientLink (its unsealed control and datagram paths) and
// SecuredClient (the device after the secure handshake, with sealed channels).
//
// Ownership: each value is moved, never shared, and owns what it holds: dropping it closes the
// socket or stream. LinkCloser closes the underlying connection when called or dropped, whoever
// else still holds a transport made from it.
// Threads: the values move between threads (acceptor, host, session, contend); one thread uses
// a value at a time. LinkCloser::close may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumaro/base/unique_fd.h"
#include "lumaro/host_core/orientation_request.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/mux_link.h"
#include "lumaro/transport/mux_stream.h"

namespace lumaro::host_core {

// The way a client reached the host.
enum class ClientKind : std::uint8_t {
  Network,  // TCP control connection on the network listener, video over UDP
  Stream,   // multiplexed stream on the stream listener
  Usb,      // multiplexed stream handed in by a cable watcher
};

// "network", "stream", "usb".
std::string_view client_kind_text(ClientKind kind);

// "1.2.3.4:5", "[::1]:5"; "unknown" for another family.
std::string socket_address_text(const sockaddr_storage& address);

// A byte stream that a cable watcher opened, with the flag the watcher set on it.
struct CableStream {
  transport::MuxStream stream;
  bool flag = false;  // its negation is the handshake's code-free permission
};

// An accepted connection before the secure handshake.
struct ClientConnection {
  std::string peer;                             // the peer's address as text, or the watcher's text
  std::optional<sockaddr_storage> peer_address;  // network and stream clients
  std::variant<base::UniqueFd, CableStream> transport;
  ClientKind kind = ClientKind::Network;
};

// Closes the connection underneath a link: shuts a TCP socket down (through its own handle) or
// closes an LMUX link. Called at most once; dropping it calls it.
class LinkCloser {
 public:
  LinkCloser() = default;
  static LinkCloser for_socket(base::UniqueFd handle);
  static LinkCloser for_mux(transport::MuxLink link);

  LinkCloser(LinkCloser&& other) noexcept;
  LinkCloser& operator=(LinkCloser&& other) noexcept;
  LinkCloser(const LinkCloser&) = delete;
  LinkCloser& operator=(const LinkCloser&) = delete;
  ~LinkCloser() { close(); }

  void close();

 private:
  base::UniqueFd socket_;
  std::optional<transport::MuxLink> mux_;
};

// The unsealed transports made from a connection.
struct ClientLink {
  std::unique_ptr<transport::ControlTransport> control;
  std::unique_ptr<transport::DatagramTransport> datagrams;
  LinkCloser closer;
  std::uint16_t video_port = 0;  // network: the UDP video port; stream: the stream listener's; usb: 1
  bool code_free = false;        // the handshake's code-free permission
  ClientKind kind = ClientKind::Network;
};

// A device after the secure handshake, owned by the session that serves it.
struct SecuredClient {
  std::string device_name;
  transport::PublicKey device_key;
  std::string peer;
  std::unique_ptr<transport::ControlTransport> control;     // sealed
  std::unique_ptr<transport::DatagramTransport> datagrams;  // sealed
  std::shared_ptr<const transport::CryptoStats> crypto_stats;
  std::uint16_t video_port = 0;
  ClientKind kind = ClientKind::Network;
  bool paired_now = false;
  LinkCloser closer;

  DeviceKey key_bytes() const { return device_key.bytes(); }
  // The device's own name as log lines carry it, its line breaks and other controls escaped.
  std::string log_name() const;
  // The sealing statistics as the session report reads them.
  transport::CryptoStats::Handle crypto_handle() const;
  // Closes the link underneath both channels.
  void close() { closer.close(); }
};

}  // namespace lumaro::host_core
