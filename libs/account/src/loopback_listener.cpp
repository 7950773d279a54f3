/*
 * Receives a browser's sign-in callback on a loopback port. bind opens a socket on a free port and
 * makes a random state; wait then accepts connections one at a time and hands each to serve, which
 * reads the head, judges it and answers with a small page. A request with a code and the right
 * state ends the wait, while a refused one leaves it running until the deadline or a cancellation.
 * loopback_get is a small client for the same kind of address and shares the socket helpers.
 */
#include "lumaro/account/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lumaro/account/account_text.h"
#include "lumaro/base/secret_bytes.h"
#include "lumaro/base/socket_io.h"
#include "lumaro/base/utf8.h"

namespace lumaro::account {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kMaxRequestLine = 2048;
constexpr std::size_t kMaxHead = 16384;
constexpr std::size_t kMaxValue = 512;
constexpr auto kGetReadTimeout = std::chrono::seconds(5);

// Reads errno, so it must come straight after the failed call, before another call can change it.
SystemError last_error() { return SystemError{errno}; }

// Splits the time for the kernel: 1,500,000 microseconds become 1 second and 500,000 microseconds.
// A total of zero would switch the timeout off, so callers that need a limit must pass more.
bool set_timeout(int fd, int option, std::chrono::microseconds time) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(time.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(time.count() % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// '%' and '+' are not in the set, so an accepted value needs no URL decoding.
bool is_value_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

struct Verdict {
  int status;                       // 200, 400 or 404
  std::optional<std::string> code;  // with 200
};

Verdict bad() { return {400, std::nullopt}; }

// The request line "GET /?oobCode=...&state=... HTTP/1.x".
Verdict judge_request_line(std::string_view line, std::string_view expected_state) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t space = line.find(' ', start);
    // The check comes before the store, so a fourth part is refused instead of written past the
    // array. Two spaces in a row make an empty part and fail the same way.
    if (count == parts.size()) return bad();
    parts[count++] = line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (count != 3) return bad();
  auto [method, target, version] = parts;
  if (method != "GET" || !version.starts_with("HTTP/1.")) return bad();
  if (target == "/") return bad();
  // Another path, such as the "/favicon.ico" browsers ask for, gets a 404, while the bare "/"
  // above is a 400. Neither ends the wait.
  if (!target.starts_with("/?")) return {404, std::nullopt};

  std::optional<std::string_view> code;
  std::optional<std::string_view> state;
  std::string_view query = target.substr(2);
  for (std::size_t start = 0;;) {
    std::size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return bad();
    std::string_view name = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    std::optional<std::string_view>* slot = name == "oobCode" ? &code : name == "state" ? &state : nullptr;
    // An unknown name or a repeated one refuses the whole request, so there is no question of
    // which of two values counts.
    if (slot == nullptr || slot->has_value()) return bad();
    if (value.empty() || value.size() > kMaxValue || !std::ranges::all_of(value, is_value_char)) return bad();
    *slot = value;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!code || !state) return bad();
  auto bytes = [](std::string_view s) { return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // The comparison takes the same time wherever the texts differ, so the delay does not show how
  // much of a guessed state was right.
  if (!base::constant_time_equal(bytes(*state), bytes(expected_state))) return bad();
  // The code is copied because the views point into the buffer of serve, which is gone once serve
  // returns.
  return {200, std::string(*code)};
}

std::string answer_text(int status, const CallbackPage& page) {
  std::string_view status_text = status == 200 ? "200 OK" : status == 404 ? "404 Not Found" : "400 Bad Request";
  std::string title = escape_html(page.title);
  // A 400 and a 404 show the same text; the status line alone tells them apart.
  std::string message = escape_html(status == 200 ? page.done : page.refused);
  std::string body = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>{0}</title></head><body style=\"font-family:system-ui,sans-serif;"
      "margin:3em auto;max-width:32em;padding:0 1em;line-height:1.5\"><h1 style=\"font-size:1.4em\">{0}</h1>"
      "<p>{1}</p></body></html>",
      title, message);
  // Content-Length counts the bytes of the finished, escaped body. The page's address holds the
  // code and state, so the headers forbid storing the page and sending its address as a referrer.
  // The content policy blocks scripts and loaded resources but must allow inline styles, which the
  // page uses.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
      status_text, body.size(), body);
}

// Reads one request head from an accepted connection and answers it. The code of an accepted
// request; none when the connection was refused, broke or ran out of time.
std::optional<std::string> serve(base::UniqueFd conn, Clock::time_point accepted_at, Clock::time_point deadline,
                                 const std::function<bool()>& cancelled, const CallbackPage& page,
                                 std::string_view state, const LoopbackLimits& limits) {
  // The send and receive timeouts below work on a blocking socket; on a non-blocking one recv
  // would return at once and the loop would spin.
  if (!set_blocking(conn.get(), true)) return std::nullopt;
  (void)set_timeout(conn.get(), SO_SNDTIMEO, limits.write_timeout);
  // Connections are served one after another, so a client that sends nothing may hold up the
  // others for connection_time at the longest, and never past the overall deadline.
  const Clock::time_point conn_deadline = std::min(accepted_at + limits.connection_time, deadline);

  std::string buffer;
  std::optional<Verdict> verdict;
  while (!verdict) {
    if (cancelled()) return std::nullopt;
    auto remaining = conn_deadline - limits.now();
    if (remaining <= Clock::duration::zero()) return std::nullopt;
    // Rounding up keeps a rest of 300 nanoseconds from becoming zero, which would mean no timeout.
    // The lower bound of one microsecond below does the same for a read_slice of zero.
    auto slice = std::chrono::ceil<std::chrono::microseconds>(std::min<Clock::duration>(remaining, limits.read_slice));
    if (!set_timeout(conn.get(), SO_RCVTIMEO, std::max(slice, std::chrono::microseconds(1)))) return std::nullopt;
    char chunk[kReadChunk];
    ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      // A slice that ran out is no failure: the loop goes round to check for cancellation and the
      // deadline again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    // The client closed before its head was complete, so it gets no answer.
    if (n == 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));

    std::size_t line_end = buffer.find("\r\n");
    bool line_fits = line_end != std::string::npos && line_end <= kMaxRequestLine;
    // An overlong request line is refused as soon as it is seen, without waiting for the rest of
    // the head. A line of exactly 2048 bytes still fits.
    if (!line_fits && buffer.size() > kMaxRequestLine) {
      verdict = bad();
    } else if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) {
      // line_end is a real position here, since a buffer with a blank line also contains a line
      // end, and the branch above has already caught a line that is too long.
      std::string_view line = std::string_view(buffer).substr(0, line_end);
      verdict = base::is_valid_utf8(line) ? judge_request_line(line, state) : bad();
    } else if (buffer.size() > kMaxHead) {
      verdict = bad();
    }
  }
  (void)base::send_all(conn.get(), base::as_bytes(answer_text(verdict->status, page)));
  // Unread request bytes would make the close a reset that can cost the browser the answer.
  ::shutdown(conn.get(), SHUT_WR);
  char chunk[kReadChunk];
  // Takes only bytes that have already arrived and stops after about 16 KiB, so a client that
  // keeps sending cannot hold the listener here.
  for (std::size_t drained = 0; drained < kMaxHead;) {
    ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  // The code is set only with a 200. It is returned even when sending the page failed, as the
  // sign-in does not depend on the browser seeing it.
  return std::move(verdict->code);
}

}  // namespace

