// Minisign signatures (Ed25519 over libsodium): the public key, the signature file and their check.
//
// A public key is "Ed", an 8-byte key id and a 32-byte Ed25519 key, in base64 on the line after an
// untrusted comment. A signature file has four lines: "untrusted comment: ...", the base64 of the
// algorithm ("Ed": the file itself is signed, "ED": its BLAKE2b-512 hash is), the key id and the
// 64-byte signature, "trusted comment: {text}", and the base64 of the 64-byte global signature over
// the signature followed by the trusted comment's text.
//
// Parsing is strict: base64 of the exact length with its padding and no other character, the lines
// as minisign writes them, each ending in "\n" or "\r\n" (the last one may have neither), nothing
// before or after. The functions keep no state and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lumaro::desktop {

struct MinisignError {
  enum class Kind : std::uint8_t {
    KeyLines,             // the key text is neither a key file nor its base64 line
    KeyComment,           // the key file's first line is not an untrusted comment
    KeyBase64,            // the key line is not base64 of 42 bytes
    KeyAlgorithm,         // the key is not an Ed25519 key
    SignatureLines,       // the signature text is not four lines
    UntrustedComment,     // the first line is not an untrusted comment
    SignatureBase64,      // the second line is not base64 of 74 bytes
    SignatureAlgorithm,   // neither "Ed" nor "ED"
    TrustedComment,       // the third line is not a trusted comment
    GlobalBase64,         // the fourth line is not base64 of 64 bytes
    OtherKey,             // the key ids differ
    FileMismatch,         // the signature over the file (or its hash) does not verify
    TrustedCommentEdited, // the global signature does not verify
    CryptoUnavailable,    // libsodium could not start
  };
  Kind kind;
  std::string text() const;
  bool operator==(const MinisignError&) const = default;
};

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId id{};
  std::array<std::uint8_t, 32> key{};
  bool operator==(const MinisignPublicKey&) const = default;
};

enum class MinisignAlgorithm : std::uint8_t {
  Plain,   // "Ed": the file's bytes are signed
  Hashed,  // "ED": the file's BLAKE2b-512 hash is signed
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Hashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;  // after "untrusted comment: "
  std::string trusted_comment;    // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
  bool operator==(const MinisignSignature&) const = default;
};

// A key file's text (its two lines) or its base64 line alone.
std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text);
std::expected<MinisignSignature, MinisignError> parse_minisign_signature(std::string_view text);

// The trusted comment when `signature_text` is a signature of `file` by `key`: the algorithm is
// known, the key ids are equal, the signature verifies over the file (or its hash) and the global
// signature over the signature and the trusted comment.
std::expected<std::string, MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view file,
                                                          std::string_view signature_text);

}  // namespace lumaro::desktop
