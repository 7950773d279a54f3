/*
 * Wraps libsodium and OpenSSL as the hashes, key derivation, key agreement and authenticated
 * encryption of the transport. SHA-256, X25519 and ChaCha20-Poly1305 come from libsodium, which is
 * initialised on first use; BLAKE2s and its HMAC come from OpenSSL. A length that fails its check
 * or a library that fails to set up ends the process, whereas an unusable peer point or a tag that
 * does not match is returned as false.
 */
#include "lumaro/transport/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include "lumaro/base/panic.h"

namespace lumaro::transport::crypto {
namespace {

[[noreturn]] void fatal(const char* what, std::source_location where = std::source_location::current()) {
  std::fprintf(stderr, "fatal: %s\n", what);
  base::panic(what, where);
}

void ensure_sodium() {
  // A function-local static is initialised once even when several threads arrive together;
  // sodium_init gives 1, not an error, if the library was already set up.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium failed to initialise");
}

const EVP_MD* blake2s_md() {
  // Fetched once and kept for the life of the process, since a fetch searches the providers;
  // callers must not free it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) fatal("BLAKE2S-256 is not available");
  return md;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal("HMAC is not available");
  return mac;
}

// libsodium declares its message pointers non-null even for empty messages.
std::uint8_t EMPTY_MESSAGE[1] = {0};
std::uint8_t* message_ptr(std::span<std::uint8_t> m) { return m.empty() ? EMPTY_MESSAGE : m.data(); }

void check_len(std::size_t actual, std::size_t wanted, const char* what) {
  if (actual != wanted) fatal(what);
}

}  // namespace

Digest sha256(Parts parts) {
  ensure_sodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // Parts are joined without separators: "ab" then "c" gives the same digest as "a" then "bc", so
  // a caller that needs them distinct must encode the lengths.
  for (base::ByteView p : parts) crypto_hash_sha256_update(&st, p.data(), p.size());
  Digest out{};
  crypto_hash_sha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

void hmac_sha256(base::ByteView key, Parts parts, HashOut out) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (base::ByteView p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  // out is written only after the last part is read, so it may overlap a part; hkdf_sha256_expand
  // relies on this.
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is wiped rather than left on the stack.
  sodium_memzero(&st, sizeof st);
}

void hkdf_sha256_extract(base::ByteView salt, base::ByteView ikm, HashOut prk) {
  static constexpr std::array<std::uint8_t, HASH_LEN> zero_salt{};
  // An empty salt is replaced by one hash length of zeros, as RFC 5869 lays down.
  hmac_sha256(salt.empty() ? base::ByteView(zero_salt) : salt, {ikm}, prk);
}

base::SecretBytes hkdf_sha256_expand(base::ByteView prk, base::ByteView info, std::size_t length) {
  // The block counter is a single byte and must not wrap, which limits the output to 255 blocks of
  // 32 bytes, 8160 in all.
  if (length == 0 || length > HKDF_SHA256_MAX) fatal("hkdf length out of range");
  base::SecretBytes out(length);
  std::array<std::uint8_t, HASH_LEN> block{};
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < length; ++i) {
    const std::uint8_t counter[1] = {i};
    // Each block chains on the one before it, and the first has none. For 42 bytes, block 1 gives
    // 32 and block 2 the last 10.
    const base::ByteView previous = i == 1 ? base::ByteView() : base::ByteView(block);
    hmac_sha256(prk, {previous, info, counter}, block);
    const std::size_t n = std::min(HASH_LEN, length - done);
    std::copy_n(block.begin(), n, out.data() + done);
    done += n;
  }
  sodium_memzero(block.data(), block.size());
  return out;
}

base::SecretBytes hkdf_sha256(base::ByteView salt, base::ByteView ikm, base::ByteView info, std::size_t length) {
  std::array<std::uint8_t, HASH_LEN> prk{};
  hkdf_sha256_extract(salt, ikm, prk);
  base::SecretBytes out = hkdf_sha256_expand(prk, info, length);
  sodium_memzero(prk.data(), prk.size());
  return out;
}

void blake2s(Parts parts, HashOut out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) != 1) fatal("BLAKE2s init failed");
  for (base::ByteView p : parts) {
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) fatal("BLAKE2s update failed");
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != HASH_LEN) fatal("BLAKE2s final failed");
  EVP_MD_CTX_free(ctx);
}

