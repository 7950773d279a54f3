// HttpClient: the one blocking HTTPS POST that the account service, crash reports and usage
// sending use. A caller builds an HttpRequest (address, content type, ordered headers, body);
// the client adds its time-out and whether plain HTTP to 127.0.0.1 is allowed, sends one POST and
// answers the status and body of whatever the server sent (3xx, 4xx and 5xx are answers, never
// failures; redirects are not followed; the body is at most 1 MiB), or a failure text.
//
// An implementation is immutable after it is built and may be used from any number of threads at
// once; each post blocks only its calling thread and carries nothing over to the next one.
// Implementations: the libcurl client in platform/web-request (DesktopHttpClient), and
// FakeHttpClient (lm_web_request_fake) for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lumaro/base/error.h"

namespace lumaro::web_request {

inline constexpr std::size_t MAX_ANSWER_BYTES = 1'048'576;
// The time-out of every phase of the desktop client's posts.
inline constexpr std::uint32_t CLIENT_TIMEOUT_MS = 15'000;

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string url;
  std::string content_type;           // sent as the Content-Type header, first
  std::vector<HttpHeader> headers;    // sent after Content-Type, in this order
  std::vector<std::uint8_t> body;     // sent as it is
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> body;     // at most MAX_ANSWER_BYTES
  bool operator==(const HttpResponse&) const = default;
};

// A failure is a text: a lower-case sentence for a refused request, or the failing step's
// name, ": " and the system's text with its code.
using HttpError = base::TextError;
using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  [[nodiscard]] virtual HttpResult post(const HttpRequest& request) const = 0;
};

}  // namespace lumaro::web_request
