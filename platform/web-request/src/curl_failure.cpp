/*
 * Puts a failed libcurl transfer into WinHTTP's terms. The progress flags choose the step, the
 * CURLcode becomes a Windows error number, and the two are joined into one line of text. The
 * functions keep no state, so the wording depends only on the flags and code passed in, plus the
 * system's text for the number.
 */
#include "curl_failure.h"

#include <fmt/format.h>

namespace lumaro::platform::web_request {

using namespace win32;

// Several codes share one number, so the exact libcurl cause is lost here. Codes not listed,
// CURLE_WRITE_ERROR and even CURLE_OK among them, become ERROR_WINHTTP_INTERNAL_ERROR, so success
// must be ruled out before the call.
win32::Win32Error win32_error_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT: return ERROR_WINHTTP_INVALID_OPTION;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_ABORTED_BY_CALLBACK: return ERROR_WINHTTP_OPERATION_CANCELLED;
    default: return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

// Flags stay set as the transfer advances, so the latest stage is tested first. A server may
// answer before the whole body is out; answer_started alone then already gives receive_response.
PostStep step_of(const TransferProgress& progress) {
  if (progress.headers_done) return PostStep::read_data;
  if (progress.request_sent || progress.answer_started) return PostStep::receive_response;
  return PostStep::send_request;
}

std::string post_failure_text(PostStep step, win32::Win32Error error) {
  std::string system = win32_error_hresult_text(error);
  std::string_view name;
  switch (step) {
    case PostStep::open: name = "WinHttpOpen"; break;
    case PostStep::connect: name = "WinHttpConnect"; break;
    case PostStep::open_request: name = "WinHttpOpenRequest"; break;
    case PostStep::send_request: name = "WinHttpSendRequest"; break;
    case PostStep::receive_response: name = "WinHttpReceiveResponse"; break;
    case PostStep::query_headers: name = "WinHttpQueryHeaders"; break;
    case PostStep::read_data: name = "WinHttpReadData"; break;
    case PostStep::set_timeouts:
    case PostStep::redirect_policy: return system;
  }
  // A new PostStep without a case above would arrive here with an empty name and give a text that
  // starts with ": ".
  return fmt::format("{}: {}", name, system);
}

}  // namespace lumaro::platform::web_request
