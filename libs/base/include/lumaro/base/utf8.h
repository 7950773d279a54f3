// UTF-8 one code point at a time: a strict decoder (overlong forms, surrogates, code points
// above U+10FFFF and truncated sequences are refused) and the matching encoder. Pure functions
// on the caller's text; no allocation except in append_utf8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::base {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// The code point starting at `text[pos]`, with `pos` moved past it; nothing, and `pos` left
// where it was, when no valid sequence starts there (or `pos` is at the end).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// As decode_utf8, but a byte that starts no valid sequence is taken alone as U+FFFD.
char32_t decode_utf8_lossy(std::string_view text, std::size_t& pos);

// Whether the whole text decodes by decode_utf8.
bool is_valid_utf8(std::string_view text);

// How many bytes the code point takes in UTF-8 (`c` at most U+10FFFF).
std::size_t utf8_length(char32_t c);

// Appends the UTF-8 form of `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space characters.
bool is_white_space(char32_t c);

// `text` without white space at either end; a byte that starts no valid sequence is not space.
std::string_view trim_white_space(std::string_view text);

// Outside text (a device's own strings) made fit to stand inside one log line, so that it cannot
// break the line or forge another: each control character (U+0000 to U+001F, U+007F to U+009F)
// and the line and paragraph separators become a backslash, "u" and four lower-case hexadecimal
// digits, and a byte that starts no valid sequence becomes U+FFFD. The rest stays as it is.
std::string escape_control_characters(std::string_view text);

}  // namespace lumaro::base