void hmac_blake2s(base::ByteView key, Parts parts, HashOut out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  if (ctx == nullptr) fatal("HMAC context allocation failed");
  // The array is writable because the parameter constructor takes a plain char pointer; the length
  // 0 given there means up to the terminator.
  char digest_name[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) fatal("HMAC-BLAKE2s init failed");
  for (base::ByteView p : parts) {
    if (EVP_MAC_update(ctx, p.data(), p.size()) != 1) fatal("HMAC-BLAKE2s update failed");
  }
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != HASH_LEN) fatal("HMAC-BLAKE2s final failed");
  EVP_MAC_CTX_free(ctx);
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

bool x25519(std::span<std::uint8_t, DH_LEN> out, base::ByteView scalar, base::ByteView point) {
  ensure_sodium();
  check_len(scalar.size(), crypto_scalarmult_SCALARBYTES, "x25519 scalar length");
  check_len(point.size(), crypto_scalarmult_BYTES, "x25519 point length");
  // Fails when the shared result is all zero, as a low-order point from the peer produces; such a
  // secret would not depend on the scalar, so callers must stop on false.
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return false;
  }
  return true;
}

void x25519_base(std::span<std::uint8_t, DH_LEN> out, base::ByteView scalar) {
  ensure_sodium();
  check_len(scalar.size(), crypto_scalarmult_SCALARBYTES, "x25519 scalar length");
  crypto_scalarmult_base(out.data(), scalar.data());
}

// Encrypts into cipher, which must be as long as plain, and puts the tag apart from it. A nonce
// must not be used twice with the same key.
bool aead_seal(base::ByteView key, const AeadNonce& nonce, base::ByteView ad, base::ByteView plain,
               std::span<std::uint8_t> cipher, std::span<std::uint8_t, AEAD_TAG_LEN> tag) {
  ensure_sodium();
  check_len(key.size(), crypto_aead_chacha20poly1305_ietf_KEYBYTES, "aead key length");
  check_len(cipher.size(), plain.size(), "aead output length");
  unsigned long long tag_len = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      message_ptr(cipher), tag.data(), &tag_len, plain.empty() ? EMPTY_MESSAGE : plain.data(), plain.size(), ad.data(),
      ad.size(), nullptr, nonce.data(), key.data());
  return rc == 0 && tag_len == AEAD_TAG_LEN;
}

// False means the tag does not fit the key, nonce, associated data and ciphertext; the contents of
// plain must then not be used.
bool aead_open(base::ByteView key, const AeadNonce& nonce, base::ByteView ad, base::ByteView cipher,
               std::span<const std::uint8_t, AEAD_TAG_LEN> tag, std::span<std::uint8_t> plain) {
  ensure_sodium();
  check_len(key.size(), crypto_aead_chacha20poly1305_ietf_KEYBYTES, "aead key length");
  check_len(plain.size(), cipher.size(), "aead output length");
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(message_ptr(plain), nullptr,
                                                            cipher.empty() ? EMPTY_MESSAGE : cipher.data(),
                                                            cipher.size(), tag.data(), ad.data(), ad.size(),
                                                            nonce.data(), key.data()) == 0;
}

bool aead_seal_in_place(base::ByteView key, const AeadNonce& nonce, base::ByteView ad,
                        std::span<std::uint8_t> message, std::span<std::uint8_t, AEAD_TAG_LEN> tag) {
  return aead_seal(key, nonce, ad, message, message, tag);
}

bool aead_open_in_place(base::ByteView key, const AeadNonce& nonce, base::ByteView ad,
                        std::span<std::uint8_t> message, std::span<const std::uint8_t, AEAD_TAG_LEN> tag) {
  return aead_open(key, nonce, ad, message, tag, message);
}

// The 64-bit counter fills bytes 4 to 11 behind four zero bytes: counter 1 gives eleven zeros and
// then 01.
AeadNonce nonce_be(std::uint64_t counter) {
  AeadNonce n{};
  base::store_be<std::uint64_t>(std::span<std::uint8_t, 8>(n.data() + 4, 8), counter);
  return n;
}

// As nonce_be but lowest byte first: counter 1 puts 01 at byte 4. Both ends of a channel must use
// the same order.
AeadNonce nonce_le(std::uint64_t counter) {
  AeadNonce n{};
  base::store_le<std::uint64_t>(std::span<std::uint8_t, 8>(n.data() + 4, 8), counter);
  return n;
}

}  // namespace lumaro::transport::crypto
