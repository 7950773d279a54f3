// Fixed stand-ins for the host's fresh randomness, compiled only into fuzz builds
// (LUMARO_FUZZ_SEAMS, set by LUMARO_FUZZ) so that one fuzz input always replays one session.
// Other builds never see these values: the callers draw fresh ones there.
#pragma once

#ifdef LUMARO_FUZZ_SEAMS

#include <cstdint>

#include "lumaro/base/secret_bytes.h"
#include "lumaro/transport/spake2.h"

namespace lumaro::transport::fuzz_seams {

inline base::SecretBytes filled(std::size_t n, std::uint8_t fill) {
  base::SecretBytes k(n);
  for (auto& b : k.span()) b = fill;
  return k;
}

// The host's Noise ephemeral private key.
inline base::SecretBytes host_ephemeral() { return filled(32, 0x33); }
// The host's SPAKE2 scalar (little-endian, below the group order).
inline base::SecretBytes host_spake2_scalar() { return filled(spake2::SCALAR_LEN, 0x07); }

}  // namespace lumaro::transport::fuzz_seams

#endif
