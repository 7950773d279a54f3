// The address check of every post: only https:// addresses, or (when the caller asks for it)
// plain http to 127.0.0.1 on an explicit port. Pure; the first rule that fails decides the text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lumaro/web_request/http_client.h"

namespace lumaro::web_request {

struct PostTarget {
  std::string host;   // "127.0.0.1" for the local form
  std::uint16_t port = 0;
  std::string path;   // begins with "/", query included
  bool secure = true;
  bool operator==(const PostTarget&) const = default;
};

inline constexpr std::string_view ONLY_HTTPS = "only https:// addresses are sent";
inline constexpr std::string_view BAD_CHARACTERS = "the address has spaces, control characters or a fragment";
inline constexpr std::string_view NO_HOST = "no host, or a user name in the address";
inline constexpr std::string_view BAD_PORT = "a bad port";
inline constexpr std::string_view BODY_TOO_BIG = "the body is too big";
inline constexpr std::string_view ANSWER_TOO_BIG = "the answer is too big";

[[nodiscard]] std::expected<PostTarget, HttpError> parse_post_url(std::string_view url, bool allow_local_http);

}  // namespace lumaro::web_request
