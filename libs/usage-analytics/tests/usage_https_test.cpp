// Usage batches over the real client to the local HTTPS server standing in for the service.
#include <gtest/gtest.h>

#include "lumaro/platform/web_request.h"
#include "lumaro/test_support/local_http_server.h"
#include "usage_test_kit.h"

namespace lumaro::usage_analytics {
namespace {

using test_support::HttpReply;
using test_support::LocalHttpServer;

// The desktop client, with the service's address turned into the local server's.
class LocalServiceClient final : public web_request::HttpClient {
 public:
  // The desktop client gets the local server's own certificate file as its trust, so the HTTPS
  // connection is a real one. The server is kept by reference and must outlive this client.
  explicit LocalServiceClient(const LocalHttpServer& server)
      : server_(server), client_(false, platform::web_request::TestTrust{server.ca_file()}) {}
  web_request::HttpResult post(const web_request::HttpRequest& request) const override {
    web_request::HttpRequest local = request;
    const std::string service = "https://" + std::string(analytics_host(UsageRegion::eu));
    // Only the scheme and the EU host are replaced; path and query stay as the service built them,
    // which lets the test check the target. A URL for another host would be posted unchanged.
    if (local.url.starts_with(service)) local.url = server_.base_url() + local.url.substr(service.size());
    return client_.post(local);
  }

 private:
  const LocalHttpServer& server_;
  platform::web_request::DesktopHttpClient client_;
};

TEST(UsageOverHttps, BatchesReachTheServiceAndRetryLater) {
  UsageKit kit;
  LocalHttpServer server;
  LocalServiceClient client(server);
  UsageService service(kit.app, std::nullopt, TEST_CONFIG, true, kit.sources());
  {
    base::MutexLock lock(service.mutex);
    // Sixty events make one full batch of 50 and a rest of 10, so one wake-up needs both scripted
    // replies.
    for (int i = 0; i < 60; ++i) queue_push(service.state.queue, queued(kit.now, i));
  }
  server.script("/track", HttpReply::text(200, "1"));
  server.script("/track", HttpReply::text(503, "busy"));

  // The result is true because the first batch was accepted, although the second met a 503.
  EXPECT_TRUE(usage_worker(service, client));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/track?ip=1&verbose=1");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // Decoded, the text after the equals sign starts with [{"event":" and so shows an encoded JSON
    // array.
    EXPECT_TRUE(r.body.starts_with("data=%5B%7B%22event%22%3A%22"));
  }
  {
    base::MutexLock lock(service.mutex);
    EXPECT_EQ(service.state.queue.events.size(), 10u);
  }
  // Only the failed batch is logged, and 15 minutes is the delay after a first failure.
  EXPECT_EQ(kit.log(), std::vector<std::string>{"usage: 10 events not sent (HTTP 503); next try in 15 min"});
}

}  // namespace
}  // namespace lumaro::usage_analytics
