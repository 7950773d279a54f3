/*
 * Turns a protocol error into a sentence for people, picked by its kind. Kinds that concern a
 * number print value, with max beside it for lengths, and InvalidField prints the field's name.
 */
#include "lumaro/protocol/protocol_error.h"

#include <fmt/format.h>

namespace lumaro::protocol {

std::string ProtocolError::text() const {
  switch (kind) {
    case Kind::Truncated:
      return "message is truncated";
    case Kind::TrailingBytes:
      return "unexpected bytes after the end of the message";
    case Kind::TooLong:
      return fmt::format("length {} exceeds the maximum of {}", value, max);
    case Kind::UnknownMessageType:
      return fmt::format("unknown control message type 0x{:02x}", value);
    case Kind::UnknownDatagramKind:
      return fmt::format("unknown datagram kind 0x{:02x}", value);
    case Kind::BadMagic:
      return "peer does not speak this protocol (bad magic)";
    case Kind::UnsupportedVersion:
      return fmt::format("peer uses protocol version {}, this side uses {}", value, PROTOCOL_VERSION);
    case Kind::InvalidField:
      return fmt::format("invalid value in field `{}`", field);
  }
  // Reached only when kind holds none of the values above; the switch has no default, so compilers
  // can warn about an enumerator without a case.
  return "unknown protocol error";
}

}  // namespace lumaro::protocol
