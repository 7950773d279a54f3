// accept_secure_client: the host's side of the secure handshake on a fresh control connection.
//
//   device: SecureHello (e) -> host: Handshake (e, ee, s, es) -> device: Handshake (s, se)
//   -> sealed Introduce -> [sealed PairingAnswer -> sealed PairingConfirm] -> sealed AuthStatus
//
// Noise_XX_25519_ChaChaPoly_BLAKE2s with the host as responder and the keyring's identity as its
// static key, prologue "LMON" 0x00 0x06. The split and the handshake hash give the session's four
// keys; from the introduction on every message is sealed. The device is trusted when it is
// paired (known key and the paired flag set), or when it pairs now with the code or, where the
// connection and the host allow it, without one.
//
// Ownership: takes the link; on success it belongs to the client's SecureControl, on failure it
// is dropped (closed) with the Noise state and every key.
// Threads: runs on the connection's thread; the window and the keyring are touched only under
// their own locks, and none is held while waiting for the device.
// Time: every wait for a device message is one receive bounded by `timeout`, separately.
// Errors: AuthError. An unsealed Reject answers only a bad first message; after the handshake,
// refusals are sealed AuthStatus messages. Only a pairing or a rename changes the keyring.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "lumaro/transport/auth_error.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_control.h"
#include "lumaro/transport/session_keys.h"

namespace lumaro::transport {

// A device after the handshake: what a session needs to talk to it securely.
struct AuthenticatedClient {
  std::string device_name;
  PublicKey device_key;
  std::unique_ptr<SecureControl> control;  // owns the link
  ChannelKeys video_keys;                  // for the session's DatagramSealer
  bool paired_now = false;                 // paired during this connection
};

// The fixed texts of HandshakeError::Failed that the host raises.
namespace handshake_failure {
inline constexpr std::string_view UNSUPPORTED_PARAMETERS = "unsupported Noise parameters";
inline constexpr std::string_view CANNOT_SET_UP = "cannot set up the handshake";
inline constexpr std::string_view FIRST_MESSAGE = "the client's first message did not verify";
inline constexpr std::string_view CANNOT_WRITE_ANSWER = "cannot write the answer";
inline constexpr std::string_view LAST_MESSAGE = "the client's last message did not verify";
inline constexpr std::string_view NOT_FINISHED = "the handshake did not finish";
inline constexpr std::string_view NO_STATIC_KEY = "the peer sent no static key";
inline constexpr std::string_view SMALL_ORDER_KEY = "the peer's key is of small order";
inline constexpr std::string_view HASH_LENGTH = "unexpected handshake hash length";
}  // namespace handshake_failure

// The device's third handshake message: its encrypted static key and two tags.
inline constexpr std::size_t NOISE_LAST_MESSAGE_LEN = 64;

// `code_free`: the kind of connection permits pairing without a code (the host's setting decides
// too).
std::expected<AuthenticatedClient, AuthError> accept_secure_client(std::unique_ptr<ControlTransport> link,
                                                                   PairingWindow& window, bool code_free,
                                                                   std::chrono::nanoseconds timeout);

}  // namespace lumaro::transport
