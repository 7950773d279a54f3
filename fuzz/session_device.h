// The device of host_session_fuzz: fixed keys and a fixed SPAKE2 scalar, shared with the seed
// writer so that the seeds' messages (an Introduce with a SPAKE2 message) fit the device the
// fuzz program plays.
#pragma once

#include <cstdint>
#include <string_view>

#include "lumaro/base/secret_bytes.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/pairing_crypto.h"
#include "lumaro/transport/spake2.h"
#include "lumaro/transport/wire_labels.h"

namespace lumaro::fuzz::session {

inline constexpr std::uint8_t HOST_IDENTITY = 0x11;
inline constexpr std::uint8_t PAIRED_DEVICE_KEY = 0x55;   // in the host's keyring
inline constexpr std::uint8_t UNKNOWN_DEVICE_KEY = 0x77;  // not in it
inline constexpr std::uint8_t DEVICE_EPHEMERAL = 0x66;
inline constexpr std::uint64_t PAIRED_DEVICE_ID = 0x0102030405060708;
inline constexpr std::string_view PAIRED_DEVICE_NAME = "Pad";
inline constexpr std::string_view CODE = "123456";

// Flags, the first byte of the first piece.
inline constexpr std::uint8_t KNOWN_KEY = 1;         // the device uses the paired key
inline constexpr std::uint8_t CODE_FREE_LINK = 2;    // the connection permits code-free pairing
inline constexpr std::uint8_t NO_CODE_FREE = 4;      // the host's setting forbids it
inline constexpr std::uint8_t CODE_OPEN = 8;         // the user fixed CODE
inline constexpr std::uint8_t NO_AUTO_OPEN = 16;     // no code opens for an unpaired device
inline constexpr std::uint8_t END_CLOSES = 32;       // after the last piece the link closes (else: time-out)

// A piece that is empty is the device's proper PairingConfirm; one starting with RAW_BOX is sent
// as a Sealed box as it stands; any other is a plain message the device seals.
inline constexpr std::uint8_t RAW_BOX = 0xff;

inline base::SecretBytes filled(std::uint8_t fill) {
  base::SecretBytes k(32);
  for (auto& b : k.span()) b = fill;
  return k;
}

// The device's SPAKE2 side with `code` and the fixed scalar.
inline transport::DevicePairing device_pairing(std::string_view code) {
  base::SecretBytes scalar(transport::spake2::SCALAR_LEN);
  for (auto& b : scalar.span()) b = 0x05;
  auto spake = transport::spake2::Spake2::start_with_scalar(
      transport::spake2::Side::A, base::as_bytes(code), base::as_bytes(transport::labels::SPAKE2_DEVICE_ID),
      base::as_bytes(transport::labels::SPAKE2_HOST_ID), std::move(scalar));
  if (!spake) std::abort();
  return transport::DevicePairing{std::move(*spake)};
}

}  // namespace lumaro::fuzz::session
