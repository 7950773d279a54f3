/*
 * Checks the HTTPS client by sending real requests to servers on the loopback interface and
 * comparing what the server recorded and what the caller got back. Most tests use a fixture that
 * starts a fresh TLS server: they script its replies first, then post, then read the recorded
 * requests. Failures are compared as whole texts, which name the phase that failed and carry a
 * hexadecimal code. Refusals are proved twice, by their text and by a server that saw no request.
 * The last parts cover plain HTTP on loopback, proxies taken from the environment, and the failure
 * texts without a network.
 */
#include "lumaro/platform/web_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "curl_failure.h"
#include "lumaro/test_support/local_http_server.h"
#include "lumaro/web_request/post_target.h"

namespace lumaro::platform::web_request {
namespace {

using test_support::HttpFields;
using test_support::HttpReply;
using test_support::LocalHttpServer;
using test_support::LocalServerOptions;
using namespace std::chrono_literals;

// Far below the 5 s stalls scripted below, so a test that waits for a time-out ends quickly and
// cannot get the late reply instead.
constexpr std::uint32_t SHORT_TIMEOUT_MS = 300;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

HttpRequest request_to(std::string url, std::string body = "payload") {
  return HttpRequest{std::move(url), "application/json", {}, bytes(body)};
}

class HttpsPost : public ::testing::Test {
 protected:
  // The `false` keeps plain http refused, even on loopback. TestTrust adds the authority that
  // signed this server's certificate; without it the connection fails verification.
  HttpResult post(const HttpRequest& request, std::uint32_t timeout_ms = 5000) {
    return https_post(request, timeout_ms, false, TestTrust{server.ca_file()});
  }
  // Gives the error text, or "status 200" and the like when the post succeeded, so an unexpected
  // success shows up as a readable mismatch and the absent error is never read.
  std::string failure(const HttpRequest& request, std::uint32_t timeout_ms = 5000) {
    auto r = post(request, timeout_ms);
    return r ? "status " + std::to_string(r->status) : r.error().text();
  }
  LocalHttpServer server;
};

TEST_F(HttpsPost, SendsHeadersInOrderAndTheBodyAsItIs) {
  std::string body(2'000'000, 'b');  // large enough for a client that would ask for 100-continue
  HttpRequest request{server.url("/api/4/envelope/?sentry_key=k&x=%20"), "application/x-sentry-envelope",
                      {{"X-Sentry-Auth", "Sentry sentry_version=7"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}},
                      bytes(body)};
  // The reply is chosen by path alone: the request below carries a query and still gets the 201.
  server.script("/api/4/envelope/", HttpReply::text(201, "created"));

  auto answer = post(request);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(text(answer->body), "created");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  // The query has to arrive byte for byte, with %20 neither decoded nor escaped a second time.
  EXPECT_EQ(r.target, "/api/4/envelope/?sentry_key=k&x=%20");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("User-Agent"), "KIVO");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  // libcurl adds both of these to a large POST on its own, so their absence shows that the client
  // switched them off.
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("Accept"));
  // Drops the three fields the client makes itself; the rest must match in order, Content-Type
  // first and then the request's own headers. X-Empty has to survive with an empty value, though
  // libcurl takes a bare "Name:" as an order to leave that header out.
  HttpFields ours;
  for (const auto& field : r.headers) {
    if (field.first != "Host" && field.first != "User-Agent" && field.first != "Content-Length") ours.push_back(field);
  }
  EXPECT_EQ(ours, (HttpFields{{"Content-Type", "application/x-sentry-envelope"},
                              {"X-Sentry-Auth", "Sentry sentry_version=7"},
                              {"Authorization", "Bearer t"},
                              {"X-Empty", ""}}));
}

