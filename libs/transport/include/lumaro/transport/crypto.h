// Thin wrappers over the primitives of the secure channel: SHA-256, HMAC-SHA256, HKDF-SHA256
// (RFC 5869), BLAKE2s-256 and HMAC-BLAKE2s, the system random source, X25519 and
// ChaCha20-Poly1305 (IETF, 12-byte nonce). Apart from the Ed25519 group arithmetic of SPAKE2,
// this is the only place that calls the crypto libraries. All functions are thread-safe.
// Secret outputs go into caller-owned buffers or SecretBytes; the wrappers leave no copies.
// A failing random source aborts the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "lumaro/base/bytes.h"
#include "lumaro/base/secret_bytes.h"

namespace lumaro::transport::crypto {

inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t DH_LEN = 32;
inline constexpr std::size_t AEAD_KEY_LEN = 32;
inline constexpr std::size_t AEAD_NONCE_LEN = 12;
inline constexpr std::size_t AEAD_TAG_LEN = 16;
// HKDF-SHA256 gives at most 255 blocks.
inline constexpr std::size_t HKDF_SHA256_MAX = 255 * HASH_LEN;

using Digest = std::array<std::uint8_t, HASH_LEN>;
using HashOut = std::span<std::uint8_t, HASH_LEN>;
using Parts = std::initializer_list<base::ByteView>;
using AeadNonce = std::array<std::uint8_t, AEAD_NONCE_LEN>;

// SHA-256 of the concatenated parts.
Digest sha256(Parts parts);
inline Digest sha256(base::ByteView data) { return sha256({data}); }

// HMAC-SHA256 with `key` over the concatenated parts.
void hmac_sha256(base::ByteView key, Parts parts, HashOut out);

// HKDF-SHA256: extract with `salt` (an empty salt means 32 zero bytes), then expand to `length`
// bytes (1..8160) with `info`.
base::SecretBytes hkdf_sha256(base::ByteView salt, base::ByteView ikm, base::ByteView info, std::size_t length);
// The two halves, for callers that expand several keys from one PRK.
void hkdf_sha256_extract(base::ByteView salt, base::ByteView ikm, HashOut prk);
base::SecretBytes hkdf_sha256_expand(base::ByteView prk, base::ByteView info, std::size_t length);

// BLAKE2s-256 of the concatenated parts.
void blake2s(Parts parts, HashOut out);
// HMAC over BLAKE2s-256 (block 64 bytes) with `key` over the concatenated parts.
void hmac_blake2s(base::ByteView key, Parts parts, HashOut out);

void random_bytes(std::span<std::uint8_t> out);

// X25519 (RFC 7748) of a 32-byte scalar with a 32-byte point. False when the result is all
// zeros (a point of small order); `out` is zeroed then.
[[nodiscard]] bool x25519(std::span<std::uint8_t, DH_LEN> out, base::ByteView scalar, base::ByteView point);
// X25519 of a 32-byte scalar with the base point.
void x25519_base(std::span<std::uint8_t, DH_LEN> out, base::ByteView scalar);

// ChaCha20-Poly1305 from `plain` into `cipher` (the same size; the two may be one buffer or
// not overlap at all), with the tag into `tag`. `key` is 32 bytes. False only on a cipher failure.
[[nodiscard]] bool aead_seal(base::ByteView key, const AeadNonce& nonce, base::ByteView ad, base::ByteView plain,
                             std::span<std::uint8_t> cipher, std::span<std::uint8_t, AEAD_TAG_LEN> tag);
// The reverse, from `cipher` into `plain` (the same size, one buffer or apart): false when the
// tag does not verify (`plain` is then unspecified).
[[nodiscard]] bool aead_open(base::ByteView key, const AeadNonce& nonce, base::ByteView ad, base::ByteView cipher,
                             std::span<const std::uint8_t, AEAD_TAG_LEN> tag, std::span<std::uint8_t> plain);

// The same in place: `message` becomes its ciphertext (or plain text).
[[nodiscard]] bool aead_seal_in_place(base::ByteView key, const AeadNonce& nonce, base::ByteView ad,
                                      std::span<std::uint8_t> message, std::span<std::uint8_t, AEAD_TAG_LEN> tag);
[[nodiscard]] bool aead_open_in_place(base::ByteView key, const AeadNonce& nonce, base::ByteView ad,
                                      std::span<std::uint8_t> message,
                                      std::span<const std::uint8_t, AEAD_TAG_LEN> tag);

// Nonce layouts: four zero bytes then the counter, big-endian (our sealed channels) or
// little-endian (the Noise framework).
AeadNonce nonce_be(std::uint64_t counter);
AeadNonce nonce_le(std::uint64_t counter);

}  // namespace lumaro::transport::crypto
