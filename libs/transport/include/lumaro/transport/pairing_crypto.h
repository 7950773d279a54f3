// The cryptography of pairing with a six-digit code, as pure functions (no I/O, no window).
//
// Both sides run SPAKE2 with the code as password (device = side A, host = side B, with the
// fixed identities of wire_labels.h). The shared secret is bound to the Noise handshake hash:
//   K = HKDF-SHA256(salt = handshake hash, ikm = SPAKE2 secret, info = confirmation label, 32)
//   host MAC = HMAC-SHA256(K, host identity), device MAC = HMAC-SHA256(K, device identity)
// K and the SPAKE2 secret live in SecretBytes; MACs are compared in constant time.
// Thread-safe (no shared state).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "lumaro/base/bytes.h"
#include "lumaro/base/secret_bytes.h"
#include "lumaro/transport/crypto.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/spake2.h"

namespace lumaro::transport {

inline constexpr std::size_t PAIRING_MAC_LEN = 32;
using PairingMac = std::array<std::uint8_t, PAIRING_MAC_LEN>;

// What the host sends back (`PairingAnswer`) and keeps for the device's confirmation.
struct HostPairingStep {
  spake2::Message host_message{};
  PairingMac host_mac{};
  base::SecretBytes confirmation_key;
};

// The host's half: check the device's SPAKE2 message, answer it with a fresh scalar, derive K
// and the host MAC. Fails (treat as a wrong code) on an invalid device message.
std::expected<HostPairingStep, spake2::Spake2Error> pairing_host_step(const PairingCode& code,
                                                                      base::ByteView device_message,
                                                                      const crypto::Digest& handshake_hash);

// Whether `device_mac` is HMAC-SHA256(K, device identity); constant time.
bool check_device_confirmation(const base::SecretBytes& confirmation_key, base::ByteView device_mac);

// The device's half, for the test device.
struct DevicePairing {
  spake2::Spake2 spake;  // side A; its message goes into `Introduce`

  static std::expected<DevicePairing, spake2::Spake2Error> start(const PairingCode& code);
};

struct DevicePairingError {
  enum class Kind : std::uint8_t {
    InvalidAnswer,  // the host's SPAKE2 message or MAC is malformed
    WrongHostMac,   // the host's MAC does not verify: the codes differ
  };
  Kind kind;

  std::string text() const;
  bool operator==(const DevicePairingError&) const = default;
};

// Finishes the device's half with the host's `PairingAnswer`: gives the device MAC for
// `PairingConfirm` once the host's MAC verified.
std::expected<PairingMac, DevicePairingError> pairing_device_finish(DevicePairing pairing,
                                                                     base::ByteView host_message,
                                                                     base::ByteView host_mac,
                                                                     const crypto::Digest& handshake_hash);

// The confirmation key and the two MACs from a SPAKE2 secret (shared by both halves).
base::SecretBytes pairing_confirmation_key(const base::SecretBytes& spake_secret, const crypto::Digest& handshake_hash);
PairingMac pairing_host_mac(const base::SecretBytes& confirmation_key);
PairingMac pairing_device_mac(const base::SecretBytes& confirmation_key);

}  // namespace lumaro::transport