// A POST without a body still has to state its length, so the field must be present as "0" and not
// left out.
TEST_F(HttpsPost, AnEmptyBodyIsSentWithLengthZero) {
  auto answer = post(request_to(server.url("/"), ""));
  ASSERT_TRUE(answer) << answer.error().text();
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpsPost, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  // Replies scripted for the same path are used up in order: the first post gets 302, the second
  // 503, the third 429.
  server.script("/a", HttpReply::redirect(server.url("/b")));
  server.script("/a", HttpReply::text(503, "later"));
  server.script("/a", HttpReply::text(429, ""));

  auto redirect = post(request_to(server.url("/a")));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(text(redirect->body), "moved");
  // Compares the whole result with a response, so a post that failed counts as unequal here
  // without a check of its own.
  EXPECT_EQ(post(request_to(server.url("/a"))), (HttpResponse{503, bytes("later")}));
  EXPECT_EQ(post(request_to(server.url("/a"))), (HttpResponse{429, {}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // A client that followed the redirect would have left a request for /b in this list.
  for (const auto& r : seen) EXPECT_EQ(r.path(), "/a");
}

TEST_F(HttpsPost, PostsRunAtTheSameTimeOnSeveralThreads) {
  // Echoes target and body, so an answer handed to the wrong thread is noticed: thread 2 in round
  // 1 must get "/t2/1b".
  server.set_handler([](const test_support::RecordedRequest& r) { return HttpReply::text(200, r.target + r.body); });
  std::vector<std::jthread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto answer = post(request_to(server.url(path), "b"));
        if (answer && text(answer->body) == path + "b") ++right;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final before it is read: 4 threads with 3
  // posts each make 12.
  threads.clear();
  EXPECT_EQ(right, 12);
  EXPECT_EQ(server.requests().size(), 12u);
}

// The limit is inclusive: 1024 * 1024 = 1,048,576 bytes pass whole, and one byte more fails the
// post instead of giving a shortened body.
TEST_F(HttpsPost, AnswersAreCappedAtOneMebibyte) {
  server.script("/exact", HttpReply::text(200, std::string(1'048'576, 'x')));
  server.script("/over", HttpReply::text(200, std::string(1'048'577, 'x')));
  auto exact = post(request_to(server.url("/exact")));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->body.size(), 1'048'576u);
  EXPECT_EQ(failure(request_to(server.url("/over"))), "the answer is too big");
}

// Both stalls end in the same time-out code, so only the step name in front tells waiting for the
// headers from reading the body. The closed connection keeps the default 5000 ms, so its text
// cannot come from the short limit.
TEST_F(HttpsPost, EachPhaseFailsWithItsOwnText) {
  server.script("/closed", HttpReply::no_reply());
  HttpReply slow_headers;
  slow_headers.delay_before_headers = 5s;
  server.script("/slow-headers", slow_headers);
  HttpReply slow_body = HttpReply::text(200, std::string(64 * 1024, 'x'));
  slow_body.delay_in_body = 5s;
  server.script("/slow-body", slow_body);

  EXPECT_EQ(failure(request_to(server.url("/closed"))),
            "WinHttpReceiveResponse: The server returned an invalid or unrecognized response (0x80072F78)");
  EXPECT_EQ(failure(request_to(server.url("/slow-headers")), SHORT_TIMEOUT_MS),
            "WinHttpReceiveResponse: The operation timed out (0x80072EE2)");
  EXPECT_EQ(failure(request_to(server.url("/slow-body")), SHORT_TIMEOUT_MS),
            "WinHttpReadData: The operation timed out (0x80072EE2)");
}

// The limit applies to each wait and not to the sum: two stalls of 250 ms stay under 400 ms each,
// although together they take 500 ms.
TEST_F(HttpsPost, AStallWithinTheLimitIsNoTimeOutEvenWhenTheWholeTakesLonger) {
  HttpReply reply = HttpReply::text(200, "done");
  reply.delay_before_headers = 250ms;
  reply.delay_in_body = 250ms;
  server.script(reply);
  auto answer = post(request_to(server.url("/")), 400);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(text(answer->body), "done");
}

// A port that accepts connections (the kernel's backlog) but never speaks TLS.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel pick a free one at bind; getsockname then reads
    // back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections up to the backlog without an accept call, so the client
    // gets through connect and then waits for a TLS answer that never comes.
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd;
  std::uint16_t port;
};

// Time-outs in the TLS handshake and refused connections both carry the name of the send step,
// since nothing of the request has gone out by then.
TEST_F(HttpsPost, ConnectionFailuresAreSendRequestFailures) {
  SilentListener silent;
  std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port) + "/";
  EXPECT_EQ(failure(request_to(silent_url), SHORT_TIMEOUT_MS), "WinHttpSendRequest: The operation timed out (0x80072EE2)");

  // The inner listener is closed at the end of its block, which leaves a port number that was free
  // to bind a moment ago and on which nobody listens now.
  std::uint16_t closed_port = silent.port;
  { SilentListener gone; closed_port = gone.port; }
  EXPECT_EQ(failure(request_to("https://127.0.0.1:" + std::to_string(closed_port) + "/")),
            "WinHttpSendRequest: A connection with the server could not be established (0x80072EFD)");
}

TEST_F(HttpsPost, TheServerCertificateIsAlwaysVerified) {
  // Without the test authority the system's authorities do not know the server.
  auto untrusted = https_post(request_to(server.url("/")), 5000, false);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text(), "WinHttpSendRequest: A security error occurred (0x80072F8F)");
  // A trusted certificate for another name.
  LocalHttpServer other_name(LocalServerOptions{.subject_alt_name = "DNS:elsewhere.invalid"});
  // This server's own authority is trusted here, so the name in the certificate is the only thing
  // left to fail.
  auto mismatch = https_post(request_to(other_name.url("/")), 5000, false, TestTrust{other_name.ca_file()});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "WinHttpSendRequest: A security error occurred (0x80072F8F)");
  // Both handshakes failed before a request was written, so neither server may have recorded one.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(other_name.requests().empty());
}

