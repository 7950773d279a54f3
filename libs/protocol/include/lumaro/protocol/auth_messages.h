// Authentication messages: SecureHello, Handshake, Sealed, Introduce, PairingAnswer,
// PairingConfirm, AuthStatus, and the name check they share with the keyring.
//
// Plain values that own their bytes; this layer fixes only their sizes and checks (what the
// contents mean belongs to the handshake and pairing code). Encoded and decoded through
// control_message.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/protocol/protocol_error.h"

namespace lumaro::protocol {

inline constexpr std::size_t MAX_PEER_NAME_LEN = 64;       // bytes, every name
inline constexpr std::size_t NOISE_FIRST_MESSAGE_LEN = 32; // the device's ephemeral key in SecureHello
inline constexpr std::size_t MAX_HANDSHAKE_MESSAGE = 128;
inline constexpr std::size_t MIN_SEALED_BOX = 17;          // at least one byte and the 16-byte tag
inline constexpr std::size_t MAX_SEALED_BOX = 4095;
inline constexpr std::size_t SPAKE2_MESSAGE_LEN = 33;
inline constexpr std::size_t CONFIRMATION_MAC_LEN = 32;

using Spake2Message = std::array<std::uint8_t, SPAKE2_MESSAGE_LEN>;
using ConfirmationMac = std::array<std::uint8_t, CONFIRMATION_MAC_LEN>;

// Type 9, device to host, never sealed. Magic and version are implied.
struct SecureHello {
  std::array<std::uint8_t, NOISE_FIRST_MESSAGE_LEN> message{};  // first handshake message
  bool operator==(const SecureHello&) const = default;
};

// Type 10, either side, never sealed: one handshake message of 1..128 bytes.
struct Handshake {
  std::vector<std::uint8_t> message;
  bool operator==(const Handshake&) const = default;
};

// Type 11, either side: one sealed message (ciphertext and tag), 17..4095 bytes.
struct Sealed {
  std::vector<std::uint8_t> box;
  bool operator==(const Sealed&) const = default;
};

// The pairing method of `Introduce`, sent from 0 (the one enumeration that is).
enum class PairingMethod : std::uint8_t {
  None = 0,      // no pairing requested
  Code = 1,      // pairing with the six-digit code; a SPAKE2 message follows
  CodeFree = 2,  // pairing without a code
};

// Type 12, device to host (sealed). Flags byte: method << 1 | paired.
struct Introduce {
  std::uint64_t device_id = 0;
  PairingMethod method = PairingMethod::None;
  bool paired = false;       // the device states that it is paired with this host
  Spake2Message spake2{};    // on the wire only for PairingMethod::Code
  std::string device_name;   // 1..64 bytes of UTF-8 without control characters
  bool operator==(const Introduce&) const = default;
};

// Type 13, host to device (sealed).
struct PairingAnswer {
  Spake2Message spake2{};
  ConfirmationMac mac{};
  bool operator==(const PairingAnswer&) const = default;
};

// Type 14, device to host (sealed).
struct PairingConfirm {
  ConfirmationMac mac{};
  bool operator==(const PairingConfirm&) const = default;
};

// In memory from 0; sent as value + 1.
enum class AuthStatusCode : std::uint8_t {
  Accepted = 0,
  PairingRequired = 1,
  WrongCode = 2,
  PairingClosed = 3,
};

constexpr std::string_view auth_status_name(AuthStatusCode s) {
  switch (s) {
    case AuthStatusCode::Accepted: return "Accepted";
    case AuthStatusCode::PairingRequired: return "PairingRequired";
    case AuthStatusCode::WrongCode: return "WrongCode";
    case AuthStatusCode::PairingClosed: return "PairingClosed";
  }
  return "Unknown";
}

// Type 15, host to device (sealed).
struct AuthStatus {
  AuthStatusCode status = AuthStatusCode::Accepted;
  bool code_free = false;  // this connection may pair without a code (wire flags 0 or 1)
  std::uint64_t host_id = 0;
  std::string host_name;   // 1..64 bytes of UTF-8 without control characters
  bool operator==(const AuthStatus&) const = default;
};

// Name rule for device, host and peer names: 1..64 bytes, valid UTF-8, no character in
// U+0000..U+001F or U+007F..U+009F. A failure is InvalidField(`field`); `field` must outlive the
// error (pass a string literal).
std::expected<void, ProtocolError> check_name(std::string_view name, std::string_view field);

}  // namespace lumaro::protocol
