#include "lumaro/crash_report/crash_transport.h"

#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/web_request/fake_http_client.h"

namespace lumaro::crash_report {
namespace {

using J = base::JsonValue;
using web_request::FakeHttpClient;

constexpr std::uint64_t TODAY = 20450;

Envelope event_envelope(std::string message = "boom") {
  Envelope e;
  e.header = J::object({{"event_id", "0123"}});
  e.items.push_back({"event", J::object({{"message", J(std::move(message))}})});
  return e;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

class TransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<CrashTransport> make() {
    CrashTransportConfig config;
    config.endpoint = *parse_dsn("https://abc123@reports.example.com:8443/sub/42");
    config.client_id = "kivo/0.1.2";
    config.http = http;
    config.counter_file = folder / "crash-reports-today.txt";
    config.day_clock = [this] { return day.load(); };
    config.log = log.sink();
    config.write_file = write_file;
    return CrashTransport::create(std::move(config));
  }
  std::filesystem::path counter() const { return folder / "crash-reports-today.txt"; }

  test_support::TempFolder folder{"lm-crash-transport"};
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::atomic<std::uint64_t> day{TODAY};
  test_support::LogLines log;
};

TEST_F(TransportTest, PostsEnvelopesToTheProject) {
  auto transport = make();
  http->push_reply(204);
  transport->enqueue(event_envelope());
  ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://reports.example.com:8443/sub/api/42/envelope/");
  EXPECT_EQ(requests[0].content_type, "application/x-sentry-envelope");
  EXPECT_EQ(requests[0].headers, (std::vector<web_request::HttpHeader>{
                                     {"X-Sentry-Auth", "Sentry sentry_key=abc123, sentry_version=7, sentry_client=kivo/0.1.2"}}));
  EXPECT_EQ(web_request::body_text(requests[0].body),
            "{\"event_id\":\"0123\"}\n{\"type\":\"event\",\"length\":18}\n{\"message\":\"boom\"}\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"crash reporting: a report was sent"}));
  EXPECT_EQ(read_file(counter()), "20450 1\n");
}

TEST_F(TransportTest, TakesFiveEnvelopesAndOnlyEvents) {
  auto transport = make();
  Envelope no_event;
  no_event.header = J::object({});
  no_event.items.push_back({"session", J::object({})});
  transport->enqueue(no_event);
  transport->enqueue(event_envelope("bad \xff"));  // cannot be serialised
  for (int i = 0; i < 5; ++i) {
    transport->enqueue(event_envelope());
    ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  }
  transport->enqueue(event_envelope());  // the sixth, long after the others were sent
  ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  EXPECT_EQ(http->request_count(), 5u);
}

TEST_F(TransportTest, TheDailyLimitHoldsAcrossTransports) {
  write_file(counter(), "20450 9\n");
  auto transport = make();
  for (int i = 0; i < 3; ++i) transport->enqueue(event_envelope());
  ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  EXPECT_EQ(http->request_count(), 1u);
  EXPECT_EQ(read_file(counter()), "20450 10\n");
  EXPECT_EQ(log.count("crash reporting: today's 10 reports were sent; none more is sent today"), 1u);
  day = TODAY + 1;  // a new UTC day starts at 0
  transport->enqueue(event_envelope());
  ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  EXPECT_EQ(http->request_count(), 2u);
  EXPECT_EQ(read_file(counter()), "20451 1\n");
}

TEST(StoredReportCount, ReadsDayAndCount) {
  struct Case {
    std::string text;
    std::uint64_t count;
  };
  for (const auto& c : {Case{"20450 9\n", 9}, Case{"20449 10\n", 0}, Case{"+20450 +3", 3}, Case{"20450 -1", 0},
                        Case{"20450 + ", 0}, Case{"20450", 0}, Case{"", 0}, Case{"  20450\t7 extra words", 7},
                        Case{"20450 18446744073709551616", 0}, Case{"20450 18446744073709551615", UINT64_MAX},
                        Case{"20450x 3", 0}}) {
    EXPECT_EQ(stored_report_count(c.text, TODAY), c.count) << c.text;
  }
  EXPECT_EQ(unix_day(std::chrono::system_clock::time_point(std::chrono::seconds(86400 * 3 - 1))), 2u);
  EXPECT_EQ(unix_day(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

TEST_F(TransportTest, AnswersDecideTheLogLine) {
  auto transport = make();
  http->push_reply(500);
  http->push_failure("WinHttpSendRequest: the operation timed out (0x80072EE2)");
  http->push_reply(200);
  for (int i = 0; i < 3; ++i) transport->enqueue(event_envelope());
  ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "crash reporting: a report was not sent (HTTP 500)",
                             "crash reporting: a report was not sent (no answer: WinHttpSendRequest: the operation "
                             "timed out (0x80072EE2))",
                             "crash reporting: a report was sent"}));
  EXPECT_EQ(read_file(counter()), "20450 3\n");  // failed attempts count too
}

TEST_F(TransportTest, TooManyRequestsStopsTheTransport) {
  std::promise<void> release;
  auto released = release.get_future().share();
  http->set_handler([&](const web_request::HttpRequest&) {
    released.wait();
    return web_request::HttpResult(web_request::HttpResponse{429, {}});
  });
  auto transport = make();
  transport->enqueue(event_envelope());
  ASSERT_TRUE(http->wait_for_requests(1));
  transport->enqueue(event_envelope());  // waiting while the first is in flight
  EXPECT_FALSE(transport->flush(std::chrono::milliseconds(50)));
  release.set_value();
  ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  transport->enqueue(event_envelope());
  ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  EXPECT_EQ(http->request_count(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"crash reporting: Sentry refused reports for now (HTTP 429); none "
                                                   "more is sent until the app starts again"}));
}

TEST_F(TransportTest, TheLogIsCalledOutsideTheQueuesLock) {
  // A log whose lock is held by a thread that flushes: the flush still ends at its time-out.
  std::promise<void> logging;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::shared_ptr<CrashTransport> transport;
  {
    CrashTransportConfig config;
    config.endpoint = *parse_dsn("https://abc123@reports.example.com:8443/sub/42");
    config.http = http;
    config.counter_file = counter();
    config.day_clock = [this] { return day.load(); };
    config.log = [&, once = std::make_shared<std::once_flag>()](std::string_view) {
      std::call_once(*once, [&] { logging.set_value(); });
      released.wait();
      transport.reset();  // the sending thread drops the last owner
    };
    transport = CrashTransport::create(std::move(config));
  }
  http->push_reply(204);
  std::weak_ptr<CrashTransport> weak = transport;
  transport->enqueue(event_envelope());
  logging.get_future().wait();
  auto flushed = std::async(std::launch::async, [weak] {
    auto live = weak.lock();
    return live ? live->flush(std::chrono::milliseconds(100)) : true;
  });
  const bool ended = flushed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(ended) << "the flush waited for the log";
  EXPECT_FALSE(flushed.get());
  // The sending thread became the last owner through its log line and ended on its own.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

TEST_F(TransportTest, AfterShutdownNothingIsTaken) {
  auto transport = make();
  EXPECT_TRUE(transport->flush(std::chrono::milliseconds(0)));  // nothing waiting, nothing in flight
  EXPECT_TRUE(transport->shutdown(std::chrono::seconds(2)));
  transport->enqueue(event_envelope());
  EXPECT_TRUE(transport->flush(std::chrono::seconds(1)));
  transport.reset();  // joins the thread
  EXPECT_EQ(http->request_count(), 0u);
}

TEST(Dsn, PartsAndAddresses) {
  const auto dsn = parse_dsn("https://key:secret@host.example/7");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->public_key, "key");
  EXPECT_EQ(dsn->secret_key, "secret");
  EXPECT_EQ(envelope_url(*dsn), "https://host.example/api/7/envelope/");
  for (const char* bad : {"", "https://host/7", "https://key@host", "https://key@host/", "https://@host/1",
                          "key@host/1", "https://key@host:99999/1", "https://key@:443/1"}) {
    EXPECT_FALSE(parse_dsn(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumaro::crash_report
