/*
 * Checks the order in which the fake chooses its answers, and that it can wait for posts made on
 * another thread.
 */
#include "lumaro/web_request/fake_http_client.h"

#include <thread>

#include <gtest/gtest.h>

namespace lumaro::web_request {
namespace {

TEST(FakeHttpClient, ScriptedAnswersThenHandlerThenDefault) {
  FakeHttpClient client;
  client.push_reply(429, "slow down");
  client.push_failure("WinHttpSendRequest: timed out");
  HttpRequest request{"https://a/", "text/plain", {{"X", "1"}}, {'h', 'i'}};

  auto first = client.post(request);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 429);
  EXPECT_EQ(body_text(first->body), "slow down");
  auto second = client.post(request);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "WinHttpSendRequest: timed out");
  // Both scripted answers are used up and no handler is set yet, so the default answers.
  EXPECT_EQ(client.post(request)->status, 200);
  client.set_handler([](const HttpRequest& r) { return HttpResponse{201, r.body}; });
  EXPECT_EQ(client.post(request), (HttpResponse{201, {'h', 'i'}}));

  auto seen = client.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].url, "https://a/");
  EXPECT_EQ(seen[0].headers, (std::vector<HttpHeader>{{"X", "1"}}));
}

TEST(FakeHttpClient, WaitsForPostsFromOtherThreads) {
  FakeHttpClient client;
  // Declared after the client, so it is joined before the client is destroyed.
  std::jthread poster([&] {
    for (int i = 0; i < 3; ++i) (void)client.post(HttpRequest{});
  });
  EXPECT_TRUE(client.wait_for_requests(3));
  // The thread makes only 3 posts, so this wait runs out.
  EXPECT_FALSE(client.wait_for_requests(4, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace lumaro::web_request
