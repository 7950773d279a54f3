#include "lumaro/transport/keys.h"

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/transport/crypto.h"

namespace lumaro::transport {
namespace {

base::Bytes unhex(std::string_view s) {
  auto k = parse_hex_key(s);
  EXPECT_TRUE(k.has_value()) << s;
  return k ? base::Bytes(k->begin(), k->end()) : base::Bytes{};
}

TEST(Keys, PublicKeyOfMatchesRfc7748) {
  base::SecretBytes priv =
      base::SecretBytes::from(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const PublicKey pub = public_key_of(priv);
  EXPECT_EQ(hex_key(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(key_fingerprint(pub), "300c-9c96-03b9-2a4b");
  EXPECT_TRUE(is_valid_public_key(pub));
}

TEST(Keys, GeneratedPairsAreDistinctAndValid) {
  KeyPair a = KeyPair::generate();
  KeyPair b = KeyPair::generate();
  EXPECT_EQ(a.private_key.size(), KEY_LEN);
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(public_key_of(a.private_key), a.public_key);
  EXPECT_TRUE(is_valid_public_key(a.public_key));
  const std::string fp = key_fingerprint(a.public_key);
  ASSERT_EQ(fp.size(), 19u);
  EXPECT_EQ(fp[4], '-');
  EXPECT_EQ(fp[9], '-');
  EXPECT_EQ(fp[14], '-');
}

constexpr const char* SMALL_ORDER_KEYS[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(Keys, SmallOrderKeysAreInvalid) {
  for (const char* hex : SMALL_ORDER_KEYS) {
    EXPECT_FALSE(is_valid_public_key(PublicKey(*parse_hex_key(hex)))) << hex;
  }
}

// The check reads encodings only; X25519 itself is the judge: a key is invalid exactly when a
// Diffie-Hellman with it gives all zeros. Each small-order key with the top bit either way, its
// neighbours, and random keys.
TEST(Keys, KeyCheckAgreesWithX25519) {
  std::vector<KeyBytes> keys;
  for (const char* hex : SMALL_ORDER_KEYS) {
    const KeyBytes k = *parse_hex_key(hex);
    for (int delta : {0, -1, 1}) {
      for (std::uint8_t top : {0x00, 0x80}) {
        KeyBytes v = k;
        v[0] = static_cast<std::uint8_t>(v[0] + delta);
        v[31] = static_cast<std::uint8_t>(v[31] | top);
        keys.push_back(v);
      }
    }
  }
  for (int i = 0; i < 32; ++i) keys.push_back(KeyPair::generate().public_key.bytes());
  for (int i = 0; i < 32; ++i) {
    KeyBytes raw{};
    crypto::random_bytes(raw);
    keys.push_back(raw);
  }
  int invalid = 0;
  for (const KeyBytes& k : keys) {
    KeyBytes scalar{};
    crypto::random_bytes(scalar);
    KeyBytes shared{};
    const bool dh_ok = crypto::x25519(shared, scalar, k);
    EXPECT_EQ(is_valid_public_key(PublicKey(k)), dh_ok) << hex_key(PublicKey(k));
    invalid += dh_ok ? 0 : 1;
  }
  EXPECT_GE(invalid, 14);  // each listed key with either top bit
}

TEST(Keys, ParseHexKey) {
  const std::string lower = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });

  ASSERT_TRUE(parse_hex_key(upper).has_value());
  EXPECT_EQ(parse_hex_key(upper), parse_hex_key(lower));
  EXPECT_EQ(hex_key(PublicKey(*parse_hex_key(upper))), lower);  // printing gives lower case back

  const std::string refused[] = {
      lower.substr(0, 63),
      lower + "0",
      "",
      lower.substr(0, 62) + "g0",
      lower.substr(0, 62) + "\xc3\xa9",  // two bytes, but not ASCII
      lower.substr(0, 62) + " 0",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_hex_key(text).has_value()) << text;
}

TEST(Keys, PublicKeyFromBytes) {
  EXPECT_FALSE(PublicKey::from_bytes(base::Bytes(31)).has_value());
  EXPECT_FALSE(PublicKey::from_bytes(base::Bytes(33)).has_value());
  EXPECT_EQ(PublicKey::from_bytes(base::Bytes(32, 7))->bytes()[31], 7);
}

// Plays back 32-bit big-endian values.
PairingCode::RandomSource scripted(std::vector<std::uint32_t> values) {
  auto next = std::make_shared<std::size_t>(0);
  return [values = std::move(values), next](std::span<std::uint8_t> out) {
    ASSERT_EQ(out.size(), 4u);
    ASSERT_LT(*next, values.size());
    base::store_be<std::uint32_t>(std::span<std::uint8_t, 4>(out.data(), 4), values[(*next)++]);
  };
}

TEST(PairingCode, DrawIsUniformByRejection) {
  struct Case {
    std::vector<std::uint32_t> draws;
    const char* code;
  } cases[] = {
      {{0}, "000000"},
      {{42}, "000042"},
      {{4293999999U}, "999999"},
      {{4294000000U, 1234567}, "234567"},  // above the last full block of 1000000: drawn again
      {{0xffffffffU, 4294000001U, 999999}, "999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairingCode::generate_with(scripted(c.draws)).as_str(), c.code);
  }
}

TEST(PairingCode, GeneratedCodesAreSixDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const PairingCode code = PairingCode::generate();
    const std::string_view s = code.as_str();
    ASSERT_EQ(s.size(), 6u);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
    seen.emplace(s);
  }
  EXPECT_GT(seen.size(), 190u);
}

TEST(PairingCode, Parse) {
  struct Case {
    const char* text;
    const char* digits;  // nullptr: refused
  } cases[] = {
      {"123456", "123456"},   {"123-456", "123456"}, {"123 456", "123456"}, {" 1 2-3 4-5 6 ", "123456"},
      {"000000", "000000"},   {"12345", nullptr},    {"1234567", nullptr},  {"12a456", nullptr},
      {"123\xc2\xa0" "456", nullptr},  {"", nullptr},  {"123_456", nullptr},  {"------", nullptr},
  };
  for (const auto& c : cases) {
    const auto code = PairingCode::parse(c.text);
    if (c.digits == nullptr) {
      EXPECT_FALSE(code.has_value()) << c.text;
    } else {
      ASSERT_TRUE(code.has_value()) << c.text;
      EXPECT_EQ(code->as_str(), c.digits);
    }
  }
  EXPECT_EQ(PairingCode::parse("012345")->to_string(), "012 345");
  EXPECT_EQ(*PairingCode::parse("123 456"), *PairingCode::parse("123-456"));
}

TEST(PairingCode, DropWipesDigits) {
  alignas(PairingCode) unsigned char storage[sizeof(PairingCode)];
  auto* code = new (storage) PairingCode(*PairingCode::parse("987654"));
  const char* digits = code->as_str().data();
  code->~PairingCode();
  EXPECT_TRUE(std::all_of(digits, digits + 6, [](char c) { return c == 0; }));
}

}  // namespace
}  // namespace lumaro::transport
