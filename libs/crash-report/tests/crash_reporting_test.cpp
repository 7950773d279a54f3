#include "lumaro/crash_report/crash_reporting.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lumaro/base/thread.h"
#include "lumaro/crash_report/crash_record.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/web_request/fake_http_client.h"

namespace lumaro::crash_report {
namespace {

using J = base::JsonValue;
using std::chrono::seconds;
using web_request::FakeHttpClient;

constexpr std::string_view DSN_CONFIG = R"({"$comment": "x", "sentryDsn": "https://pub@reports.example.com/5"})";
constexpr std::uint64_t NOW = 1'766'800'000;

TEST(CrashConfig, OnlyHttpsDsnsWithoutASecretCount) {
  EXPECT_FALSE(crash_config());  // the built-in block
  for (const char* text : {R"({"sentryDsn": null})", R"({"sentryDsn": 5})", R"({})", R"([])", "not json",
                           R"({"sentryDsn": "http://pub@reports.example.com/5"})",
                           R"({"sentryDsn": "https://pub:secret@reports.example.com/5"})",
                           R"({"sentryDsn": "https://reports.example.com/5"})"}) {
    EXPECT_FALSE(crash_config(text)) << text;
  }
  const auto dsn = crash_config(DSN_CONFIG);
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->host, "reports.example.com");
}

std::vector<std::uint8_t> record_bytes(std::uint64_t time, std::string_view release = "0.1.1") {
  CrashRecordBuffer b;
  b.reset(release, time, CRASH_KIND_SIGNAL, CRASH_ARCH_X86_64, 11, 0x10);
  b.push_frame(0x1234);
  return {b.data().begin(), b.data().end()};
}

class CrashReportingTest : public ::testing::Test {
 protected:
  std::unique_ptr<CrashReporting> make(std::string_view config_json = DSN_CONFIG, bool debug = false) {
    CrashReportingConfig config;
    config.data_folder = folder.path();
    config.endpoint = crash_config(config_json);
    config.debug_build = debug;
    config.version = "0.1.2";
    config.hooks.install_native_crash_handler = [this](const std::filesystem::path& path, std::string_view release)
        -> std::expected<void, std::string> {
      calls.push_back("install " + path.filename().string() + " " + std::string(release));
      if (install_error) return std::unexpected(*install_error);
      return {};
    };
    config.hooks.disarm_native_crash_handler = [this] {
      calls.push_back("disarm");
      return true;
    };
    config.hooks.os_info = [] { return OsInfo{"Windows", "10.0.22631"}; };
    config.hooks.http_client = [this] { return http; };
    config.hooks.log = log.sink();
    config.hooks.write_file = [](const std::filesystem::path& path, std::string_view text) {
      std::ofstream(path) << text;
    };
    config.hooks.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(now));
    };
    ScrubberNames names;
    names.user_names = {"alpha"};
    config.scrubber = new_scrubber(names);
    return std::make_unique<CrashReporting>(std::move(config));
  }
  void put_pending(const std::vector<std::uint8_t>& bytes) {
    std::ofstream(pending(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path pending() const { return folder / "crash-pending.bin"; }
  J posted_event(std::size_t index) const {
    const auto body = web_request::body_text(http->requests().at(index).body);
    const auto third_line = body.find('\n', body.find('\n') + 1) + 1;
    return *base::parse_json(std::string_view(body).substr(third_line, body.size() - third_line - 1));
  }

  test_support::TempFolder folder{"lm-crash-reporting"};
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  test_support::LogLines log;
  std::vector<std::string> calls;
  std::optional<std::string> install_error;
  std::chrono::duration<double> now{static_cast<double>(NOW)};
};

TEST_F(CrashReportingTest, WithoutAnEndpointNothingRuns) {
  put_pending(record_bytes(NOW));
  auto reporting = make(R"({"sentryDsn": null})");
  start_crash_reporting(*reporting, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"crash reporting: off (not configured in this build)"}));
  EXPECT_FALSE(std::filesystem::exists(pending()));
  configure_crash_reporting(*reporting, true);
  configure_crash_reporting(*reporting, false);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(reporting->client());
}

TEST_F(CrashReportingTest, ADebugBuildNeverSends) {
  auto reporting = make(DSN_CONFIG, true);
  start_crash_reporting(*reporting, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"crash reporting: off (a debug build never sends)"}));
  EXPECT_FALSE(reporting->client());
}