std::string SystemError::text() const { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string CallbackWaitError::text() const {
  switch (kind) {
    case Kind::timedOut: return "the wait timed out";
    case Kind::cancelled: return "the wait was cancelled";
    case Kind::io: return error.text();
  }
  return {};
}

// Failures return early, and the UniqueFd closes the socket on each of those paths. Clients can
// connect as soon as listen succeeds; they queue until wait accepts them.
std::expected<LoopbackListener, SystemError> LoopbackListener::bind() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(last_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(last_error());
  if (::listen(fd.get(), 128) != 0) return std::unexpected(last_error());
  // wait relies on accept returning at once when nobody is there; a blocking accept would ignore
  // both the deadline and the cancellation.
  if (!set_blocking(fd.get(), false)) return std::unexpected(last_error());
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());

  std::array<std::uint8_t, 16> random{};
  // getrandom may be interrupted or give fewer bytes than asked, so the loop runs until all 16 are
  // filled.
  for (std::size_t got = 0; got < random.size();) {
    ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    got += static_cast<std::size_t>(n);
  }
  // Hex gives 32 characters, all of them allowed by is_value_char, so the state can return in a
  // query unescaped.
  std::string state = to_hex(random);
  base::secure_wipe(random.data(), random.size());
  return LoopbackListener(std::move(fd), ntohs(addr.sin_port), std::move(state));
}

