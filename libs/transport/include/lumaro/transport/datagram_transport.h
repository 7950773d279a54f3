// DatagramTransport: what the video sender needs of a datagram path (UDP endpoint, LMUX
// channel 1, the sealer that wraps either, the engine's tap). All operations may be called
// from several threads at once; the owner drops the transport to close what it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "lumaro/base/bytes.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {

// Nothing: the time-out passed. A length: one datagram was copied into the buffer (cut to it).
using RecvResult = std::expected<std::optional<std::size_t>, TransportError>;

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;

  virtual std::expected<void, TransportError> send(base::ByteView datagram) = 0;
  virtual RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) = 0;
  // The datagram taken last was accepted by the layer above; a transport with a peer address
  // adopts that datagram's source as its send address.
  virtual void confirm_peer() = 0;
};

}  // namespace lumaro::transport
