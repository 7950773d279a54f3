// LinkId and the reading of what a user types or scans to approve a device link.
//
// A LinkId is the service's identity of one pending link: `request_id`, the unpadded base64url
// form of exactly 16 bytes (22 characters), and `secret`, that of exactly 32 bytes (43
// characters). Its text form is request_id "." secret; the QR text is kLinkPagePrefix followed
// by it. Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/bytes.h"

namespace lumaro::account {

// The product's device-link page; the link identity follows it as the fragment. The host is a
// placeholder until the product's own domain is configured (the page's configuration holds the
// same one).
inline constexpr std::string_view kLinkPagePrefix = "https://kivo.example.com/link#";

struct LinkId {
  std::string request_id;
  std::string secret;

  // request_id "." secret
  std::string text() const { return request_id + "." + secret; }
  bool operator==(const LinkId&) const = default;
};

// A six-digit code, or a link identity.
using ApprovalInput = std::variant<std::string, LinkId>;

// The bare "requestId.secret" text or the same behind kLinkPagePrefix (exact case), white space
// around allowed; both parts must be canonical base64url of 16 and 32 bytes.
std::optional<LinkId> parse_link_id(std::string_view text);
// Six digits (spaces and dashes between them allowed) give the code; otherwise a link identity
// as parse_link_id reads the text as entered; otherwise nothing.
std::optional<ApprovalInput> parse_approval_input(std::string_view text);
// The text without "-" and without any Unicode white space.
std::string strip_code_spacing(std::string_view text);

// Base64url (RFC 4648 section 5) without padding.
std::string base64url_encode(base::ByteView bytes);
// Fails on any character outside the alphabet ("=" included) and on a length of 4n+1; the
// unused low bits of a final group are dropped.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::monostate> base64url_decode(std::string_view text);
// True when `text` decodes to exactly `byte_count` bytes and encodes back to itself.
bool is_canonical_base64url(std::string_view text, std::size_t byte_count);

}  // namespace lumaro::account
