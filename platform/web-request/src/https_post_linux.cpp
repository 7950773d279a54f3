// https_post over libcurl: one easy handle per call, driven by a private multi handle so that
// the idle watchdog can look at the transfer between socket waits.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "curl_failure.h"
#include "lumaro/platform/web_request.h"
#include "lumaro/web_request/post_target.h"

namespace lumaro::platform::web_request {
namespace {

using lumaro::web_request::ANSWER_TOO_BIG;
using lumaro::web_request::BODY_TOO_BIG;
using lumaro::web_request::HttpError;
using lumaro::web_request::HttpResponse;
using lumaro::web_request::MAX_ANSWER_BYTES;
using lumaro::web_request::PostTarget;
using SteadyClock = std::chrono::steady_clock;

// Receive buffer size in bytes that libcurl is asked to use. It does not limit the answer; on_body
// does that.
constexpr std::size_t READ_PIECE = 16'384;

// libcurl's global set-up has to come before the first handle. With call_once, posts that start
// together on several threads wait until the one set-up has finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything one post holds; released on every way out, the request's pieces first.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  // libcurl keeps the pointer to this list without copying it, so the list has to live until the
  // transfer is over.
  curl_slist* headers = nullptr;
  // True only after curl_multi_add_handle succeeded, so the destructor detaches nothing that was
  // not attached.
  bool added = false;

  Session() = default;
  // A copy would release the same handles twice.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The easy handle is detached before it is freed, and freed before the address and header list
  // it refers to; the multi handle goes last. The null checks let a half-prepared session be
  // released too.
  ~Session() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (url) curl_url_cleanup(url);
    if (headers) curl_slist_free_all(headers);
    if (multi) curl_multi_cleanup(multi);
  }
};

// State that libcurl's callbacks share with run(). They are called from inside curl_multi_perform
// on the posting thread, so no lock is needed. prepare() gives libcurl this object's address, so
// it must not be moved or copied between prepare() and run().
struct Transfer {
  CURL* easy = nullptr;
  std::uint64_t body_size = 0;
  bool connected = false;
  bool too_big = false;
  TransferProgress progress;
  std::vector<std::uint8_t> answer;
  SteadyClock::time_point last_activity;
  // Byte counts from the last progress call, kept so that on_progress can tell real movement from
  // a call in which nothing changed.
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;

  void touch() { last_activity = SteadyClock::now(); }
};

// The overloads form a chain: a CURLcode becomes a Windows error, that becomes a text with its
// step, and the text becomes the HttpError.
std::unexpected<HttpError> fail(std::string text) { return std::unexpected(HttpError{std::move(text)}); }
std::unexpected<HttpError> fail(PostStep step, win32::Win32Error error) { return fail(post_failure_text(step, error)); }
std::unexpected<HttpError> fail(PostStep step, CURLcode code) { return fail(step, win32_error_of(code)); }

