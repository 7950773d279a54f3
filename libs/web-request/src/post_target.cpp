/*
 * Splits an address into host, port and path, or refuses it with a fixed text. parse_post_url
 * chooses the form by prefix, checks the characters of the whole address, then cuts it at the
 * first slash and reads the port. Host and path are kept as written, without decoding or a change
 * of case.
 */
#include "lumaro/web_request/post_target.h"

#include "lumaro/base/utf8.h"

namespace lumaro::web_request {
namespace {

constexpr std::string_view SECURE_PREFIX = "https://";
constexpr std::string_view LOCAL_PREFIX = "http://127.0.0.1:";

std::unexpected<HttpError> fail(std::string_view text) { return std::unexpected(HttpError{std::string(text)}); }

bool is_space_or_control(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // controls, space (tab..CR are controls)
  switch (c) {
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Text that does not decode as UTF-8 is refused with the characters' message as well.
bool has_bad_characters(std::string_view url) {
  for (std::size_t pos = 0; pos < url.size();) {
    // decode_utf8 moves pos past the character it read, which is what lets the loop end.
    auto c = base::decode_utf8(url, pos);
    if (!c || is_space_or_control(*c)) return true;
  }
  return url.find('#') != std::string_view::npos;
}

// Takes one optional "+" and then digits only: "+443" gives 443 and "00080" gives 80.
std::expected<std::uint16_t, HttpError> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail(BAD_PORT);
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(BAD_PORT);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value stays at or below 65535 * 10 + 9 and cannot overflow,
    // however long the text.
    if (value > 65535) return fail(BAD_PORT);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<PostTarget, HttpError> parse_post_url(std::string_view url, bool allow_local_http) {
  if (url.size() < SECURE_PREFIX.size()) return fail(ONLY_HTTPS);
  PostTarget target;
  std::string_view rest;
  if (url.starts_with(SECURE_PREFIX)) {
    rest = url.substr(SECURE_PREFIX.size());
  } else if (allow_local_http && url.starts_with(LOCAL_PREFIX)) {
    rest = url.substr(LOCAL_PREFIX.size());
    target.secure = false;
  } else {
    return fail(ONLY_HTTPS);
  }
  if (has_bad_characters(url)) return fail(BAD_CHARACTERS);

  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  if (!target.secure) {
    // The prefix already ends in ":", so what is left before the slash must be the port alone;
    // "1:2" is refused.
    auto port = parse_port(authority);
    if (!port) return std::unexpected(port.error());
    target.host = "127.0.0.1";
    target.port = *port;
    return target;
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return fail(NO_HOST);
  // The last colon counts: "h:1:65535" gives host "h:1" and port 65535.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    target.host = std::string(authority);
    target.port = 443;
    return target;
  }
  auto port = parse_port(authority.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  target.host = std::string(authority.substr(0, colon));
  target.port = *port;
  return target;
}

}  // namespace lumaro::web_request
