// SessionKeys: the four 32-byte keys of one session, one per channel and direction, seen from
// the side that holds them. Derived once from the Noise split and the handshake hash with
// HKDF-SHA256; the split copy and every intermediate are wiped. Move-only; the keys wipe
// themselves when dropped. Derivation cannot fail (wrong input lengths are a programming error
// and abort).
#pragma once

#include "lumaro/base/secret_bytes.h"
#include "lumaro/transport/crypto.h"

namespace lumaro::transport {

enum class Side : std::uint8_t { Host, Device };

// One channel's pair of keys.
struct ChannelKeys {
  base::SecretBytes send;
  base::SecretBytes recv;
};

struct SessionKeys {
  base::SecretBytes control_send;
  base::SecretBytes control_recv;
  base::SecretBytes video_send;
  base::SecretBytes video_recv;

  // `split` is the 64 bytes of the Noise split (initiator-to-responder key first); it is wiped.
  static SessionKeys derive(base::SecretBytes split, const crypto::Digest& handshake_hash, Side side);

  // Hand one channel's keys to its sealer; the fields are left empty.
  ChannelKeys take_control() { return {std::move(control_send), std::move(control_recv)}; }
  ChannelKeys take_video() { return {std::move(video_send), std::move(video_recv)}; }
};

}  // namespace lumaro::transport
