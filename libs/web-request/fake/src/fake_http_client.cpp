/*
 * Records each post, then answers it from the queue of scripted results, from the handler, or with
 * an empty 200. One mutex guards the record, the queue and the handler, and each post wakes the
 * threads in wait_for_requests.
 */
#include "lumaro/web_request/fake_http_client.h"

#include <utility>

namespace lumaro::web_request {

HttpResult FakeHttpClient::post(const HttpRequest& request) const {
  Handler handler;
  std::optional<HttpResult> scripted;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!scripted_.empty()) {
      scripted = std::move(scripted_.front());
      scripted_.pop_front();
    } else {
      // Copied so that it runs after the lock is released; a handler can then call back into this
      // client without a deadlock.
      handler = handler_;
    }
  }
  posted_.notify_all();
  if (scripted) return std::move(*scripted);
  if (handler) return handler(request);
  return HttpResponse{200, {}};
}

void FakeHttpClient::push_result(HttpResult result) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(result));
}

void FakeHttpClient::push_reply(std::uint16_t status, std::string body) {
  push_result(HttpResponse{status, std::vector<std::uint8_t>(body.begin(), body.end())});
}

void FakeHttpClient::push_failure(std::string text) {
  push_result(std::unexpected(HttpError{std::move(text)}));
}

void FakeHttpClient::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpClient::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Counts from construction, so posts made before the call count too.
bool FakeHttpClient::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::string body_text(const std::vector<std::uint8_t>& body) { return {body.begin(), body.end()}; }

}  // namespace lumaro::web_request