// Cancellation is checked before the deadline, so when both apply the result is cancelled. The
// state stays the same for the life of the listener, and a later wait expects it again.
std::expected<std::string, CallbackWaitError> LoopbackListener::wait(Clock::time_point deadline,
                                                                     const std::function<bool()>& cancelled,
                                                                     const CallbackPage& page,
                                                                     const LoopbackLimits& limits) {
  using Kind = CallbackWaitError::Kind;
  for (;;) {
    if (cancelled()) return std::unexpected(CallbackWaitError{Kind::cancelled, {}});
    Clock::time_point now = limits.now();
    if (now >= deadline) return std::unexpected(CallbackWaitError{Kind::timedOut, {}});
    int conn = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // The pause ends early when a connection arrives.
        pollfd pfd{socket_.get(), POLLIN, 0};
        (void)::poll(&pfd, 1, static_cast<int>(limits.idle_pause.count()));
        continue;
      }
      // These concern an interrupted call or a single connection that died before it was accepted,
      // not the listener, so the wait goes on.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      return std::unexpected(CallbackWaitError{Kind::io, SystemError{error}});
    }
    // serve owns the connection and closes it on return. No code means it was refused or broke,
    // and the loop accepts the next one.
    if (auto code = serve(base::UniqueFd(conn), limits.now(), deadline, cancelled, page, state_, limits)) {
      return std::move(*code);
    }
  }
}

// Works in one pass over the input, so the '&' of an added entity is not escaped again: "<&"
// becomes "&lt;&amp;". Both kinds of quotes are covered, so the result also fits inside an
// attribute.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::expected<LoopbackAnswer, LoopbackGetError> loopback_get(std::string_view address) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return std::unexpected(LoopbackGetError{"not a loopback address"});
  std::string_view rest = address.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  // Without a slash the whole rest is the port, and the path becomes "/".
  std::string_view port_text = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  unsigned port = 0;
  bool digits = !port_text.empty() && std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The digit test refuses signs and spaces, and the range test catches numbers such as 70000 that
  // fit an unsigned but are no port.
  if (!digits || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(LoopbackGetError{"no port"});
  }

  // A function instead of a ready value, because errno must be read at the moment of the failure.
  auto fail = [] { return std::unexpected(LoopbackGetError{last_error().text()}); };
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  // The limit of 5 seconds applies to each read, not to the whole answer.
  if (!set_timeout(fd.get(), SO_RCVTIMEO, kGetReadTimeout)) return fail();
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  if (!base::send_all(fd.get(), base::as_bytes(request))) return fail();
  std::string answer;
  for (;;) {
    char chunk[4096];
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    // The end of the answer is the peer closing the connection, which the "Connection: close"
    // header asks for; Content-Length is not looked at.
    if (n == 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  fd.reset();
  if (!base::is_valid_utf8(answer)) return std::unexpected(LoopbackGetError{"stream did not contain valid UTF-8"});

  std::size_t split = answer.find("\r\n\r\n");
  std::string head = answer.substr(0, split);
  std::string body = split == std::string::npos ? std::string() : answer.substr(split + 4);
  // Header names ignore case, so the search runs on a lowered copy and the status line keeps its
  // own spelling.
  std::string lower = head;
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    auto decoded = decode_chunked_body(base::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    std::string text;
    // A chunked body that cannot be decoded gives an empty body, not an error.
    if (decoded) {
      std::string_view raw(reinterpret_cast<const char*>(decoded->data()), decoded->size());
      for (std::size_t pos = 0; pos < raw.size();) base::append_utf8(text, base::decode_utf8_lossy(raw, pos));
    }
    body = std::move(text);
  }
  std::string status_line = head.substr(0, head.find('\n'));
  // The line was cut at '\n', so the '\r' before it has to go too.
  if (status_line.ends_with('\r')) status_line.pop_back();
  return LoopbackAnswer{std::move(status_line), std::move(body)};
}

}  // namespace lumaro::account
