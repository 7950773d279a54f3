// Long-lived X25519 keys and the six-digit pairing code.
//
// PublicKey is a plain 32-byte value (freely copied, compared byte for byte, hashable).
// Private keys are 32 raw bytes kept unclamped in SecretBytes; clamping happens inside X25519.
// The hexadecimal form is 64 lower-case digits; the fingerprint is the first 8 bytes of the
// key's SHA-256 digest as four dash-separated groups of four lower-case digits.
// PairingCode holds six ASCII digits and wipes them when it is dropped or overwritten.
// None of these fail except the parsers (no value); a failing random source, or a private key
// that is not 32 bytes (check lengths read from storage first), aborts the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumaro/base/bytes.h"
#include "lumaro/base/secret_bytes.h"

namespace lumaro::transport {

inline constexpr std::size_t KEY_LEN = 32;

using KeyBytes = std::array<std::uint8_t, KEY_LEN>;

class PublicKey {
 public:
  PublicKey() = default;  // all zeros (not a valid key)
  explicit constexpr PublicKey(const KeyBytes& bytes) : bytes_(bytes) {}
  // Nothing unless `bytes` is exactly 32 bytes long.
  static std::optional<PublicKey> from_bytes(base::ByteView bytes);

  const KeyBytes& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }

  bool operator==(const PublicKey&) const = default;
  auto operator<=>(const PublicKey&) const = default;

 private:
  KeyBytes bytes_{};
};

// 32 bytes from the system's random source.
base::SecretBytes random_private_key();

// X25519 of the private key with the base point; the private key must be 32 bytes.
PublicKey public_key_of(const base::SecretBytes& private_key);

// False for keys of small order, those whose X25519 with any private key is all zeros (found by
// their encodings, without curve arithmetic).
bool is_valid_public_key(const PublicKey& key);

// A fresh identity: a random private key and its public key.
struct KeyPair {
  base::SecretBytes private_key;
  PublicKey public_key;

  static KeyPair generate();
  // The pair of an existing 32-byte private key (taken over).
  static KeyPair from_private(base::SecretBytes private_key);
};

std::string hex_key(const PublicKey& key);
// Exactly 64 ASCII hexadecimal digits, either case; anything else gives nothing.
std::optional<KeyBytes> parse_hex_key(std::string_view text);
std::string key_fingerprint(const PublicKey& key);

// Six ASCII digits, most significant first.
class PairingCode {
 public:
  static constexpr std::size_t LEN = 6;

  // Fills its buffer with random bytes.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // Uniform over 000000..999999 from the system's random source.
  static PairingCode generate();
  // The same draw from another source (tests script it).
  static PairingCode generate_with(const RandomSource& random);
  // Spaces and '-' are skipped; exactly six digits give a code; any other character or a
  // seventh digit gives nothing.
  static std::optional<PairingCode> parse(std::string_view text);

  PairingCode(const PairingCode& other) = default;
  PairingCode& operator=(const PairingCode& other);
  ~PairingCode();

  // The six digits (a view into this code).
  std::string_view as_str() const { return {digits_.data(), digits_.size()}; }
  // "123 456".
  std::string to_string() const;
  base::ByteView bytes() const { return base::as_bytes(as_str()); }

  bool operator==(const PairingCode& other) const;

 private:
  PairingCode() = default;
  std::array<char, LEN> digits_{};
};

}  // namespace lumaro::transport

template <>
struct std::hash<lumaro::transport::PublicKey> {
  std::size_t operator()(const lumaro::transport::PublicKey& key) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | key.bytes()[i];
    return h;
  }
};
