// wait_for_hello: the device's first sealed control message must be its Hello. Receives until the
// Hello arrives or the time-out passes, and answers a device that sends something else, or
// something the host cannot read, with a Reject that says why (UnsupportedVersion for a newer or
// older protocol, InvalidHello otherwise). A failing channel is not answered.
//
// Threads: runs on the session's thread over the client's sealed control channel.
// Errors: HelloError; the outcome of sending a Reject is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "lumaro/host_core/clock.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::host_core {

struct HelloError {
  enum class Kind : std::uint8_t { TimedOut, ClientRefused, ChannelFailed };

  Kind kind = Kind::TimedOut;
  protocol::RejectReason reason = protocol::RejectReason::InvalidHello;  // ClientRefused
  transport::TransportError transport{};                                 // ChannelFailed
  std::string why;  // ClientRefused: what the client sent instead of a Hello it could be served on

  static HelloError timed_out() { return HelloError{Kind::TimedOut, {}, {}, {}}; }
  static HelloError client_refused(protocol::RejectReason r, std::string why = {}) {
    return HelloError{Kind::ClientRefused, r, {}, std::move(why)};
  }
  static HelloError channel_failed(transport::TransportError e) {
    return HelloError{Kind::ChannelFailed, {}, std::move(e), {}};
  }

  // "the client sent no Hello in time", "client refused: {reason}" (with " ({why})" when known),
  // "control channel failed: {}".
  std::string text() const;
  bool operator==(const HelloError&) const = default;
};

// Sends Reject with `reason` and this side's protocol version; the send's outcome is ignored.
void send_reject(transport::ControlTransport& control, protocol::RejectReason reason);

std::expected<protocol::Hello, HelloError> wait_for_hello(transport::ControlTransport& control,
                                                          std::chrono::nanoseconds timeout,
                                                          MonotonicClock& clock = system_clock());

}  // namespace lumaro::host_core
