#include "lumaro/transport/spake2.h"

#include <algorithm>

#include <sodium.h>

#include "lumaro/transport/crypto.h"

namespace lumaro::transport::spake2 {
namespace {

using Point = std::array<std::uint8_t, POINT_LEN>;

// The blinding points of sides A and B, compressed.
constexpr Point M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                     0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                     0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// The neutral element, as the group operations encode it.
constexpr Point NEUTRAL = {0x01};

constexpr std::string_view PASSWORD_INFO = "SPAKE2 pw";
// Bytes of HKDF output per password scalar: 16 more than a scalar, so the reduction is unbiased.
constexpr std::size_t PASSWORD_HASH_LEN = 48;

std::uint8_t side_letter(Side side) { return side == Side::A ? 'A' : 'B'; }

// A 32-byte group value that is wiped when it goes out of scope.
struct Wiped {
  Point bytes{};
  ~Wiped() { base::secure_wipe(bytes.data(), bytes.size()); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
};

// HKDF output read as a big-endian number, reduced mod L (little-endian result).
base::SecretBytes password_scalar(base::ByteView password) {
  const base::SecretBytes okm = crypto::hkdf_sha256({}, password, base::as_bytes(PASSWORD_INFO), PASSWORD_HASH_LEN);
  base::SecretBytes wide(crypto_core_ed25519_NONREDUCEDSCALARBYTES);
  std::reverse_copy(okm.view().begin(), okm.view().end(), wide.data());
  base::SecretBytes w(SCALAR_LEN);
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
}

// Below L and not zero.
bool is_canonical_scalar(const base::SecretBytes& scalar) {
  if (scalar.size() != SCALAR_LEN || sodium_is_zero(scalar.data(), scalar.size())) return false;
  base::SecretBytes wide(crypto_core_ed25519_NONREDUCEDSCALARBYTES);
  std::copy(scalar.view().begin(), scalar.view().end(), wide.data());
  Wiped reduced;
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  return scalar.equals(reduced.bytes);
}

}  // namespace

std::string Spake2Error::text() const {
  switch (kind) {
    case Kind::WrongLength:
      return "pairing message has the wrong length";
    case Kind::WrongSide:
      return "pairing message names the wrong side";
    case Kind::BadPoint:
      return "pairing message carries an invalid point";
    case Kind::BadScalar:
      return "invalid pairing scalar";
    case Kind::Failed:
      return "pairing computation failed";
  }
  return "unknown pairing error";
}

bool is_valid_point(base::ByteView point) {
  return point.size() == POINT_LEN && crypto_core_ed25519_is_valid_point(point.data()) == 1;
}

Spake2Result<Spake2> Spake2::start(Side side, base::ByteView password, base::ByteView id_a, base::ByteView id_b) {
  if (sodium_init() < 0) return std::unexpected(Spake2Error{Spake2Error::Kind::Failed});
  base::SecretBytes scalar(SCALAR_LEN);
  crypto_core_ed25519_scalar_random(scalar.data());
  return start_with_scalar(side, password, id_a, id_b, std::move(scalar));
}

Spake2Result<Spake2> Spake2::start_with_scalar(Side side, base::ByteView password, base::ByteView id_a,
                                               base::ByteView id_b, base::SecretBytes scalar) {
  if (!is_canonical_scalar(scalar)) return std::unexpected(Spake2Error{Spake2Error::Kind::BadScalar});
  Spake2 s;
  s.side_ = side;
  s.password_ = base::SecretBytes::from(password);
  s.id_a_.assign(id_a.begin(), id_a.end());
  s.id_b_.assign(id_b.begin(), id_b.end());
  s.w_ = password_scalar(password);
  s.scalar_ = std::move(scalar);

  // Both terms lie in the prime-order subgroup, and so does their sum: the neutral element is the
  // only invalid point it can be.
  Wiped own_base;
  Wiped blind;
  Point own{};
  if (crypto_scalarmult_ed25519_base_noclamp(own_base.data(), s.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), s.w_.data(), (side == Side::A ? M : N).data()) != 0 ||
      crypto_core_ed25519_add(own.data(), own_base.data(), blind.data()) != 0 || own == NEUTRAL) {
    return std::unexpected(Spake2Error{Spake2Error::Kind::Failed});
  }
  s.message_[0] = side_letter(side);
  std::copy(own.begin(), own.end(), s.message_.begin() + 1);
  return s;
}

Spake2Result<base::SecretBytes> Spake2::finish(base::ByteView peer_message) {
  // Whatever happens, this exchange is over.
  struct Spent {
    Spake2& s;
    ~Spent() {
      s.password_.wipe();
      s.w_.wipe();
      s.scalar_.wipe();
    }
  } spent{*this};

  if (scalar_.empty()) return std::unexpected(Spake2Error{Spake2Error::Kind::Failed});
  if (peer_message.size() != MESSAGE_LEN) return std::unexpected(Spake2Error{Spake2Error::Kind::WrongLength});
  const Side peer_side = side_ == Side::A ? Side::B : Side::A;
  if (peer_message[0] != side_letter(peer_side)) return std::unexpected(Spake2Error{Spake2Error::Kind::WrongSide});
  const base::ByteView peer_point = peer_message.subspan(1);

  // K = x·(Y* − w·N) as x·Y* − (x·w)·N. The multiplication by the peer's point refuses exactly
  // the points is_valid_point refuses (and with x in 1..L−1 nothing else), so it is that check.
  Wiped peer_times_x;
  if (crypto_scalarmult_ed25519_noclamp(peer_times_x.data(), scalar_.data(), peer_point.data()) != 0) {
    return std::unexpected(Spake2Error{Spake2Error::Kind::BadPoint});
  }
  Wiped xw;
  Wiped blind;
  Wiped k;
  crypto_core_ed25519_scalar_mul(xw.data(), scalar_.data(), w_.data());
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), xw.data(), (peer_side == Side::A ? M : N).data()) != 0 ||
      crypto_core_ed25519_sub(k.data(), peer_times_x.data(), blind.data()) != 0 || k.bytes == NEUTRAL) {
    return std::unexpected(Spake2Error{Spake2Error::Kind::Failed});
  }

  const base::ByteView own_point = base::ByteView(message_).subspan(1);
  const base::ByteView point_a = side_ == Side::A ? own_point : peer_point;
  const base::ByteView point_b = side_ == Side::A ? peer_point : own_point;
  crypto::Digest pw_hash = crypto::sha256(password_.view());
  const crypto::Digest id_a_hash = crypto::sha256(id_a_);
  const crypto::Digest id_b_hash = crypto::sha256(id_b_);
  crypto::Digest secret = crypto::sha256({pw_hash, id_a_hash, id_b_hash, point_a, point_b, k.bytes});
  base::SecretBytes out = base::SecretBytes::from(secret);
  base::secure_wipe(secret.data(), secret.size());
  base::secure_wipe(pw_hash.data(), pw_hash.size());
  return out;
}

}  // namespace lumaro::transport::spake2
