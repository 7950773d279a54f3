// LoopbackListener: the wait for the code of an e-mail sign-in link. A TCP listener on
// 127.0.0.1 at a port the system chooses, with a random state text; the browser that opens the
// link ends up asking for "/?oobCode=<code>&state=<state>" here. The listener answers each
// request with a small HTML page (the caller's texts), refuses malformed or foreign requests
// with 400 or 404 and keeps waiting, and hands over the code of the first accepted request.
//
// Ownership: one sign-in flow owns a listener for one wait; dropping it closes the socket.
// Threads: wait() runs on the caller's thread; the cancel check is its only contact with other
// threads and is polled at least every 50 ms. Connections are served one at a time, each with
// `connection_time` (3 s) to deliver its request head.
//
// Also here: loopback_get, a minimal HTTP/1.1 GET client for http://127.0.0.1 addresses (the
// fake backend plays the browser with it).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "lumaro/base/error.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::account {

// The texts of the answer page, already in the user's language.
struct CallbackPage {
  std::string title;
  std::string done;     // the message of a 200 answer
  std::string refused;  // the message of a 400 or 404 answer
};

// A system error (errno) with its text.
struct SystemError {
  int code = 0;
  std::string text() const;
  bool operator==(const SystemError&) const = default;
};

struct CallbackWaitError {
  enum class Kind : std::uint8_t { timedOut, cancelled, io };
  Kind kind;
  SystemError error;  // for io: the failure of accept
  std::string text() const;
  bool operator==(const CallbackWaitError&) const = default;
};

// The wait's fixed limits; tests shorten them. `now` is the clock of every deadline comparison
// (the wait's deadline and each connection's); pauses and socket time-outs stay real time.
struct LoopbackLimits {
  std::chrono::milliseconds idle_pause{50};         // longest pause while no connection waits
  std::chrono::milliseconds connection_time{3000};  // one connection's time for its request head
  std::chrono::milliseconds read_slice{100};        // longest single read
  std::chrono::milliseconds write_timeout{3000};    // write time-out of an answer
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class LoopbackListener {
 public:
  // Binds 127.0.0.1 port 0 (backlog 128, non-blocking) and draws the 16-byte state.
  [[nodiscard]] static std::expected<LoopbackListener, SystemError> bind();

  std::uint16_t port() const { return port_; }
  // 32 lower-case hex digits.
  const std::string& state() const { return state_; }

  // Serves connections until one request is accepted (its oobCode is the result), `deadline`
  // passes (timedOut), `cancelled` answers true (cancelled) or accept fails (io). The listening
  // socket stays open; the caller drops the listener after the wait.
  [[nodiscard]] std::expected<std::string, CallbackWaitError> wait(std::chrono::steady_clock::time_point deadline,
                                                                   const std::function<bool()>& cancelled,
                                                                   const CallbackPage& page,
                                                                   const LoopbackLimits& limits = {});

 private:
  LoopbackListener(base::UniqueFd socket, std::uint16_t port, std::string state)
      : socket_(std::move(socket)), port_(port), state_(std::move(state)) {}

  base::UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::string state_;
};

struct LoopbackAnswer {
  std::string status_line;  // e.g. "HTTP/1.1 200 OK"
  std::string body;
};

// "not a loopback address", "no port", a system error's text, or "stream did not contain valid
// UTF-8".
using LoopbackGetError = base::TextError;

// GET of an "http://127.0.0.1:<port>[/path]" address with a 5 s read time-out; reads until the
// server closes and decodes a chunked body.
[[nodiscard]] std::expected<LoopbackAnswer, LoopbackGetError> loopback_get(std::string_view address);

// For the listener's page: " & ' < > as entities.
std::string escape_html(std::string_view text);

}  // namespace lumaro::account
