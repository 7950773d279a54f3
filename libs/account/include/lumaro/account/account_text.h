// Small text helpers that several account parts share: the e-mail check, hex and percent
// forms, and the reader of a chunked HTTP body. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/bytes.h"

namespace lumaro::account {

// Trims surrounding Unicode white space and lower-cases every letter (Unicode's simple mapping,
// one code point for one): the form in which an e-mail address is checked, stored and sent.
std::string normalise_email(std::string_view text);
// The check of the normalised form: at most 254 bytes, no white space, one at sign that is not
// the first character, and a full stop in the domain that is neither its first nor its last
// character.
bool is_valid_email(std::string_view text);
// Two lower-case hex digits per byte.
std::string to_hex(base::ByteView bytes);
// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case hex); space is %20.
std::string percent_encode(std::string_view text);
// The body of a chunked transfer coding (chunk extensions ignored, trailers not read); fails on
// a malformed size line or a body cut off before its size-0 chunk.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::monostate> decode_chunked_body(base::ByteView body);

}  // namespace lumaro::account