TEST_F(CrashReportingTest, OnReportsTheLastRunsCrashScrubbedWithItsRelease) {
  put_pending(record_bytes(NOW - 29 * 86400, "0.1.1"));
  auto reporting = make();
  start_crash_reporting(*reporting, true);
  ASSERT_TRUE(reporting->client());
  EXPECT_EQ(calls, (std::vector<std::string>{"install crash-pending.bin 0.1.2"}));
  EXPECT_FALSE(std::filesystem::exists(pending()));
  ASSERT_TRUE(reporting->client()->flush(seconds(10)));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"crash reporting: on",
                                                   "crash reporting: the last run ended in a native crash; reporting it",
                                                   "crash reporting: a report was sent"}));
  const J event = posted_event(0);
  EXPECT_EQ(*event.find("release")->as_string(), "kivo@0.1.1");
  EXPECT_EQ(*event.find("environment")->as_string(), "testers");
  EXPECT_EQ(event.find("contexts")->compact(), R"({"os":{"name":"Windows","version":"10.0.22631"}})");
  EXPECT_EQ(reporting->client()->options().release, "kivo@0.1.2");
  EXPECT_EQ(http->requests()[0].headers[0].value, "Sentry sentry_key=pub, sentry_version=7, sentry_client=kivo/0.1.2");

  // Sharing still on: nothing changes. Off: one line, the client gone, the handler disarmed.
  configure_crash_reporting(*reporting, true);
  put_pending(record_bytes(NOW));
  configure_crash_reporting(*reporting, false);
  configure_crash_reporting(*reporting, false);
  EXPECT_EQ(log.count("crash reporting: off (sharing anonymous usage data turned off)"), 1u);
  EXPECT_FALSE(reporting->client());
  EXPECT_FALSE(std::filesystem::exists(pending()));
  EXPECT_FALSE(current_crash_client());
  EXPECT_EQ(calls.back(), "disarm");
}

TEST_F(CrashReportingTest, PendingRecordsByAgeAndShape) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string line;
  };
  auto short_record = record_bytes(NOW);
  short_record.pop_back();
  const std::vector<Case> cases = {
      {"4615 bytes", short_record, "crash reporting: a crash record could not be read; deleted"},
      {"bad magic", [] { auto b = record_bytes(NOW); b[0] = 'X'; return b; }(),
       "crash reporting: a crash record could not be read; deleted"},
      {"a fraction over 30 days", record_bytes(NOW - 2'592'000), "crash reporting: a crash record older than 30 days was deleted"},
      {"in the future", record_bytes(NOW + 3600), "crash reporting: the last run ended in a native crash; reporting it"},
  };
  now += std::chrono::duration<double>(0.25);
  for (const auto& c : cases) {
    put_pending(c.bytes);
    auto reporting = make();
    start_crash_reporting(*reporting, true);
    EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.all();
    EXPECT_FALSE(std::filesystem::exists(pending())) << c.name;
  }
  EXPECT_EQ(log.count("reporting it"), 1u);
}

TEST_F(CrashReportingTest, AFailedNativeInstallLeavesPanicsOn) {
  install_error = "a crash is being recorded";
  auto reporting = make();
  start_crash_reporting(*reporting, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "crash reporting: on for panics only (native crashes: a crash is being recorded)"}));
  ASSERT_TRUE(current_crash_client());
  // A panic now goes out at once through the client, scrubbed.
  EXPECT_TRUE(report_panic({"alpha broke", std::nullopt}, {}));
  EXPECT_EQ(http->request_count(), 1u);  // flushed before report_panic returned
  const J event = posted_event(0);
  EXPECT_EQ(*event.find("release")->as_string(), "kivo@0.1.2");
  const J& exception = (*event.find("exception")->find("values")->as_array())[0];
  EXPECT_EQ(*exception.find("type")->as_string(), "panic");
  EXPECT_TRUE(exception.find("value")->as_string()->starts_with("<user> broke")) << exception.compact();

  // Not on the sending thread, and not again while the same thread reports one.
  bool on_sender = true;
  auto sender = base::start_thread("crash-reports", [&] { on_sender = report_panic({"x", std::nullopt}, {}); });
  sender->join();
  EXPECT_FALSE(on_sender);
  std::optional<bool> nested;
  PanicHookPlatform reentering;
  reentering.capture_stack = [&] {
    nested = report_panic({"again", std::nullopt}, {});
    return std::vector<StackFrame>{};
  };
  EXPECT_TRUE(report_panic({"outer", std::nullopt}, reentering));
  EXPECT_EQ(nested, false);
  EXPECT_EQ(http->request_count(), 2u);
  reporting.reset();
  EXPECT_FALSE(current_crash_client());
  EXPECT_FALSE(report_panic({"later", std::nullopt}, {}));
}

TEST_F(CrashReportingTest, APanicNamesItsPlaceAndOnlyAThreadTheTreeNamed) {
  auto reporting = make();
  start_crash_reporting(*reporting, true);
  // A thread nobody named carries its starter's name on Linux: no thread part.
  std::thread([] { EXPECT_TRUE(report_panic({"alpha broke", PanicLocation{"src/engine.cpp", 12, 5}}, {})); }).join();
  auto named = base::start_thread("engine", [] { EXPECT_TRUE(report_panic({"alpha broke", std::nullopt}, {})); });
  named->join();
  ASSERT_EQ(http->request_count(), 2u);
  auto value = [&](std::size_t i) {
    return *(*posted_event(i).find("exception")->find("values")->as_array())[0].find("value")->as_string();
  };
  EXPECT_EQ(value(0), "<user> broke (at src/engine.cpp:12:5)");
  EXPECT_EQ(value(1), "<user> broke [thread engine]");
}

}  // namespace
}  // namespace lumaro::crash_report