TEST_F(HttpsPost, RefusedAddressesOpenNothing) {
  // The port is live, so the refusal comes from the address check and not from a failed
  // connection.
  EXPECT_EQ(failure(request_to("http://127.0.0.1:" + std::to_string(server.port()) + "/")), "only https:// addresses are sent");
  EXPECT_EQ(failure(request_to(server.url("/#x"))), "the address has spaces, control characters or a fragment");
  // A host that the address check passes on but no URL can carry.
  EXPECT_EQ(failure(request_to("https://a?b")), "WinHttpConnect: The URL is invalid (0x80072EE5)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsPost, HeadersWithLineBreaksAreRefused) {
  struct Case {
    HttpRequest request;
    std::string text;
  };
  // Each text names the offending header: in the second case X-B, not the harmless X-A before it.
  // The content type is held to the same rule. The explicit length 3 keeps the zero byte in the
  // string; a plain literal would end after "a".
  const Case cases[] = {
      {{server.url("/"), "application/json", {{"Authorization", "Bearer t\r\nX-Injected: 1"}}, {}},
       "the header Authorization has a line break or a zero byte"},
      {{server.url("/"), "application/json", {{"X-A", "a"}, {"X-B", "b\nc"}}, {}},
       "the header X-B has a line break or a zero byte"},
      {{server.url("/"), "application/json", {{"X-A", std::string("a\0b", 3)}}, {}},
       "the header X-A has a line break or a zero byte"},
      {{server.url("/"), "text/plain\r\n\r\nbody", {}, {}}, "the header Content-Type has a line break or a zero byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.request), c.text);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpPostLocal, PlainHttpToLoopbackOnlyWhenAllowed) {
  LocalHttpServer plain(LocalServerOptions{.tls = false});
  plain.script("/token", HttpReply::text(200, "{}"));
  HttpRequest request = request_to(plain.url("/token?key=k"));
  auto refused = https_post(request, 5000, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "only https:// addresses are sent");
  // The `true` lifts the https-only rule, so the very request refused above now goes through.
  auto answer = DesktopHttpClient(true).post(request);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(text(answer->body), "{}");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].target, "/token?key=k");
}

// Sets an environment variable for one test.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* old = std::getenv(name)) previous = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, which is not the same as setting it to an
  // empty value.
  ~ScopedEnv() {
    if (previous) ::setenv(name, previous->c_str(), 1);
    else ::unsetenv(name);
  }
  // Only the pointer is kept, so the name has to outlive this object; the tests pass literals.
  const char* name;
  std::optional<std::string> previous;
};

TEST_F(HttpsPost, EnvironmentProxiesServeEveryHostButTheLoopbackNames) {
  LocalHttpServer proxy(LocalServerOptions{.tls = false});
  proxy.script(HttpReply::text(403, "no"));
  ScopedEnv https_proxy("https_proxy", proxy.base_url());
  // Lists neither host used below, so the direct connection cannot be owed to this variable, and
  // replaces whatever the surrounding environment had set.
  ScopedEnv no_proxy("no_proxy", "example.invalid");

  auto direct = post(request_to(server.url("/")));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(server.requests().size(), 1u);

  // 127.0.0.2 is loopback too, but not one of the names kept away from the proxy.
  auto proxied = post(request_to("https://127.0.0.2:" + std::to_string(server.port()) + "/"));
  // The proxy answers the CONNECT with 403, so no tunnel opens and the post fails.
  ASSERT_FALSE(proxied);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.2:" + std::to_string(server.port()));
}

TEST(PostFailureText, StepsWithoutANameGiveTheSystemTextAlone) {
  using namespace win32;
  EXPECT_EQ(post_failure_text(PostStep::set_timeouts, ERROR_WINHTTP_INVALID_OPTION),
            "An invalid option value was specified (0x80072EE9)");
  EXPECT_EQ(post_failure_text(PostStep::redirect_policy, ERROR_NOT_ENOUGH_MEMORY),
            "Not enough memory resources are available to process this command. (0x80070008)");
  EXPECT_EQ(post_failure_text(PostStep::open, ERROR_NOT_ENOUGH_MEMORY),
            "WinHttpOpen: Not enough memory resources are available to process this command. (0x80070008)");
  EXPECT_EQ(post_failure_text(PostStep::query_headers, ERROR_WINHTTP_HEADER_NOT_FOUND),
            "WinHttpQueryHeaders: The requested header could not be located (0x80072F76)");
  // A code without a known text leaves just the step and the number: 1460 is 0x5B4, shown as
  // 0x800705B4.
  EXPECT_EQ(post_failure_text(PostStep::read_data, 1460), "WinHttpReadData: 0x800705B4");
}

}  // namespace
}  // namespace lumaro::platform::web_request
