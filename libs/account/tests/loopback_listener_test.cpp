#include "lumaro/account/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/loopback.h"

namespace lumaro::account {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const CallbackPage kPage{"Sign-in", "You are signed in.", "This link did not work."};

base::UniqueFd connect_to(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = test_support::loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in)) != 0) {
    throw std::runtime_error("connect");
  }
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the other side sends until it closes.
std::string read_to_end(int fd) {
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

// Sends `bytes` on a fresh connection without closing it and gives the whole answer.
std::string exchange(std::uint16_t port, std::string_view bytes) {
  auto fd = connect_to(port);
  test_support::write_all_fd(fd.get(), bytes.data(), bytes.size());
  return read_to_end(fd.get());
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string get(std::string_view target, std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
}

// A listener whose wait runs on its own thread until the test ends it.
struct WaitingListener {
  explicit WaitingListener(LoopbackLimits limits = {}, Clock::duration wait = 60s)
      : listener(*LoopbackListener::bind()), limits_(std::move(limits)) {
    auto deadline = limits_.now() + wait;
    result = std::async(std::launch::async, [this, deadline] {
      return listener.wait(deadline, [this] { return cancel.load(); }, kPage, limits_);
    });
  }
  ~WaitingListener() {
    cancel = true;
    if (result.valid()) result.wait();
  }
  std::expected<std::string, CallbackWaitError> finish() {
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  }
  bool still_waiting() { return result.wait_for(0s) == std::future_status::timeout; }

  LoopbackListener listener;
  std::atomic<bool> cancel{false};
  LoopbackLimits limits_;
  std::future<std::expected<std::string, CallbackWaitError>> result;
};

TEST(LoopbackListenerTest, BindsLoopbackWithARandomState) {
  auto a = LoopbackListener::bind();
  auto b = LoopbackListener::bind();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
  EXPECT_EQ(a->state().size(), 32u);
  EXPECT_EQ(a->state().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->state(), b->state());
  const LoopbackLimits limits;
  EXPECT_EQ(limits.idle_pause, 50ms);
  EXPECT_EQ(limits.connection_time, 3s);
  EXPECT_EQ(limits.read_slice, 100ms);
  EXPECT_EQ(limits.write_timeout, 3s);
}

TEST(LoopbackListenerTest, RefusesBadRequestsAndKeepsWaiting) {
  WaitingListener w;
  const std::string s = w.listener.state();
  std::string upper = s;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string long_code(513, 'a');
  const std::string bad_utf8 = "GET /?oobCode=\xff&state=" + s + " HTTP/1.1\r\n\r\n";
  struct Case {
    std::string request;
    std::string_view status;
  } cases[] = {
      {get("/?oobCode=abc&state=" + s + "&x=1"), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=abc&oobCode=abd&state=" + s), "HTTP/1.1 400 Bad Request"},
      {get("/?state=" + s + "&state=" + s + "&oobCode=abc"), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=abc&state=" + upper), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=abc&state=" + s.substr(1)), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=abc"), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=abc&state=" + s + "&"), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode&state=" + s), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=&state=" + s), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=a%41&state=" + s), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=a.b&state=" + s), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=a+b&state=" + s), "HTTP/1.1 400 Bad Request"},
      {get("/?oobCode=" + long_code + "&state=" + s), "HTTP/1.1 400 Bad Request"},
      {get("/"), "HTTP/1.1 400 Bad Request"},
      {get("/favicon.ico"), "HTTP/1.1 404 Not Found"},
      {get("x"), "HTTP/1.1 404 Not Found"},
      {get(""), "HTTP/1.1 404 Not Found"},
      {get("/?oobCode=abc&state=" + s, "HTTP/2"), "HTTP/1.1 400 Bad Request"},
      {"POST /?oobCode=abc&state=" + s + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"get /?oobCode=abc&state=" + s + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET  /?oobCode=abc&state=" + s + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /?oobCode=abc&state=" + s + " HTTP/1.1 x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {bad_utf8, "HTTP/1.1 400 Bad Request"},
      // A request line over 2048 bytes is refused once more than 2048 bytes are in, without
      // waiting for the rest (the connection stays open on our side).
      {"GET /?oobCode=" + std::string(2100, 'a'), "HTTP/1.1 400 Bad Request"},
      // A head over 16384 bytes without its blank line.
      {"GET /?oobCode=abc&state=" + s + " HTTP/1.1\r\n" + std::string(16400, 'h'), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string answer = exchange(w.listener.port(), c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.request.substr(0, 80);
    EXPECT_NE(answer.find("<p>This link did not work.</p>"), std::string::npos) << c.request.substr(0, 80);
    ASSERT_TRUE(w.still_waiting());
  }

  // Either order, HTTP/1.0, a value of 512 characters, header lines ignored.
  const std::string code(512, 'Z');
  std::string answer = exchange(w.listener.port(), get("/?state=" + s + "&oobCode=" + code, "HTTP/1.0"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("<p>You are signed in.</p>"), std::string::npos);
  auto result = w.finish();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, code);
}

TEST(LoopbackListenerTest, AnswerPageIsEscapedAndCountsBytes) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener);
  const CallbackPage page{"A <b> & \"c\"", "Grüße, 'x'", "no"};
  std::string request = get("/?oobCode=Code-1_x&state=" + listener->state());
  std::thread client([&] { request = exchange(listener->port(), request); });
  auto code = listener->wait(Clock::now() + 30s, [] { return false; }, page);
  client.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "Code-1_x");
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>A &lt;b&gt; &amp; &quot;c&quot;</title></head><body style=\"font-family:system-ui,sans-serif;"
      "margin:3em auto;max-width:32em;padding:0 1em;line-height:1.5\"><h1 style=\"font-size:1.4em\">"
      "A &lt;b&gt; &amp; &quot;c&quot;</h1><p>Grüße, &#39;x&#39;</p></body></html>";
  EXPECT_EQ(request,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
                "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" +
                body);
}

