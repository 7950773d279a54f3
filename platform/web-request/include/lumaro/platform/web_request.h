// The HTTPS POST of the system over libcurl, in place of WinHTTP: `https_post` sends one request
// and reads its answer; DesktopHttpClient is the HttpClient that the desktop app, the account
// service and crash reports use (15000 ms per phase).
//
// Each call stands alone: it checks the address (parse_post_url), makes its own easy handle,
// sends, reads and releases everything on every way out; no connection, cookie, credential or
// proxy answer is carried from one post to the next. The user agent is "KIVO"; proxies come from
// the environment (https_proxy, all_proxy, no_proxy ...) but never serve 127.0.0.1 or localhost;
// TLS 1.2 is the minimum and the peer's certificate and host name are always verified; redirects
// are returned, never followed; HTTP/1.1; answers of more than 1 MiB fail.
//
// Time-outs: `timeout_ms` bounds resolving and connecting (TLS included), then, once connected,
// every stretch in which no byte moves; a transfer that keeps moving is never cut off. 0 sets no
// limit of ours (libcurl's own connect limit stays).
//
// Failures are texts: the address check's sentences, "the body is too big", "the header {name}
// has a line break or a zero byte" (a header is never injected), "the answer is too big", or the step that was running (named as WinHTTP names it), ": " and the Windows text of
// the error with its HRESULT ("WinHttpReceiveResponse: The operation timed out (0x80072EE2)").
//
// Thread-safe: any number of posts may run at once on different threads; a DesktopHttpClient is
// immutable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lumaro/platform/win32.h"
#include "lumaro/web_request/http_client.h"

namespace lumaro::platform::web_request {

using lumaro::web_request::HttpClient;
using lumaro::web_request::HttpRequest;
using lumaro::web_request::HttpResponse;
using lumaro::web_request::HttpResult;

// Trust for tests only: a PEM file of certificate authorities trusted in place of the system's
// (verification stays on). Empty: the system's authorities.
struct TestTrust {
  std::string ca_file;
};

[[nodiscard]] HttpResult https_post(const HttpRequest& request, std::uint32_t timeout_ms, bool allow_local_http,
                                    const TestTrust& trust = {});

class DesktopHttpClient final : public HttpClient {
 public:
  explicit DesktopHttpClient(bool allow_local_http, TestTrust trust = {})
      : allow_local_http_(allow_local_http), trust_(std::move(trust)) {}
  [[nodiscard]] HttpResult post(const HttpRequest& request) const override;

 private:
  bool allow_local_http_;
  TestTrust trust_;
};

// The steps of a post that can fail with a system error, in the order they run.
enum class PostStep : std::uint8_t {
  open,             // "WinHttpOpen"
  set_timeouts,     // the system text alone
  connect,          // "WinHttpConnect"
  open_request,     // "WinHttpOpenRequest"
  redirect_policy,  // the system text alone
  send_request,     // "WinHttpSendRequest": resolve, connect, TLS, request out
  receive_response, // "WinHttpReceiveResponse": waiting for the answer's headers
  query_headers,    // "WinHttpQueryHeaders"
  read_data,        // "WinHttpReadData": the answer's body
};

// "{step name}: {Windows text} ({HRESULT})", or the Windows text alone for the steps without a name.
std::string post_failure_text(PostStep step, win32::Win32Error error);

}  // namespace lumaro::platform::web_request
