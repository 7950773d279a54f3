#include "lumaro/transport/pairing_crypto.h"

#include "fuzz_seams.h"
#include "lumaro/transport/wire_labels.h"

namespace lumaro::transport {
namespace {

PairingMac mac_over(const base::SecretBytes& key, std::string_view identity) {
  PairingMac mac{};
  crypto::hmac_sha256(key.view(), {base::as_bytes(identity)}, mac);
  return mac;
}

}  // namespace

std::string DevicePairingError::text() const {
  switch (kind) {
    case Kind::InvalidAnswer:
      return "the host's pairing answer is invalid";
    case Kind::WrongHostMac:
      return "the host did not prove the same pairing code";
  }
  return "unknown pairing error";
}

base::SecretBytes pairing_confirmation_key(const base::SecretBytes& spake_secret,
                                           const crypto::Digest& handshake_hash) {
  return crypto::hkdf_sha256(handshake_hash, spake_secret.view(), base::as_bytes(labels::PAIRING_CONFIRMATION),
                             crypto::HASH_LEN);
}

PairingMac pairing_host_mac(const base::SecretBytes& confirmation_key) {
  return mac_over(confirmation_key, labels::SPAKE2_HOST_ID);
}

PairingMac pairing_device_mac(const base::SecretBytes& confirmation_key) {
  return mac_over(confirmation_key, labels::SPAKE2_DEVICE_ID);
}

std::expected<HostPairingStep, spake2::Spake2Error> pairing_host_step(const PairingCode& code,
                                                                      base::ByteView device_message,
                                                                      const crypto::Digest& handshake_hash) {
  // finish() checks the device's point before any arithmetic touches it.
  if (device_message.size() != spake2::MESSAGE_LEN) {
    return std::unexpected(spake2::Spake2Error{spake2::Spake2Error::Kind::WrongLength});
  }
#ifdef LUMARO_FUZZ_SEAMS
  auto spake = spake2::Spake2::start_with_scalar(spake2::Side::B, code.bytes(),
                                                 base::as_bytes(labels::SPAKE2_DEVICE_ID),
                                                 base::as_bytes(labels::SPAKE2_HOST_ID), fuzz_seams::host_spake2_scalar());
#else
  auto spake = spake2::Spake2::start(spake2::Side::B, code.bytes(), base::as_bytes(labels::SPAKE2_DEVICE_ID),
                                     base::as_bytes(labels::SPAKE2_HOST_ID));
#endif
  if (!spake) return std::unexpected(spake.error());
  HostPairingStep step;
  step.host_message = spake->message();
  auto secret = spake->finish(device_message);
  if (!secret) return std::unexpected(secret.error());
  step.confirmation_key = pairing_confirmation_key(*secret, handshake_hash);
  secret->wipe();
  step.host_mac = pairing_host_mac(step.confirmation_key);
  return step;
}

bool check_device_confirmation(const base::SecretBytes& confirmation_key, base::ByteView device_mac) {
  PairingMac expected = pairing_device_mac(confirmation_key);
  const bool ok = base::constant_time_equal(expected, device_mac);
  base::secure_wipe(expected.data(), expected.size());
  return ok;
}

std::expected<DevicePairing, spake2::Spake2Error> DevicePairing::start(const PairingCode& code) {
  auto spake = spake2::Spake2::start(spake2::Side::A, code.bytes(), base::as_bytes(labels::SPAKE2_DEVICE_ID),
                                     base::as_bytes(labels::SPAKE2_HOST_ID));
  if (!spake) return std::unexpected(spake.error());
  return DevicePairing{std::move(*spake)};
}

std::expected<PairingMac, DevicePairingError> pairing_device_finish(DevicePairing pairing,
                                                                    base::ByteView host_message,
                                                                    base::ByteView host_mac,
                                                                    const crypto::Digest& handshake_hash) {
  if (host_mac.size() != PAIRING_MAC_LEN) return std::unexpected(DevicePairingError{DevicePairingError::Kind::InvalidAnswer});
  auto secret = pairing.spake.finish(host_message);
  if (!secret) return std::unexpected(DevicePairingError{DevicePairingError::Kind::InvalidAnswer});
  const base::SecretBytes key = pairing_confirmation_key(*secret, handshake_hash);
  PairingMac expected_host = pairing_host_mac(key);
  const bool host_ok = base::constant_time_equal(expected_host, host_mac);
  base::secure_wipe(expected_host.data(), expected_host.size());
  if (!host_ok) return std::unexpected(DevicePairingError{DevicePairingError::Kind::WrongHostMac});
  return pairing_device_mac(key);
}

}  // namespace lumaro::transport
