#include "lumaro/desktop/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace lumaro::desktop {

namespace {

using Kind = MinisignError::Kind;

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::size_t KEY_BYTES = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + crypto_sign_BYTES;

std::unexpected<MinisignError> fail(Kind kind) { return std::unexpected(MinisignError{kind}); }

// The lines of `text`, each ended by "\n" or "\r\n" except perhaps the last; a final line ending
// adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    if (feed == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// Exactly `out.size()` bytes of standard base64 with its padding, and nothing else.
bool decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != sodium_base64_ENCODED_LEN(out.size(), sodium_base64_VARIANT_ORIGINAL) - 1) return false;
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return length == out.size() && end == text.data() + text.size();
}

template <std::size_t N>
void copy_out(std::span<const std::uint8_t> from, std::array<std::uint8_t, N>& to) {
  std::copy_n(from.begin(), N, to.begin());
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool verify_detached(const std::array<std::uint8_t, 64>& signature, std::span<const std::uint8_t> message,
                     const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string MinisignError::text() const {
  switch (kind) {
    case Kind::KeyLines: return "the public key is not a key file or its base64 line";
    case Kind::KeyComment: return "the public key's first line is not an untrusted comment";
    case Kind::KeyBase64: return "the public key is not base64 of 42 bytes";
    case Kind::KeyAlgorithm: return "the public key is not an Ed25519 key";
    case Kind::SignatureLines: return "the signature is not four lines";
    case Kind::UntrustedComment: return "the signature's first line is not an untrusted comment";
    case Kind::SignatureBase64: return "the signature line is not base64 of 74 bytes";
    case Kind::SignatureAlgorithm: return "the signature's algorithm is unknown";
    case Kind::TrustedComment: return "the signature's third line is not a trusted comment";
    case Kind::GlobalBase64: return "the global signature line is not base64 of 64 bytes";
    case Kind::OtherKey: return "the signature was made with another key";
    case Kind::FileMismatch: return "the signature does not match the file";
    case Kind::TrustedCommentEdited: return "the trusted comment was changed";
    case Kind::CryptoUnavailable: return "the signature cannot be checked (libsodium did not start)";
  }
  return "the signature cannot be checked";
}

std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty() || lines.size() > 2) return fail(Kind::KeyLines);
  if (lines.size() == 2 && !lines[0].starts_with(UNTRUSTED_PREFIX)) return fail(Kind::KeyComment);
  std::array<std::uint8_t, KEY_BYTES> raw{};
  if (!decode_exact(lines.back(), raw)) return fail(Kind::KeyBase64);
  if (raw[0] != 'E' || raw[1] != 'd') return fail(Kind::KeyAlgorithm);
  MinisignPublicKey key;
  copy_out(std::span(raw).subspan(2, 8), key.id);
  copy_out(std::span(raw).subspan(10), key.key);
  return key;
}

std::expected<MinisignSignature, MinisignError> parse_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4) return fail(Kind::SignatureLines);
  if (!lines[0].starts_with(UNTRUSTED_PREFIX)) return fail(Kind::UntrustedComment);
  std::array<std::uint8_t, SIGNATURE_BYTES> raw{};
  if (!decode_exact(lines[1], raw)) return fail(Kind::SignatureBase64);
  if (!lines[2].starts_with(TRUSTED_PREFIX)) return fail(Kind::TrustedComment);
  MinisignSignature out;
  if (!decode_exact(lines[3], out.global_signature)) return fail(Kind::GlobalBase64);
  if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D')) return fail(Kind::SignatureAlgorithm);
  out.algorithm = raw[1] == 'd' ? MinisignAlgorithm::Plain : MinisignAlgorithm::Hashed;
  copy_out(std::span(raw).subspan(2, 8), out.key_id);
  copy_out(std::span(raw).subspan(10), out.signature);
  out.untrusted_comment = lines[0].substr(UNTRUSTED_PREFIX.size());
  out.trusted_comment = lines[2].substr(TRUSTED_PREFIX.size());
  return out;
}

std::expected<std::string, MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view file,
                                                          std::string_view signature_text) {
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  // Key ids are public: a plain comparison is enough.
  if (signature->key_id != key.id) return fail(Kind::OtherKey);
  if (!sodium_ready()) return fail(Kind::CryptoUnavailable);

  bool file_signed = false;
  if (signature->algorithm == MinisignAlgorithm::Plain) {
    file_signed = verify_detached(signature->signature, bytes_of(file), key);
  } else {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes_of(file).data(), file.size(), nullptr, 0);
    file_signed = verify_detached(signature->signature, hash, key);
  }
  if (!file_signed) return fail(Kind::FileMismatch);

  std::vector<std::uint8_t> global(signature->signature.begin(), signature->signature.end());
  const auto comment = bytes_of(signature->trusted_comment);
  global.insert(global.end(), comment.begin(), comment.end());
  if (!verify_detached(signature->global_signature, global, key)) return fail(Kind::TrustedCommentEdited);
  return std::move(signature->trusted_comment);
}

}  // namespace lumaro::desktop
