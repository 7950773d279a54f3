// ProtocolError: the failure of every control-message, datagram and stream-record codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumaro/base/bytes.h"
#include "lumaro/base/error.h"

namespace lumaro::protocol {

inline constexpr std::uint16_t PROTOCOL_VERSION = 6;

struct ProtocolError {
  enum class Kind : std::uint8_t {
    Truncated,            // value: size of the read that ran past the end (not printed)
    TrailingBytes,
    TooLong,              // value: length, max: maximum
    UnknownMessageType,   // value: the type byte
    UnknownDatagramKind,  // value: the kind byte
    BadMagic,
    UnsupportedVersion,   // value: the peer's version
    InvalidField,         // field: the field's name (a string literal)
  };

  Kind kind = Kind::Truncated;
  std::uint64_t value = 0;
  std::uint64_t max = 0;
  std::string_view field;

  static ProtocolError truncated(std::uint64_t size) { return {Kind::Truncated, size, 0, {}}; }
  static ProtocolError truncated(base::ReadPastEnd e) { return truncated(e.wanted); }
  static ProtocolError trailing_bytes() { return {Kind::TrailingBytes, 0, 0, {}}; }
  static ProtocolError too_long(std::uint64_t length, std::uint64_t maximum) {
    return {Kind::TooLong, length, maximum, {}};
  }
  static ProtocolError unknown_message_type(std::uint8_t type) {
    return {Kind::UnknownMessageType, type, 0, {}};
  }
  static ProtocolError unknown_datagram_kind(std::uint8_t kind) {
    return {Kind::UnknownDatagramKind, kind, 0, {}};
  }
  static ProtocolError bad_magic() { return {Kind::BadMagic, 0, 0, {}}; }
  static ProtocolError unsupported_version(std::uint16_t version) {
    return {Kind::UnsupportedVersion, version, 0, {}};
  }
  // `name` must outlive the error; every caller passes a string literal.
  static ProtocolError invalid_field(std::string_view name) { return {Kind::InvalidField, 0, 0, name}; }

  std::string text() const;
  bool operator==(const ProtocolError&) const = default;
};

}  // namespace lumaro::protocol
