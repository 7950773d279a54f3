#include "lumaro/transport/transport_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lumaro::transport {

TransportError TransportError::io_errno(int os_error) {
  return io(os_error, fmt::format("{} (os error {})", std::strerror(os_error), os_error));
}

std::string TransportError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("socket error: {}", io_message);
    case Kind::Protocol:
      return fmt::format("protocol error: {}", protocol.text());
    case Kind::Closed:
      return "connection closed by the peer";
    case Kind::NoClientAddress:
      return "no client address yet";
    case Kind::FrameTooLarge:
      return fmt::format("frame of {} bytes cannot be sent (1..={})", length, max);
    case Kind::AuthenticationFailed:
      return "a message failed authentication";
  }
  return "unknown transport error";
}

ErrnoClass classify_errno(int os_error) {
  switch (os_error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case EINTR:
      return ErrnoClass::Retry;
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE:
      return ErrnoClass::Closed;
    default:
      return ErrnoClass::Other;
  }
}

TransportError transport_error_from_errno(int os_error) {
  if (classify_errno(os_error) == ErrnoClass::Closed) return TransportError::closed();
  return TransportError::io_errno(os_error);
}

std::string HandshakeError::text() const {
  switch (kind) {
    case Kind::Transport:
      return transport.text();
    case Kind::TimedOut:
      return "the peer did not finish the secure handshake in time";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Refused:
      return fmt::format("the host refused the session: {} (host protocol version {})",
                         protocol::reject_reason_name(reason), host_version);
    case Kind::Unexpected:
      return "unexpected message during the secure handshake";
    case Kind::Failed:
      return fmt::format("the secure handshake failed: {}", failure);
  }
  return "unknown handshake error";
}

}  // namespace lumaro::transport
