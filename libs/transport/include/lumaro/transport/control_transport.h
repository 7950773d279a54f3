// ControlTransport: what a session needs of a control-message path (the TCP control channel,
// channel 0 of an LMUX link, the sealed channel that wraps either). send and recv may be called
// from different threads at once; the owner drops the transport to close what it holds.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {

// Nothing: the time-out passed without a message.
using ControlRecvResult = std::expected<std::optional<protocol::ControlMessage>, TransportError>;

class ControlTransport {
 public:
  virtual ~ControlTransport() = default;

  virtual std::expected<void, TransportError> send(const protocol::ControlMessage& message) = 0;
  virtual ControlRecvResult recv(std::chrono::nanoseconds timeout) = 0;
};

}  // namespace lumaro::transport
