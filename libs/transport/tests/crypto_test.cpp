/*
 * Checks the crypto wrappers against fixed published results, so that a swapped argument, wrong
 * byte order or changed algorithm shows up. It also covers what callers rely on beyond the
 * algorithms: input given in pieces equals the joined input, sealing and opening work in place,
 * and refused operations report failure.
 */
#include "lumaro/transport/crypto.h"

#include <string>

#include <gtest/gtest.h>

#include "lumaro/test_support/bytes.h"


namespace lumaro::transport::crypto {
namespace {

using test_support::hex;
using test_support::unhex;

TEST(Crypto, HashesAndMacsMatchPublishedValues) {
  EXPECT_EQ(hex(sha256(base::as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The pieces are hashed as one run of bytes with no separator, so where the input is split does
  // not change the digest.
  EXPECT_EQ(hex(sha256({base::as_bytes("a"), base::as_bytes("bc")})), hex(sha256(base::as_bytes("abc"))));

  Digest out{};
  hmac_sha256(base::Bytes(20, 0x0b), {base::as_bytes("Hi "), base::as_bytes("There")}, out);
  EXPECT_EQ(hex(out), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");

  blake2s({base::as_bytes("abc")}, out);
  EXPECT_EQ(hex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  hmac_blake2s(base::as_bytes("key"), {base::as_bytes("The quick brown fox "), base::as_bytes("jumps over the lazy dog")},
               out);
  EXPECT_EQ(hex(out), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
}

TEST(Crypto, HkdfMatchesRfc5869) {
  // The arguments are salt, input key, info and length. The first three are all plain bytes, so
  // the compiler would not notice a swap. 42 bytes are more than one 32-byte SHA-256 block, so the
  // expand step has to run twice and cut the second block to 10 bytes.
  const base::SecretBytes okm = hkdf_sha256(unhex("000102030405060708090a0b0c"), base::Bytes(22, 0x0b),
                                      unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hex(okm.view()), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  const base::SecretBytes no_salt = hkdf_sha256({}, base::Bytes(22, 0x0b), {}, 42);
  EXPECT_EQ(hex(no_salt.view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, AeadMatchesRfc8439AndRefusesTampering) {
  base::Bytes key(32);
  // Gives the bytes 0x80 to 0x9f in order.
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  AeadNonce nonce{};
  const base::Bytes n = unhex("070000004041424344454647");
  std::copy(n.begin(), n.end(), nonce.begin());
  const base::Bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  base::Bytes msg(text.begin(), text.end());
  std::array<std::uint8_t, AEAD_TAG_LEN> tag{};
  // msg now holds the ciphertext at the same length; the tag is kept apart.
  ASSERT_TRUE(aead_seal_in_place(key, nonce, ad, msg, tag));
  EXPECT_EQ(hex(msg) + hex(tag),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
            "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
            "86cec64b61161ae10b594f09e26a7e902ecbd0600691");

  // Each refused open works on its own copy, so msg stays sealed for the final open that must
  // succeed.
  base::Bytes tampered = msg;
  tampered[5] ^= 0x01;
  EXPECT_FALSE(aead_open_in_place(key, nonce, ad, tampered, tag));
  base::Bytes copy = msg;
  // Same key, data and tag, but another nonce: this alone must make the open fail.
  EXPECT_FALSE(aead_open_in_place(key, nonce_be(1), ad, copy, tag));
  ASSERT_TRUE(aead_open_in_place(key, nonce, ad, msg, tag));
  EXPECT_EQ(std::string(msg.begin(), msg.end()), text);
}

TEST(Crypto, NonceLayouts) {
  // Both layouts put four zero bytes first and then the 64-bit counter; only the byte order of the
  // counter differs. Both ends of a channel must use the same one.
  EXPECT_EQ(hex(nonce_be(0x0102030405060708ULL)), "000000000102030405060708");
  EXPECT_EQ(hex(nonce_le(0x0102030405060708ULL)), "000000000807060504030201");
}

TEST(Crypto, X25519RefusesAllZeroResult) {
  std::array<std::uint8_t, DH_LEN> out{};
  // Filled with 0xaa first, so the zeros found afterwards show that the refused call overwrote the
  // output.
  out.fill(0xaa);
  EXPECT_FALSE(x25519(out, base::Bytes(32, 0x11), base::Bytes(32, 0)));
  EXPECT_EQ(hex(out), std::string(64, '0'));
}

}  // namespace
}  // namespace lumaro::transport::crypto
