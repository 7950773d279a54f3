/*
 * Waits for the first message on a client's control channel and accepts only a Hello.
 * wait_for_hello() sorts what arrives into a Hello, a timeout, a refusal or a channel failure, and
 * HelloError carries the last three. A refusal also sends the client a Reject, while a timeout or
 * a failed channel sends nothing.
 */
#include "lumaro/host_core/hello_exchange.h"

#include <fmt/format.h>

namespace lumaro::host_core {

std::string HelloError::text() const {
  switch (kind) {
    case Kind::TimedOut: return "the client sent no Hello in time";
    case Kind::ClientRefused:
      if (why.empty()) return fmt::format("client refused: {}", protocol::reject_reason_name(reason));
      return fmt::format("client refused: {} ({})", protocol::reject_reason_name(reason), why);
    case Kind::ChannelFailed: return fmt::format("control channel failed: {}", transport);
  }
  return "unknown Hello failure";
}

void send_reject(transport::ControlTransport& control, protocol::RejectReason reason) {
  (void)control.send(protocol::Reject{protocol::PROTOCOL_VERSION, reason});
}

std::expected<protocol::Hello, HelloError> wait_for_hello(transport::ControlTransport& control,
                                                          std::chrono::nanoseconds timeout,
                                                          MonotonicClock& clock) {
  using protocol::RejectReason;
  // Saturating, so a huge timeout becomes the latest possible deadline instead of wrapping into
  // the past.
  const Instant deadline = saturating_add(clock.now(), timeout);
  const Instant now = clock.now();
  // A zero or negative timeout ends here without reading the channel.
  if (now >= deadline) return std::unexpected(HelloError::timed_out());
  auto received = control.recv(deadline - now);
  if (!received) {
    const transport::TransportError& e = received.error();
    if (e.kind == transport::TransportError::Kind::Protocol) {
      // A version mismatch gets its own reason, so the client can tell it from a malformed
      // message.
      const RejectReason reason = e.protocol.kind == protocol::ProtocolError::Kind::UnsupportedVersion
                                      ? RejectReason::UnsupportedVersion
                                      : RejectReason::InvalidHello;
      send_reject(control, reason);
      return std::unexpected(HelloError::client_refused(
          reason, reason == RejectReason::UnsupportedVersion ? e.protocol.text()
                                                             : "its message cannot be read: " + e.protocol.text()));
    }
    return std::unexpected(HelloError::channel_failed(e));
  }
  // A receive that succeeds without a message means the remaining time ran out.
  if (!received->has_value()) return std::unexpected(HelloError::timed_out());
  if (auto* hello = std::get_if<protocol::Hello>(&**received)) return *hello;
  send_reject(control, RejectReason::InvalidHello);
  return std::unexpected(HelloError::client_refused(
      RejectReason::InvalidHello, fmt::format("it sent {} before its Hello", protocol::message_name(**received))));
}

}  // namespace lumaro::host_core