TEST(LoopbackListenerTest, SilentConnectionIsDroppedAndTheWaitGoesOn) {
  LoopbackLimits limits;
  limits.connection_time = 200ms;
  WaitingListener w(limits);
  auto silent = connect_to(w.listener.port());
  EXPECT_EQ(read_to_end(silent.get()), "");  // closed without an answer
  ASSERT_TRUE(w.still_waiting());
  std::string answer = exchange(w.listener.port(), get("/?oobCode=abc&state=" + w.listener.state()));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(w.finish(), "abc");
}

TEST(LoopbackListenerTest, DeadlineOnTheGivenClock) {
  test_support::FakeClock clock;
  LoopbackLimits limits;
  limits.now = clock.now_fn();
  WaitingListener w(limits, 1800s);
  clock.advance(1799s);
  EXPECT_TRUE(w.still_waiting());
  clock.advance(1s);
  auto result = w.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CallbackWaitError::Kind::timedOut);
}

TEST(LoopbackListenerTest, CancelEndsTheWaitAlsoDuringAConnection) {
  for (bool with_connection : {false, true}) {
    base::UniqueFd silent;
    {
      LoopbackLimits limits;
      limits.connection_time = 600s;
      WaitingListener w(limits);
      if (with_connection) {
        // A head that never completes, on a connection with all the time it wants.
        silent = connect_to(w.listener.port());
        test_support::write_all_fd(silent.get(), "GET /", 5);
      }
      w.cancel = true;
      auto result = w.finish();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, CallbackWaitError::Kind::cancelled);
    }
    if (with_connection) {
      EXPECT_EQ(read_to_end(silent.get()), "");  // never an answer
    }
  }
}

// A one-shot server: accepts one connection, keeps what it read, answers `reply` and closes.
struct OneShotServer {
  explicit OneShotServer(std::string reply) {
    listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = test_support::loopback(0);
    socklen_t len = sizeof(sockaddr_in);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener.get(), 1);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    thread = std::thread([this, reply = std::move(reply)] {
      base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char chunk[4096];
      while (received.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
      }
      test_support::write_all_fd(conn.get(), reply.data(), reply.size());
    });
  }
  ~OneShotServer() { thread.join(); }
  base::UniqueFd listener;
  std::uint16_t port = 0;
  std::string received;
  std::thread thread;
};

TEST(LoopbackGetTest, RefusesOtherAddresses) {
  struct Case {
    std::string_view address;
    std::string_view error;
  } cases[] = {
      {"https://127.0.0.1:80/", "not a loopback address"}, {"http://localhost:80/", "not a loopback address"},
      {"HTTP://127.0.0.1:80/", "not a loopback address"},  {"http://127.0.0.1:/x", "no port"},
      {"http://127.0.0.1:", "no port"},                     {"http://127.0.0.1:65536/", "no port"},
      {"http://127.0.0.1:8a/", "no port"},                  {"http://127.0.0.1:-1/", "no port"},
      {"http://127.0.0.1:++1/", "no port"},                 {"http://127.0.0.1: 1/", "no port"},
  };
  for (const auto& c : cases) {
    auto got = loopback_get(c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().text(), c.error) << c.address;
  }
}

TEST(LoopbackGetTest, SendsTheRequestAndReadsChunkedAnswers) {
  OneShotServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  auto got = loopback_get("http://127.0.0.1:+" + std::to_string(server.port));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(got->body, "hello");
  server.thread.join();
  server.thread = std::thread([] {});
  EXPECT_EQ(server.received,
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\nConnection: close\r\n\r\n");
}

TEST(LoopbackGetTest, AnswersThatAreNotUtf8OrNotChunkedWell) {
  {
    OneShotServer server("HTTP/1.1 200 OK\r\n\r\n\xff");
    auto got = loopback_get("http://127.0.0.1:" + std::to_string(server.port) + "/x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "stream did not contain valid UTF-8");
  }
  {
    OneShotServer server("HTTP/1.1 500 Oops\ntransfer-encoding: chunked\r\n\r\n5\r\nhel");
    auto got = loopback_get("http://127.0.0.1:" + std::to_string(server.port) + "/x");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status_line, "HTTP/1.1 500 Oops");
    EXPECT_EQ(got->body, "");
  }
}

TEST(LoopbackGetTest, PlaysTheBrowserForTheListener) {
  WaitingListener w;
  auto got = loopback_get("http://127.0.0.1:" + std::to_string(w.listener.port()) +
                          "/?oobCode=fake-code&state=" + w.listener.state());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(got->body.find("You are signed in."), std::string::npos);
  EXPECT_EQ(w.finish(), "fake-code");
}

}  // namespace
}  // namespace lumaro::account
