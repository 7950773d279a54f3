#include "lumaro/transport/noise.h"

#include <array>
#include <utility>
#include <limits>

namespace lumaro::transport::noise {
namespace {

using crypto::AEAD_TAG_LEN;
using crypto::DH_LEN;
using crypto::HASH_LEN;

enum class Token : std::uint8_t { E, S, EE, ES, SE };

// Which keys a DH token mixes, from this side: (local ephemeral?, remote ephemeral?).
std::pair<bool, bool> dh_keys(Token token, bool initiator) {
  switch (token) {
    case Token::ES: return {initiator, !initiator};
    case Token::SE: return {!initiator, initiator};
    default: return {true, true};  // ee
  }
}

struct MessagePattern {
  std::array<Token, 4> tokens;
  std::size_t count;
};

// XX: -> e; <- e, ee, s, es; -> s, se
constexpr std::array<MessagePattern, 3> XX = {{
    {{Token::E}, 1},
    {{Token::E, Token::EE, Token::S, Token::ES}, 4},
    {{Token::S, Token::SE}, 2},
}};

constexpr std::uint8_t ONE[1] = {0x01};
constexpr std::uint8_t TWO[1] = {0x02};

// Noise's HKDF with two outputs: ck' = out1, key = out2.
void hkdf2(base::ByteView chaining_key, base::ByteView ikm, base::SecretBytes& out1, base::SecretBytes& out2) {
  base::SecretBytes temp(HASH_LEN);
  crypto::HashOut temp_out(temp.data(), HASH_LEN);
  crypto::hmac_blake2s(chaining_key, {ikm}, temp_out);
  base::SecretBytes a(HASH_LEN);
  base::SecretBytes b(HASH_LEN);
  crypto::hmac_blake2s(temp.view(), {ONE}, crypto::HashOut(a.data(), HASH_LEN));
  crypto::hmac_blake2s(temp.view(), {a.view(), TWO}, crypto::HashOut(b.data(), HASH_LEN));
  out1 = std::move(a);
  out2 = std::move(b);
}

}  // namespace

std::string NoiseError::text() const {
  switch (kind) {
    case Kind::UnsupportedProtocol:
      return "unsupported noise protocol";
    case Kind::BadKey:
      return "a private key is not 32 bytes";
    case Kind::WrongTurn:
      return "handshake message out of turn";
    case Kind::NotFinished:
      return "the handshake is not finished";
    case Kind::Truncated:
      return "handshake message is truncated";
    case Kind::TooLong:
      return "handshake message is too long";
    case Kind::DecryptFailed:
      return "handshake message did not decrypt";
    case Kind::BadPublicKey:
      return "the peer's key gave an all-zero shared value";
    case Kind::NonceExhausted:
      return "cipher nonce exhausted";
    case Kind::Broken:
      return "the handshake failed earlier";
  }
  return "unknown noise error";
}

NoiseResult<void> CipherState::encrypt_with_ad(base::ByteView ad, base::ByteView plaintext, base::Bytes& out) {
  if (!has_key()) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(NoiseError{NoiseError::Kind::NonceExhausted});
  const std::size_t start = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.resize(start + plaintext.size() + AEAD_TAG_LEN);
  std::span<std::uint8_t> body(out.data() + start, plaintext.size());
  std::span<std::uint8_t, AEAD_TAG_LEN> tag(out.data() + start + plaintext.size(), AEAD_TAG_LEN);
  if (!crypto::aead_seal_in_place(key_.view(), crypto::nonce_le(n_), ad, body, tag)) {
    out.resize(start);
    return std::unexpected(NoiseError{NoiseError::Kind::DecryptFailed});
  }
  ++n_;
  return {};
}

NoiseResult<void> CipherState::decrypt_with_ad(base::ByteView ad, base::ByteView ciphertext, base::Bytes& out) {
  if (!has_key()) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(NoiseError{NoiseError::Kind::NonceExhausted});
  if (ciphertext.size() < AEAD_TAG_LEN) return std::unexpected(NoiseError{NoiseError::Kind::Truncated});
  const std::size_t n = ciphertext.size() - AEAD_TAG_LEN;
  const std::size_t start = out.size();
  out.insert(out.end(), ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(n));
  std::span<const std::uint8_t, AEAD_TAG_LEN> tag(ciphertext.data() + n, AEAD_TAG_LEN);
  if (!crypto::aead_open_in_place(key_.view(), crypto::nonce_le(n_), ad, std::span(out.data() + start, n), tag)) {
    base::secure_wipe(out.data() + start, n);
    out.resize(start);
    return std::unexpected(NoiseError{NoiseError::Kind::DecryptFailed});
  }
  ++n_;
  return {};
}

NoiseResult<HandshakeState> HandshakeState::create(std::string_view protocol_name, Role role,
                                                   base::SecretBytes static_private, base::ByteView prologue,
                                                   std::optional<base::SecretBytes> ephemeral_private) {
  if (protocol_name != PROTOCOL_NAME) return std::unexpected(NoiseError{NoiseError::Kind::UnsupportedProtocol});
  if (static_private.size() != KEY_LEN) return std::unexpected(NoiseError{NoiseError::Kind::BadKey});
  return create(protocol_name, role, KeyPair::from_private(std::move(static_private)), prologue,
                std::move(ephemeral_private));
}

NoiseResult<HandshakeState> HandshakeState::create(std::string_view protocol_name, Role role, KeyPair static_keys,
                                                   base::ByteView prologue,
                                                   std::optional<base::SecretBytes> ephemeral_private) {
  if (protocol_name != PROTOCOL_NAME) return std::unexpected(NoiseError{NoiseError::Kind::UnsupportedProtocol});
  if (static_keys.private_key.size() != KEY_LEN) return std::unexpected(NoiseError{NoiseError::Kind::BadKey});
  if (ephemeral_private && ephemeral_private->size() != KEY_LEN) {
    return std::unexpected(NoiseError{NoiseError::Kind::BadKey});
  }

  HandshakeState hs;
  hs.role_ = role;
  // The name is longer than the hash, so h starts as its hash.
  crypto::blake2s({base::as_bytes(protocol_name)}, hs.h_);
  hs.ck_ = base::SecretBytes::from(hs.h_);
  hs.mix_hash(prologue);
  hs.s_pub_ = static_keys.public_key;
  hs.s_priv_ = std::move(static_keys.private_key);
  if (ephemeral_private) {
    hs.e_pub_ = public_key_of(*ephemeral_private);
    hs.e_priv_ = std::move(*ephemeral_private);
  }
  return hs;
}

bool HandshakeState::is_my_turn() const {
  if (broken_ || step_ >= 3) return false;
  const bool initiator_writes = step_ % 2 == 0;
  return initiator_writes == (role_ == Role::Initiator);
}

void HandshakeState::mix_hash(base::ByteView data) { crypto::blake2s({h_, data}, h_); }

void HandshakeState::mix_key(base::ByteView ikm) {
  base::SecretBytes ck;
  base::SecretBytes key;
  hkdf2(ck_.view(), ikm, ck, key);
  ck_ = std::move(ck);
  cipher_ = CipherState(std::move(key));
}

NoiseResult<void> HandshakeState::encrypt_and_hash(base::ByteView plaintext, base::Bytes& out) {
  const std::size_t start = out.size();
  auto r = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (!r) return r;
  mix_hash(base::ByteView(out).subspan(start));
  return {};
}

NoiseResult<void> HandshakeState::decrypt_and_hash(base::ByteView ciphertext, base::Bytes& out) {
  auto r = cipher_.decrypt_with_ad(h_, ciphertext, out);
  if (!r) return r;
  mix_hash(ciphertext);
  return {};
}

NoiseResult<void> HandshakeState::dh_mix_keys(bool local_ephemeral, bool remote_ephemeral) {
  return dh_mix(local_ephemeral ? e_priv_ : s_priv_, remote_ephemeral ? *re_ : *rs_);
}

NoiseResult<void> HandshakeState::dh_mix(const base::SecretBytes& local_private, const PublicKey& remote) {
  base::SecretBytes shared(DH_LEN);
  if (!crypto::x25519(std::span<std::uint8_t, DH_LEN>(shared.data(), DH_LEN), local_private.view(), remote.view())) {
    return fail(NoiseError::Kind::BadPublicKey);
  }
  mix_key(shared.view());
  return {};
}

NoiseResult<void> HandshakeState::fail(NoiseError::Kind kind) {
  broken_ = true;
  return std::unexpected(NoiseError{kind});
}

NoiseResult<void> HandshakeState::write_message(base::ByteView payload, base::Bytes& out) {
  if (broken_) return std::unexpected(NoiseError{NoiseError::Kind::Broken});
  if (!is_my_turn()) return std::unexpected(NoiseError{NoiseError::Kind::WrongTurn});
  out.clear();
  const bool initiator = role_ == Role::Initiator;
  const MessagePattern& pattern = XX[static_cast<std::size_t>(step_)];
  for (std::size_t i = 0; i < pattern.count; ++i) {
    NoiseResult<void> r;
    switch (pattern.tokens[i]) {
      case Token::E:
        if (e_priv_.empty()) {
          e_priv_ = random_private_key();
          e_pub_ = public_key_of(e_priv_);
        }
        out.insert(out.end(), e_pub_.bytes().begin(), e_pub_.bytes().end());
        mix_hash(e_pub_.view());
        break;
      case Token::S:
        r = encrypt_and_hash(s_pub_.view(), out);
        break;
      case Token::EE:
      case Token::ES:
      case Token::SE: {
        const auto [local_ephemeral, remote_ephemeral] = dh_keys(pattern.tokens[i], initiator);
        r = dh_mix_keys(local_ephemeral, remote_ephemeral);
        break;
      }
    }
    if (!r) return fail(r.error().kind);
  }
  if (auto r = encrypt_and_hash(payload, out); !r) return fail(r.error().kind);
  if (out.size() > MAX_MESSAGE_LEN) return fail(NoiseError::Kind::TooLong);
  ++step_;
  return {};
}

NoiseResult<void> HandshakeState::read_message(base::ByteView message, base::Bytes& payload) {
  if (broken_) return std::unexpected(NoiseError{NoiseError::Kind::Broken});
  if (step_ >= 3 || is_my_turn()) return std::unexpected(NoiseError{NoiseError::Kind::WrongTurn});
  if (message.size() > MAX_MESSAGE_LEN) return fail(NoiseError::Kind::TooLong);
  const bool initiator = role_ == Role::Initiator;
  base::ByteReader reader(message);
  const MessagePattern& pattern = XX[static_cast<std::size_t>(step_)];
  for (std::size_t i = 0; i < pattern.count; ++i) {
    NoiseResult<void> r;
    switch (pattern.tokens[i]) {
      case Token::E: {
        auto bytes = reader.bytes(DH_LEN);
        if (!bytes) return fail(NoiseError::Kind::Truncated);
        re_ = PublicKey::from_bytes(*bytes);
        mix_hash(*bytes);
        break;
      }
      case Token::S: {
        auto bytes = reader.bytes(cipher_.has_key() ? DH_LEN + AEAD_TAG_LEN : DH_LEN);
        if (!bytes) return fail(NoiseError::Kind::Truncated);
        base::Bytes key;
        r = decrypt_and_hash(*bytes, key);
        if (r) rs_ = PublicKey::from_bytes(key);
        break;
      }
      case Token::EE:
      case Token::ES:
      case Token::SE: {
        const auto [local_ephemeral, remote_ephemeral] = dh_keys(pattern.tokens[i], initiator);
        r = dh_mix_keys(local_ephemeral, remote_ephemeral);
        break;
      }
    }
    if (!r) return fail(r.error().kind);
  }
  base::Bytes plain;
  if (auto r = decrypt_and_hash(reader.rest(), plain); !r) return fail(r.error().kind);
  payload = std::move(plain);
  ++step_;
  return {};
}

NoiseResult<base::SecretBytes> HandshakeState::split() {
  if (broken_) return std::unexpected(NoiseError{NoiseError::Kind::Broken});
  if (!is_finished()) return std::unexpected(NoiseError{NoiseError::Kind::NotFinished});
  base::SecretBytes k1;
  base::SecretBytes k2;
  hkdf2(ck_.view(), {}, k1, k2);
  base::SecretBytes out(SPLIT_LEN);
  std::copy(k1.view().begin(), k1.view().end(), out.data());
  std::copy(k2.view().begin(), k2.view().end(), out.data() + crypto::AEAD_KEY_LEN);
  // The handshake is over: nothing of it may derive further keys.
  ck_.wipe();
  e_priv_.wipe();
  cipher_ = CipherState();
  broken_ = true;
  return out;
}

}  // namespace lumaro::transport::noise
