/*
 * Text helpers for the account code: email normalising and checking, hex and percent encoding, and
 * decoding of HTTP chunked bodies. They work on bytes and keep no state between calls, apart from
 * a locale created on first use. is_valid_email normalises its input itself, so callers may pass
 * raw text.
 */
#include "lumaro/account/account_text.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>

#include "lumaro/base/utf8.h"

namespace lumaro::account {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool holds_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (base::is_white_space(base::decode_utf8_lossy(text, pos))) return true;
  }
  return false;
}

// A chunk size line: hex digits with one optional leading "+", at most 64 bits.
std::optional<std::uint64_t> read_chunk_size(std::string_view line) {
  if (!base::is_valid_utf8(line)) return std::nullopt;
  // Drops any chunk extension: "1A;x" leaves "1A", which reads as 26.
  line = line.substr(0, line.find(';'));
  line = base::trim_white_space(line);
  // from_chars accepts no plus sign, so it is removed first.
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
  // Rejects values beyond 64 bits as well as trailing characters, as in "1G".
  if (ec != std::errc{} || end != line.data() + line.size()) return std::nullopt;
  return value;
}

// Unicode simple lower-case mapping, from the C library's UTF-8 character tables (made once;
// ASCII only when the library has none).
char32_t to_lower(char32_t c) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (c < 0x80 || utf8 == locale_t{}) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  auto lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
  // Keeps the character when the library's answer lies outside the Unicode range.
  return lower <= 0x10FFFF ? lower : c;
}

}  // namespace

std::string normalise_email(std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t pos = 0; pos < trimmed.size();) {
    if (auto c = base::decode_utf8(trimmed, pos)) {
      base::append_utf8(out, to_lower(*c));
    } else {
      out.push_back(trimmed[pos++]);  // a byte of no valid sequence stays as it is
    }
  }
  return out;
}

bool is_valid_email(std::string_view text) {
  std::string email = normalise_email(text);
  // The limit counts bytes after normalising, not characters.
  if (email.size() > 254 || holds_white_space(email)) return false;
  std::size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
  std::string_view domain = std::string_view(email).substr(at + 1);
  std::size_t dot = domain.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 != domain.size();
}

std::string to_hex(base::ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 0x0F]);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // char may be signed, and a negative value would index outside the hex table. Encoding goes
    // byte by byte, so a two-byte character gives two escapes; a space gives "%20".
    auto b = static_cast<std::uint8_t>(ch);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 0x0F]);
    }
  }
  return out;
}

// Takes a complete body and fails if it ends before a zero-size chunk. "4\r\nWiki\r\n0\r\n" yields
// "Wiki": the size line is removed, then 4 + 2 bytes, and the zero ends the loop.
std::expected<std::vector<std::uint8_t>, std::monostate> decode_chunked_body(base::ByteView body) {
  std::string_view rest(reinterpret_cast<const char*>(body.data()), body.size());
  std::vector<std::uint8_t> out;
  while (rest.size() >= 2) {
    std::size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return std::unexpected(std::monostate{});
    auto size = read_chunk_size(rest.substr(0, line_end));
    if (!size) return std::unexpected(std::monostate{});
    // Anything after the zero-size line, such as trailers, is ignored.
    if (*size == 0) return out;
    rest.remove_prefix(line_end + 2);
    // Subtracting from the remaining length, once it is known to be at least 2, avoids the wrap
    // that adding 2 to a huge size could cause.
    if (rest.size() < 2 || *size > rest.size() - 2) return std::unexpected(std::monostate{});
    out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*size));
    rest.remove_prefix(static_cast<std::size_t>(*size) + 2);
  }
  return std::unexpected(std::monostate{});
}

}  // namespace lumaro::account
