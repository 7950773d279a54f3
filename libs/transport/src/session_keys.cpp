#include "lumaro/transport/session_keys.h"

#include <cstdio>
#include <cstdlib>

#include "lumaro/base/panic.h"
#include "lumaro/transport/noise.h"
#include "lumaro/transport/wire_labels.h"

namespace lumaro::transport {

SessionKeys SessionKeys::derive(base::SecretBytes split, const crypto::Digest& handshake_hash, Side side) {
  if (split.size() != noise::SPLIT_LEN) {
    std::fprintf(stderr, "fatal: session key derivation needs the %zu split bytes\n", noise::SPLIT_LEN);
    base::panic("session key derivation needs the split bytes");
  }
  base::SecretBytes prk(crypto::HASH_LEN);
  crypto::hkdf_sha256_extract(handshake_hash, split.view(), crypto::HashOut(prk.data(), crypto::HASH_LEN));
  split.wipe();

  const auto expand = [&prk](std::string_view label) {
    return crypto::hkdf_sha256_expand(prk.view(), base::as_bytes(label), crypto::AEAD_KEY_LEN);
  };
  base::SecretBytes control_d2h = expand(labels::CONTROL_DEVICE_TO_HOST);
  base::SecretBytes control_h2d = expand(labels::CONTROL_HOST_TO_DEVICE);
  base::SecretBytes video_d2h = expand(labels::VIDEO_DEVICE_TO_HOST);
  base::SecretBytes video_h2d = expand(labels::VIDEO_HOST_TO_DEVICE);

  if (side == Side::Host) {
    return SessionKeys{std::move(control_h2d), std::move(control_d2h), std::move(video_h2d), std::move(video_d2h)};
  }
  return SessionKeys{std::move(control_d2h), std::move(control_h2d), std::move(video_d2h), std::move(video_h2d)};
}

}  // namespace lumaro::transport
