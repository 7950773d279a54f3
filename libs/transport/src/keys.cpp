#include "lumaro/transport/keys.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/transport/crypto.h"

namespace lumaro::transport {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The only encodings (top bit clear) that X25519 with any clamped scalar turns into all zeros:
// the u-coordinates of the points of order 1, 2, 4 and 8 on the curve and its twist (0, 1, p-1
// and the two of order 8), and p and p+1, the other spellings of 0 and 1.
constexpr std::array<KeyBytes, 7> SMALL_ORDER_KEYS = {{
    {},
    {0x01},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// One more than this is the largest multiple of 1000000 that fits in 32 bits.
constexpr std::uint32_t LARGEST_UNBIASED_DRAW = 4293999999U;

}  // namespace

std::optional<PublicKey> PublicKey::from_bytes(base::ByteView bytes) {
  if (bytes.size() != KEY_LEN) return std::nullopt;
  KeyBytes k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return PublicKey(k);
}

base::SecretBytes random_private_key() {
  base::SecretBytes key(KEY_LEN);
  crypto::random_bytes(key.span());
  return key;
}

PublicKey public_key_of(const base::SecretBytes& private_key) {
  KeyBytes pub{};
  crypto::x25519_base(pub, private_key.view());
  return PublicKey(pub);
}

bool is_valid_public_key(const PublicKey& key) {
  KeyBytes u = key.bytes();
  u[31] &= 0x7f;  // X25519 ignores the top bit
  return std::none_of(SMALL_ORDER_KEYS.begin(), SMALL_ORDER_KEYS.end(), [&](const KeyBytes& k) { return k == u; });
}

KeyPair KeyPair::generate() { return from_private(random_private_key()); }

KeyPair KeyPair::from_private(base::SecretBytes private_key) {
  const PublicKey pub = public_key_of(private_key);
  return KeyPair{std::move(private_key), pub};
}

std::string hex_key(const PublicKey& key) {
  std::string out;
  out.reserve(2 * KEY_LEN);
  for (std::uint8_t b : key.bytes()) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 0x0f]);
  }
  return out;
}

std::optional<KeyBytes> parse_hex_key(std::string_view text) {
  if (text.size() != 2 * KEY_LEN) return std::nullopt;
  KeyBytes out{};
  for (std::size_t i = 0; i < KEY_LEN; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string key_fingerprint(const PublicKey& key) {
  const crypto::Digest d = crypto::sha256(key.view());
  return fmt::format("{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}", d[0], d[1], d[2], d[3], d[4], d[5],
                     d[6], d[7]);
}

PairingCode PairingCode::generate() { return generate_with(crypto::random_bytes); }

PairingCode PairingCode::generate_with(const RandomSource& random) {
  std::array<std::uint8_t, 4> raw{};
  std::uint32_t x = 0;
  do {
    random(raw);
    x = base::load_be<std::uint32_t>(raw);
  } while (x > LARGEST_UNBIASED_DRAW);
  x %= 1000000U;
  PairingCode code;
  for (std::size_t i = LEN; i-- > 0;) {
    code.digits_[i] = static_cast<char>('0' + x % 10);
    x /= 10;
  }
  base::secure_wipe(raw.data(), raw.size());
  base::secure_wipe(&x, sizeof x);
  return code;
}

std::optional<PairingCode> PairingCode::parse(std::string_view text) {
  PairingCode code;
  std::size_t n = 0;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    if (c < '0' || c > '9' || n == LEN) return std::nullopt;  // `code` wipes what it collected
    code.digits_[n++] = c;
  }
  if (n != LEN) return std::nullopt;
  return code;
}

PairingCode& PairingCode::operator=(const PairingCode& other) {
  if (this != &other) digits_ = other.digits_;  // the old digits are overwritten in place
  return *this;
}

PairingCode::~PairingCode() { base::secure_wipe(digits_.data(), digits_.size()); }

std::string PairingCode::to_string() const {
  std::string out;
  out.reserve(LEN + 1);
  out.append(digits_.data(), 3);
  out.push_back(' ');
  out.append(digits_.data() + 3, 3);
  return out;
}

bool PairingCode::operator==(const PairingCode& other) const {
  return base::constant_time_equal(bytes(), other.bytes());
}

}  // namespace lumaro::transport
