// How libcurl's failures read as WinHTTP's: the Windows error number of a CURLcode, and the
// step of a transfer that was running when it failed.
#pragma once

#include <curl/curl.h>

#include "lumaro/platform/web_request.h"

namespace lumaro::platform::web_request {

// How far a transfer got.
struct TransferProgress {
  bool request_sent = false;   // headers and body went out
  bool answer_started = false; // a byte of the answer's headers came in
  bool headers_done = false;   // the final answer's headers ended
};

win32::Win32Error win32_error_of(CURLcode code);
PostStep step_of(const TransferProgress& progress);

}  // namespace lumaro::platform::web_request
