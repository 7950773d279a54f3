// TransportError: the one failure value of every link operation; HandshakeError: the failure
// of the secure handshake. Both are plain values with a fixed one-line text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "lumaro/base/error.h"
#include "lumaro/protocol/protocol_error.h"
#include "lumaro/protocol/reject_reason.h"

namespace lumaro::transport {

// The largest encoded frame the video sender takes: 4096 fragments of 1154 bytes.
inline constexpr std::uint64_t MAX_FRAME_BYTES = 4096ULL * 1154ULL;

struct TransportError {
  enum class Kind : std::uint8_t { Io, Protocol, Closed, NoClientAddress, FrameTooLarge, AuthenticationFailed };

  Kind kind = Kind::Closed;
  int os_error = 0;             // Io: the errno value (EINVAL for invalid data)
  std::string io_message;       // Io: the operating system's text, or the failure's own text
  protocol::ProtocolError protocol{};  // Protocol
  std::uint64_t length = 0;     // FrameTooLarge
  std::uint64_t max = 0;        // FrameTooLarge

  static TransportError io(int os_error, std::string message) {
    TransportError e;
    e.kind = Kind::Io;
    e.os_error = os_error;
    e.io_message = std::move(message);
    return e;
  }
  // Io from an errno value, with the system's text for it.
  static TransportError io_errno(int os_error);
  static TransportError from_protocol(protocol::ProtocolError p) {
    TransportError e;
    e.kind = Kind::Protocol;
    e.protocol = p;
    return e;
  }
  static TransportError closed() { return with(Kind::Closed); }
  static TransportError no_client_address() { return with(Kind::NoClientAddress); }
  static TransportError frame_too_large(std::uint64_t length, std::uint64_t max) {
    TransportError e = with(Kind::FrameTooLarge);
    e.length = length;
    e.max = max;
    return e;
  }
  static TransportError authentication_failed() { return with(Kind::AuthenticationFailed); }

  std::string text() const;
  bool operator==(const TransportError&) const = default;

 private:
  static TransportError with(Kind k) {
    TransportError e;
    e.kind = k;
    return e;
  }
};

// How a failed socket or stream call is treated everywhere.
enum class ErrnoClass : std::uint8_t {
  Retry,   // would block, timed out, interrupted
  Closed,  // reset, aborted, not connected, broken pipe, unexpected end
  Other,
};
ErrnoClass classify_errno(int os_error);

// Closed for the closed kinds, Io for everything else (including the retry kinds).
TransportError transport_error_from_errno(int os_error);

struct HandshakeError {
  enum class Kind : std::uint8_t { Transport, TimedOut, Cancelled, Refused, Unexpected, Failed };

  Kind kind = Kind::Unexpected;
  TransportError transport{};                   // Transport
  protocol::RejectReason reason{};              // Refused
  std::uint16_t host_version = 0;               // Refused
  std::string failure;                          // Failed: the fixed text

  // Implicit on purpose: a TransportError is a handshake failure as it stands.
  HandshakeError(TransportError t) : kind(Kind::Transport), transport(std::move(t)) {}  // NOLINT
  static HandshakeError timed_out() { return HandshakeError(Kind::TimedOut); }
  static HandshakeError cancelled() { return HandshakeError(Kind::Cancelled); }
  static HandshakeError refused(protocol::RejectReason r, std::uint16_t version) {
    HandshakeError e(Kind::Refused);
    e.reason = r;
    e.host_version = version;
    return e;
  }
  static HandshakeError unexpected() { return HandshakeError(Kind::Unexpected); }
  static HandshakeError failed(std::string text) {
    HandshakeError e(Kind::Failed);
    e.failure = std::move(text);
    return e;
  }

  std::string text() const;
  bool operator==(const HandshakeError&) const = default;

 private:
  explicit HandshakeError(Kind k) : kind(k) {}
};

}  // namespace lumaro::transport
