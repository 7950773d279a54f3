// The subset of the Noise protocol framework that the secure handshake needs:
// Noise_XX_25519_ChaChaPoly_BLAKE2s, in either role.
//
//   -> e
//   <- e, ee, s, es
//   -> s, se
//
// HandshakeState is driven by alternating write_message / read_message calls, starting with
// the initiator's write; after the third message it is finished, and split() gives the two
// transport keys (64 bytes: initiator-to-responder key, then responder-to-initiator key).
// Any failed step leaves the state broken: every later call fails with `Broken`, and the caller
// drops it. All key material (static and ephemeral private keys, the chaining key, cipher keys)
// lives in SecretBytes and is wiped when the state is dropped. Not thread-safe; one owner.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/base/bytes.h"
#include "lumaro/base/secret_bytes.h"
#include "lumaro/protocol/protocol_error.h"
#include "lumaro/transport/crypto.h"
#include "lumaro/transport/keys.h"

namespace lumaro::transport::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
// Both sides' prologue: the magic "LMON" and the protocol version as u16 big-endian.
inline constexpr std::array<std::uint8_t, 6> PROLOGUE = {
    'L', 'M', 'O', 'N', static_cast<std::uint8_t>(protocol::PROTOCOL_VERSION >> 8),
    static_cast<std::uint8_t>(protocol::PROTOCOL_VERSION & 0xff)};
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;
// Both transport keys, as split() gives them.
inline constexpr std::size_t SPLIT_LEN = 2 * crypto::AEAD_KEY_LEN;

struct NoiseError {
  enum class Kind : std::uint8_t {
    UnsupportedProtocol,  // the protocol name is not the one pattern and suite we implement
    BadKey,               // a private key of the wrong length
    WrongTurn,            // write when the peer should write, read when we should, or after the end
    NotFinished,          // split() before the last message
    Truncated,            // a message shorter than its tokens
    TooLong,              // a message over 65535 bytes
    DecryptFailed,        // a tag did not verify
    BadPublicKey,         // Diffie-Hellman with the peer's key gave all zeros
    NonceExhausted,       // a cipher used its last nonce
    Broken,               // an earlier step failed
  };
  Kind kind;

  std::string text() const;
  bool operator==(const NoiseError&) const = default;
};

template <class T>
using NoiseResult = std::expected<T, NoiseError>;

// ChaChaPoly with a 64-bit nonce counter; without a key it passes bytes through unchanged.
class CipherState {
 public:
  CipherState() = default;
  // Takes a 32-byte key.
  explicit CipherState(base::SecretBytes key) : key_(std::move(key)) {}

  bool has_key() const { return !key_.empty(); }
  std::uint64_t nonce() const { return n_; }

  // Append the ciphertext (plaintext and tag) of `plaintext` to `out`.
  NoiseResult<void> encrypt_with_ad(base::ByteView ad, base::ByteView plaintext, base::Bytes& out);
  // Append the plaintext of `ciphertext` to `out`; `out` is unchanged on failure, and a failed
  // decryption does not use up the nonce.
  NoiseResult<void> decrypt_with_ad(base::ByteView ad, base::ByteView ciphertext, base::Bytes& out);

 private:
  base::SecretBytes key_;
  std::uint64_t n_ = 0;
};

enum class Role : std::uint8_t { Initiator, Responder };

class HandshakeState {
 public:
  // `static_private` is our 32-byte static key (taken over and wiped with the state).
  // `ephemeral_private` fixes the ephemeral key instead of drawing one (for known-answer tests).
  static NoiseResult<HandshakeState> create(std::string_view protocol_name, Role role, base::SecretBytes static_private,
                                            base::ByteView prologue,
                                            std::optional<base::SecretBytes> ephemeral_private = std::nullopt);
  // The same with our static key pair, whose public half is taken as it is (it must belong to
  // the private key); spares deriving it again for every handshake.
  static NoiseResult<HandshakeState> create(std::string_view protocol_name, Role role, KeyPair static_keys,
                                            base::ByteView prologue,
                                            std::optional<base::SecretBytes> ephemeral_private = std::nullopt);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  // Write the next message with `payload` into `out` (replacing its contents).
  NoiseResult<void> write_message(base::ByteView payload, base::Bytes& out);
  // Read the peer's next message; its payload goes into `payload` (replacing its contents).
  NoiseResult<void> read_message(base::ByteView message, base::Bytes& payload);

  Role role() const { return role_; }
  bool is_my_turn() const;
  bool is_finished() const { return step_ == 3; }
  // The peer's static key, known after message 2 (initiator) or 3 (responder).
  const std::optional<PublicKey>& remote_static() const { return rs_; }
  const PublicKey& local_static() const { return s_pub_; }
  // The transcript hash; the handshake hash once finished.
  const crypto::Digest& handshake_hash() const { return h_; }

  // The two transport keys; only when finished. The chaining key is wiped.
  NoiseResult<base::SecretBytes> split();

 private:
  HandshakeState() = default;

  void mix_hash(base::ByteView data);
  void mix_key(base::ByteView ikm);
  NoiseResult<void> encrypt_and_hash(base::ByteView plaintext, base::Bytes& out);
  NoiseResult<void> decrypt_and_hash(base::ByteView ciphertext, base::Bytes& out);
  NoiseResult<void> dh_mix(const base::SecretBytes& local_private, const PublicKey& remote);
  NoiseResult<void> dh_mix_keys(bool local_ephemeral, bool remote_ephemeral);
  NoiseResult<void> fail(NoiseError::Kind kind);

  Role role_ = Role::Initiator;
  int step_ = 0;  // messages done: 0..3
  bool broken_ = false;

  base::SecretBytes ck_;
  crypto::Digest h_{};
  CipherState cipher_;

  base::SecretBytes s_priv_;
  PublicKey s_pub_;
  base::SecretBytes e_priv_;
  PublicKey e_pub_;
  std::optional<PublicKey> re_;
  std::optional<PublicKey> rs_;
};

}  // namespace lumaro::transport::noise
