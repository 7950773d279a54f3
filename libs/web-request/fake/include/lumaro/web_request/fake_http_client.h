// FakeHttpClient: an HttpClient for tests. Every post is recorded;
// its answer is the next scripted result, or, with none left, the handler's answer, or else
// status 200 with an empty body. Thread-safe: the code under test may post from its own threads
// while the test scripts, reads and waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/web_request/http_client.h"

namespace lumaro::web_request {

class FakeHttpClient final : public HttpClient {
 public:
  using Handler = std::function<HttpResult(const HttpRequest&)>;

  HttpResult post(const HttpRequest& request) const override;

  // Answers of the next posts, in order.
  void push_result(HttpResult result);
  void push_reply(std::uint16_t status, std::string body = {});
  void push_failure(std::string text);
  // The answer once the scripted ones are used up.
  void set_handler(Handler handler);

  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n posts were made; false after the time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable posted_;
  mutable std::vector<HttpRequest> requests_;
  mutable std::deque<HttpResult> scripted_;
  Handler handler_;
};

// The body as text (for assertions).
std::string body_text(const std::vector<std::uint8_t>& body);

}  // namespace lumaro::web_request
