// SPAKE2 over the Ed25519 group with asymmetric sides A and B. A message is 33 bytes: the side
// letter ('A' = 0x41 or 'B' = 0x42), then a compressed Edwards point.
//
//   w  = HKDF-SHA256(no salt, password, "SPAKE2 pw", 48 bytes) as a big-endian number mod L
//   A sends X* = x·G + w·M, B sends Y* = y·G + w·N
//   K  = x·(Y* − w·N) = y·(X* − w·M)
//   secret = SHA-256(SHA-256(password) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ X* ‖ Y* ‖ K)
//
// A received point is refused unless it is canonical, on the curve, in the prime-order subgroup
// and not of small order; every group operation's result is checked. The password, w, the
// random scalar and K live in SecretBytes. One object runs one exchange; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "lumaro/base/bytes.h"
#include "lumaro/base/secret_bytes.h"

namespace lumaro::transport::spake2 {

inline constexpr std::size_t POINT_LEN = 32;
inline constexpr std::size_t SCALAR_LEN = 32;
inline constexpr std::size_t MESSAGE_LEN = 1 + POINT_LEN;
inline constexpr std::size_t SECRET_LEN = 32;

using Message = std::array<std::uint8_t, MESSAGE_LEN>;

enum class Side : std::uint8_t { A, B };

struct Spake2Error {
  enum class Kind : std::uint8_t {
    WrongLength,  // the peer's message is not 33 bytes
    WrongSide,    // the peer's side letter is not the other side's
    BadPoint,     // the peer's point is not a valid prime-order point
    BadScalar,    // a fixed scalar that is not 32 bytes, is zero or not below L
    Failed,       // a group operation gave the neutral element or an invalid point
  };
  Kind kind;

  std::string text() const;
  bool operator==(const Spake2Error&) const = default;
};

template <class T>
using Spake2Result = std::expected<T, Spake2Error>;

// True for a 32-byte canonical encoding of a prime-order point that is not of small order.
bool is_valid_point(base::ByteView point);

class Spake2 {
 public:
  // Draws a fresh random scalar.
  static Spake2Result<Spake2> start(Side side, base::ByteView password, base::ByteView id_a, base::ByteView id_b);
  // With a fixed 32-byte little-endian scalar (known-answer tests).
  static Spake2Result<Spake2> start_with_scalar(Side side, base::ByteView password, base::ByteView id_a,
                                                base::ByteView id_b, base::SecretBytes scalar);

  Spake2(Spake2&&) noexcept = default;
  Spake2& operator=(Spake2&&) noexcept = default;

  Side side() const { return side_; }
  const Message& message() const { return message_; }

  // The 32-byte shared secret from the peer's message. The object's secrets are wiped either way.
  Spake2Result<base::SecretBytes> finish(base::ByteView peer_message);

 private:
  Spake2() = default;

  Side side_ = Side::A;
  base::SecretBytes password_;
  base::Bytes id_a_;
  base::Bytes id_b_;
  base::SecretBytes w_;
  base::SecretBytes scalar_;
  Message message_{};
};

}  // namespace lumaro::transport::spake2
