// AuthError: why a connection did not become a trusted client. A plain value with one text;
// the handshake, the pairing exchange and the refusal of unpaired devices all report it.
#pragma once

#include <cstdint>
#include <string>

#include "lumaro/protocol/auth_messages.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {

struct AuthError {
  enum class Kind : std::uint8_t { Handshake, VersionMismatch, Transport, NotPaired, WrongCode, Keyring };

  Kind kind = Kind::Handshake;
  HandshakeError handshake{TransportError{}};                      // Handshake
  TransportError transport{};                                      // Transport
  std::string device_name;                                         // NotPaired, WrongCode
  protocol::AuthStatusCode status = protocol::AuthStatusCode::PairingClosed;  // NotPaired: status sent
  bool key_changed = false;  // NotPaired: a paired device with the same device id has another key
  KeyringError keyring{};    // Keyring

  static AuthError from_handshake(HandshakeError e) {
    AuthError a(Kind::Handshake);
    a.handshake = std::move(e);
    return a;
  }
  static AuthError version_mismatch() { return AuthError(Kind::VersionMismatch); }
  static AuthError from_transport(TransportError e) {
    AuthError a(Kind::Transport);
    a.transport = std::move(e);
    return a;
  }
  static AuthError not_paired(std::string name, protocol::AuthStatusCode status, bool key_changed) {
    AuthError a(Kind::NotPaired);
    a.device_name = std::move(name);
    a.status = status;
    a.key_changed = key_changed;
    return a;
  }
  static AuthError wrong_code(std::string name) {
    AuthError a(Kind::WrongCode);
    a.device_name = std::move(name);
    return a;
  }
  static AuthError from_keyring(KeyringError e) {
    AuthError a(Kind::Keyring);
    a.keyring = std::move(e);
    return a;
  }

  std::string text() const;
  bool operator==(const AuthError&) const = default;

 private:
  explicit AuthError(Kind k) : kind(k) {}
};

}  // namespace lumaro::transport
