/*
 * Converts between bytes and unpadded base64url, and reads what a user enters to approve a link: a
 * six-digit code, or a request id and a secret joined by a dot. parse_approval_input tries the
 * code first and then parse_link_id, which checks the length and spelling of both halves through
 * the codec.
 */
#include "lumaro/account/link_id.h"

#include <algorithm>

#include "lumaro/base/utf8.h"

namespace lumaro::account {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64url_encode(base::ByteView bytes) {
  std::string out;
  // Four characters per three bytes, rounded up: 16 bytes give 66 / 3 = 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  std::size_t left = bytes.size() - i;
  if (left == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
  } else if (left == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::monostate> base64url_decode(std::string_view text) {
  // One character left over after groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(std::monostate{});
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::unexpected(std::monostate{});
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Bits left at the end are dropped unchecked, so "AA" and "AB" both decode to one zero byte.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

bool is_canonical_base64url(std::string_view text, std::size_t byte_count) {
  auto bytes = base64url_decode(text);
  // Encoding again catches such spellings: "AB" comes back as "AA" and is refused.
  return bytes && bytes->size() == byte_count && base64url_encode(*bytes) == text;
}

std::optional<LinkId> parse_link_id(std::string_view text) {
  text = base::trim_white_space(text);
  if (text.starts_with(kLinkPagePrefix)) text.remove_prefix(kLinkPagePrefix.size());
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view request_id = text.substr(0, dot);
  // A second dot lands in the secret and fails there, as it is not in the alphabet.
  std::string_view secret = text.substr(dot + 1);
  if (!is_canonical_base64url(request_id, 16) || !is_canonical_base64url(secret, 32)) return std::nullopt;
  return LinkId{std::string(request_id), std::string(secret)};
}

std::string strip_code_spacing(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = base::decode_utf8_lossy(text, pos);
    if (c == '-' || base::is_white_space(c)) continue;
    // The original bytes are copied, not the decoded character, so invalid input stays as it was.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::optional<ApprovalInput> parse_approval_input(std::string_view text) {
  std::string stripped = strip_code_spacing(text);
  if (stripped.size() == 6 && std::ranges::all_of(stripped, [](char c) { return c >= '0' && c <= '9'; })) {
    return ApprovalInput{std::in_place_type<std::string>, std::move(stripped)};
  }
  // This takes the unstripped text, because '-' is a valid base64url character that stripping
  // would remove.
  if (auto id = parse_link_id(text)) return ApprovalInput{std::move(*id)};
  return std::nullopt;
}

}  // namespace lumaro::account