// Set when the connection (TLS included) is up and the request is about to go out.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // Arms the idle watchdog in run(); until now only libcurl's connect limit applies. The touch
  // that follows keeps connecting time out of the idle time: after 12000 ms of connecting, a 15000
  // ms limit still starts in full.
  t->connected = true;
  t->touch();
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->touch();
  t->progress.answer_started = true;
  std::string_view line(data, n);
  // An empty line ends a block of headers. An interim answer such as 100 has its own block, so
  // only a status of 200 or more marks the headers as done.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200) {
      t->progress.headers_done = true;
    }
  }
  // Any other count would make libcurl end the transfer with a write error.
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->touch();
  // Tested before the bytes are stored, so the buffer never grows past the limit: exactly
  // MAX_ANSWER_BYTES passes, one byte more fails. The flag lets https_post tell this refusal from
  // other write errors.
  if (t->answer.size() + n > MAX_ANSWER_BYTES) {
    t->too_big = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->answer.insert(t->answer.end(), data, data + n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl also calls this while nothing moves, so only a changed count may reset the idle clock;
  // touching it on each call would keep a stalled transfer alive for good.
  if (up_now != t->uploaded || down_now != t->downloaded) {
    t->uploaded = up_now;
    t->downloaded = down_now;
    t->touch();
  }
  // With a body of 1000 bytes the flag stays off at 600 and is set at 1000. An empty body meets 0
  // >= 0 at once, which is why the connection must be up as well.
  if (t->connected && static_cast<std::uint64_t>(up_now) >= t->body_size) t->progress.request_sent = true;
  // A value other than 0 would abort the transfer.
  return 0;
}

// The environment's no_proxy list with the loopback names added.
std::string no_proxy_list() {
  // CURLOPT_NOPROXY replaces libcurl's own reading of these variables, so the user's list has to
  // be read and passed on here. An empty no_proxy counts as unset and lets NO_PROXY decide.
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env == nullptr ? "" : env;
  // libcurl takes "*" as "no proxy for any host" only when it is the whole list, so nothing may be
  // appended to it.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  return list + "127.0.0.1,localhost";
}

std::string header_line(std::string_view name, std::string_view value) {
  // "Name;" is how libcurl sends a header whose value is empty ("Name:" would remove it).
  if (value.empty()) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

// A header is one line: a line break would start a header (or a body) of the caller's text, and
// a zero byte would cut the value short.
std::optional<std::string> header_refusal(const HttpRequest& request) {
  // The length 3 is given because a plain literal would end at its zero byte and leave that byte
  // out of the search.
  auto breaks = [](std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  if (breaks(request.content_type)) return fmt::format("the header {} has a line break or a zero byte", "Content-Type");
  for (const auto& h : request.headers) {
    if (breaks(h.name) || breaks(h.value)) return fmt::format("the header {} has a line break or a zero byte", h.name);
  }
  return std::nullopt;
}

bool append_header(Session& s, const std::string& line) {
  // curl_slist_append copies the line, so a temporary string will do. On failure it returns null
  // and leaves the old list intact; s.headers is replaced only on success, so the session can
  // still free it.
  curl_slist* next = curl_slist_append(s.headers, line.c_str());
  if (next == nullptr) return false;
  s.headers = next;
  return true;
}

// Steps up to the first byte on the wire. A CURLcode other than CURLE_OK names the failing option.
HttpResult prepare(Session& s, Transfer& t, const PostTarget& target, const HttpRequest& request,
                   std::uint32_t timeout_ms, bool secure, const TestTrust& trust) {
  // Session: agent, proxies, protocol versions.
  s.multi = curl_multi_init();
  s.easy = curl_easy_init();
  if (s.multi == nullptr || s.easy == nullptr) return fail(PostStep::open, win32::ERROR_NOT_ENOUGH_MEMORY);
  // on_header needs the handle to ask for the status.
  t.easy = s.easy;
  // libcurl copies string options such as this one, so the local may end with the function; the
  // body and the header list are not copied.
  std::string no_proxy = no_proxy_list();
  // All options are set before the loop looks at the first result, and the first failure is
  // reported. CURLOPT_NOSIGNAL keeps libcurl from using signals for time-outs, which would not
  // work with posts on several threads.
  for (CURLcode c : {curl_easy_setopt(s.easy, CURLOPT_USERAGENT, "KIVO"),
                     curl_easy_setopt(s.easy, CURLOPT_NOPROXY, no_proxy.c_str()),
                     curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L),
                     curl_easy_setopt(s.easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
                     curl_easy_setopt(s.easy, CURLOPT_FORBID_REUSE, 1L)}) {
    if (c != CURLE_OK) return fail(PostStep::open, c);
  }
  // Connecting covers resolving and the TLS handshake; afterwards the idle watchdog takes over.
  if (timeout_ms != 0) {
    CURLcode c = curl_easy_setopt(s.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
    if (c != CURLE_OK) return fail(post_failure_text(PostStep::set_timeouts, win32_error_of(c)));
  }
  // TLS 1.2 at least; when the library cannot be told, it goes on with its defaults.
  (void)curl_easy_setopt(s.easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

  // Connection: the host and port exactly as checked.
  s.url = curl_url();
  if (s.url == nullptr) return fail(PostStep::connect, win32::ERROR_NOT_ENOUGH_MEMORY);
  std::string port = std::to_string(target.port);
  // The address is built from its checked parts, as a second parse of request.url by libcurl might
  // split it differently from parse_post_url.
  if (curl_url_set(s.url, CURLUPART_SCHEME, secure ? "https" : "http", 0) != CURLUE_OK ||
      curl_url_set(s.url, CURLUPART_HOST, target.host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(s.url, CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK) {
    return fail(PostStep::connect, win32::ERROR_WINHTTP_INVALID_URL);
  }

  // Request: verb, path and query as they stand, headers, body, verification.
  auto query_at = target.path.find('?');
  // "/v1/send?id=7" gives the path "/v1/send" and the query "id=7", without the question mark.
  // With no question mark, substr takes the whole text and no query is set.
  std::string path = target.path.substr(0, query_at);
  if (curl_url_set(s.url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      (query_at != std::string::npos &&
       curl_url_set(s.url, CURLUPART_QUERY, target.path.c_str() + query_at + 1, 0) != CURLUE_OK)) {
    return fail(PostStep::open_request, win32::ERROR_WINHTTP_INVALID_URL);
  }
  // Without a Content-Type of ours, libcurl would label the post as form data.
  if (!append_header(s, header_line("Content-Type", request.content_type))) {
    return fail(PostStep::open_request, win32::ERROR_NOT_ENOUGH_MEMORY);
  }
  for (const auto& h : request.headers) {
    if (!append_header(s, header_line(h.name, h.value))) return fail(PostStep::open_request, win32::ERROR_NOT_ENOUGH_MEMORY);
  }
  // No "Expect: 100-continue" and no accept types, as WinHTTP sends neither.
  if (!append_header(s, "Expect:") || !append_header(s, "Accept:")) {
    return fail(PostStep::open_request, win32::ERROR_NOT_ENOUGH_MEMORY);
  }
  // A null CURLOPT_POSTFIELDS would make libcurl fetch the body through its read callback, and
  // data() of an empty vector may be null. An empty body therefore points at this byte, with a
  // size of 0.
  static const char EMPTY = 0;
  const char* body = request.body.empty() ? &EMPTY : reinterpret_cast<const char*>(request.body.data());
  // The explicit size lets the body contain zero bytes, and the body itself must stay alive until
  // run() returns. CURLOPT_PATH_AS_IS keeps "/../" parts as given. CURLOPT_NOPROGRESS must be 0,
  // or on_progress is not called and request_sent stays false.
  std::vector<CURLcode> codes = {
      curl_easy_setopt(s.easy, CURLOPT_CURLU, s.url),
      curl_easy_setopt(s.easy, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http"),
      curl_easy_setopt(s.easy, CURLOPT_PATH_AS_IS, 1L),
      curl_easy_setopt(s.easy, CURLOPT_POST, 1L),
      curl_easy_setopt(s.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())),
      curl_easy_setopt(s.easy, CURLOPT_POSTFIELDS, body),
      curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.headers),
      curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(s.easy, CURLOPT_BUFFERSIZE, static_cast<long>(READ_PIECE)),
      curl_easy_setopt(s.easy, CURLOPT_PREREQFUNCTION, on_connected),
      curl_easy_setopt(s.easy, CURLOPT_PREREQDATA, &t),
      curl_easy_setopt(s.easy, CURLOPT_HEADERFUNCTION, on_header),
      curl_easy_setopt(s.easy, CURLOPT_HEADERDATA, &t),
      curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, on_body),
      curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &t),
      curl_easy_setopt(s.easy, CURLOPT_XFERINFOFUNCTION, on_progress),
      curl_easy_setopt(s.easy, CURLOPT_XFERINFODATA, &t),
      curl_easy_setopt(s.easy, CURLOPT_NOPROGRESS, 0L),
  };
  if (!trust.ca_file.empty()) {
    codes.push_back(curl_easy_setopt(s.easy, CURLOPT_CAINFO, trust.ca_file.c_str()));
    // Clears the default directory of authorities, which would otherwise be trusted beside the
    // given file.
    codes.push_back(curl_easy_setopt(s.easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  }
  for (CURLcode c : codes) {
    if (c != CURLE_OK) return fail(PostStep::open_request, c);
  }

  // Redirects are answers: never followed.
  if (CURLcode c = curl_easy_setopt(s.easy, CURLOPT_FOLLOWLOCATION, 0L); c != CURLE_OK) {
    return fail(post_failure_text(PostStep::redirect_policy, win32_error_of(c)));
  }
  // The empty response only says that the session is ready; https_post looks at nothing but the
  // error.
  return HttpResponse{};
}

// Runs the transfer; CURLE_OK when it ended well, else its failure (CURLE_OPERATION_TIMEDOUT for
// the watchdog).
std::expected<CURLcode, HttpError> run(Session& s, Transfer& t, std::uint32_t timeout_ms) {
  if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return fail(PostStep::send_request, win32::ERROR_WINHTTP_INTERNAL_ERROR);
  s.added = true;
  const auto idle_limit = std::chrono::milliseconds(timeout_ms);
  t.touch();
  for (;;) {
    int running = 0;
    // Does what can be done without waiting and runs the callbacks. It comes before the idle test,
    // so bytes that arrived during the last wait count as activity.
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) return fail(step_of(t.progress), win32::ERROR_WINHTTP_INTERNAL_ERROR);
    // No running transfer means that it ended, well or badly; the result is read after the loop.
    if (running == 0) break;
    int wait_ms = 1000;
    if (t.connected && timeout_ms != 0) {
      auto idle = SteadyClock::now() - t.last_activity;
      if (idle >= idle_limit) return CURLE_OPERATION_TIMEDOUT;
      // With a limit of 15000 ms, 14200 ms of idling leaves a wait of 800 ms, while 3000 ms leaves
      // 12000, cut to 1000. Rounding up, with 1 as the least, avoids zero-length waits that would
      // spin.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(idle_limit - idle).count();
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 1, 1000));
    }
    // Returns early when a socket is ready, so wait_ms delays only the next look at the clock, not
    // the data.
    if (curl_multi_poll(s.multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      return fail(step_of(t.progress), win32::ERROR_WINHTTP_INTERNAL_ERROR);
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(s.multi, &left)) {
    // The result is copied out while the handle is still attached; the message is no longer valid
    // once the session detaches it.
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == s.easy) return msg->data.result;
  }
  return fail(step_of(t.progress), win32::ERROR_WINHTTP_INTERNAL_ERROR);
}

}  // namespace

HttpResult https_post(const HttpRequest& request, std::uint32_t timeout_ms, bool allow_local_http,
                      const TestTrust& trust) {
  auto target = lumaro::web_request::parse_post_url(request.url, allow_local_http);
  if (!target) return std::unexpected(target.error());
  // The largest body allowed is 4294967295 bytes, the most a 32-bit length can hold. This and the
  // other checks come before libcurl is touched.
  if (request.body.size() > 0xFFFF'FFFFull) return fail(std::string(BODY_TOO_BIG));
  if (auto refused = header_refusal(request)) return fail(std::move(*refused));

  init_curl_once();
  Session session;
  Transfer transfer;
  transfer.body_size = request.body.size();
  if (auto ready = prepare(session, transfer, *target, request, timeout_ms, target->secure, trust); !ready) {
    return std::unexpected(ready.error());
  }
  auto result = run(session, transfer, timeout_ms);
  if (!result) return std::unexpected(result.error());
  // Must come before the general test: on_body's refusal arrives as CURLE_WRITE_ERROR and would
  // otherwise read as an internal error.
  if (transfer.too_big) return fail(std::string(ANSWER_TOO_BIG));
  // A stall after the headers is reported as WinHttpReadData, one before any answer as
  // WinHttpReceiveResponse. A status such as 404 or 302 is no failure here and reaches the caller
  // as a response.
  if (*result != CURLE_OK) return fail(step_of(transfer.progress), *result);

  long status = 0;
  if (CURLcode c = curl_easy_getinfo(session.easy, CURLINFO_RESPONSE_CODE, &status); c != CURLE_OK) {
    return fail(PostStep::query_headers, c);
  }
  return HttpResponse{static_cast<std::uint16_t>(static_cast<unsigned long>(status) & 0xFFFFu),
                      std::move(transfer.answer)};
}

// Only reads members that are fixed at construction, and each call has its own session, so
// concurrent posts on one client share no changing state.
HttpResult DesktopHttpClient::post(const HttpRequest& request) const {
  return https_post(request, lumaro::web_request::CLIENT_TIMEOUT_MS, allow_local_http_, trust_);
}

}  // namespace lumaro::platform::web_request
