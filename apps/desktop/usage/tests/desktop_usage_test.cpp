#include "lumaro/desktop/desktop_usage.h"

#include <fstream>

#include <gtest/gtest.h>

#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/usage_analytics/usage_files.h"
#include "lumaro/web_request/fake_http_client.h"

namespace lumaro::desktop {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;
using namespace usage_analytics;

const UsageConfig CONFIG{"7c1e5b3a0f9d2468ace13579bdf02468", UsageRegion::eu};

// ---- UI states ----------------------------------------------------------------------------------

struct Paired {
  Paired(std::string id, std::string model = "Pixel 8", std::optional<std::string> last_link = std::nullopt)
      : id(std::move(id)), model(std::move(model)), last_link(std::move(last_link)) {}
  std::string id;
  std::string model;
  std::optional<std::string> last_link;
};

struct Session {
  Session(std::string paired_id, std::string state = "streaming", std::optional<std::string> link = "wifi")
      : paired_id(std::move(paired_id)), state(std::move(state)), link(std::move(link)) {}
  std::string paired_id;
  std::string state;
  std::optional<std::string> link;
  double frame_rate = 60;
  std::string codec = "HEVC";
};

struct Device {
  std::string paired_id;
  std::string connection;
};

JsonValue session_json(const Session& s) {
  JsonValue stream = s.state == "streaming" ? JsonValue::object({{"codec", s.codec},
                                                                  {"width", 2560},
                                                                  {"height", 1600},
                                                                  {"frameRate", s.frame_rate}})
                                            : JsonValue();
  return JsonValue::object({{"pairedId", s.paired_id},
                            {"state", s.state},
                            {"link", JsonValue::text_or_null(s.link)},
                            {"stream", stream}});
}

JsonValue ui_state(const std::vector<Paired>& paired, const std::vector<Session>& sessions = {},
                   const std::vector<Device>& devices = {}, std::string mode = "extend") {
  JsonValue::Array paired_json, others, devices_json;
  for (const auto& p : paired) {
    paired_json.push_back(
        JsonValue::object({{"id", p.id}, {"model", p.model}, {"lastLink", JsonValue::text_or_null(p.last_link)}}));
  }
  for (std::size_t i = 1; i < sessions.size(); ++i) others.push_back(session_json(sessions[i]));
  for (const auto& d : devices) {
    devices_json.push_back(JsonValue::object(
        {{"pairedId", d.paired_id}, {"connections", JsonValue::array({JsonValue::object({{"id", d.connection}})})}}));
  }
  return JsonValue::object({{"engine", JsonValue::object({{"mode", mode}})},
                            {"session", sessions.empty() ? JsonValue::object({{"state", "idle"}}) : session_json(sessions[0])},
                            {"otherSessions", std::move(others)},
                            {"devices", std::move(devices_json)},
                            {"paired", std::move(paired_json)}});
}

// ---- diffs ----------------------------------------------------------------------------------------

TEST(UsageStateDiff, PairedDevicesAfterTheFirstStateOnceTheirTransportIsKnown) {
  UsageTracker t;
  EXPECT_TRUE(diff_usage_state(t, ui_state({{"a", "x", "wifi"}, {"b"}, {"c"}}), 0).empty());  // baseline only
  // New "d" with no session and no last link waits; new "e" is known from its last link.
  EXPECT_EQ(diff_usage_state(t, ui_state({{"a"}, {"b"}, {"c"}, {"d"}, {"e", "iPad Pro", "usb"}}), 0),
            std::vector<UsageEvent>{DevicePaired{UsageTransport::usb_apple}});
  EXPECT_TRUE(diff_usage_state(t, ui_state({{"a"}, {"d"}}), 0).empty());
  EXPECT_EQ(diff_usage_state(t, ui_state({{"a"}, {"d"}}, {{"d", "starting", "adb"}}), 0),
            std::vector<UsageEvent>{DevicePaired{UsageTransport::usb_android}});
  EXPECT_TRUE(diff_usage_state(t, ui_state({{"a"}, {"d"}}, {{"d", "starting", "adb"}}), 0).empty());
  // Paired and unpaired again before its transport was known: nothing.
  EXPECT_TRUE(diff_usage_state(t, ui_state({{"a"}, {"f"}}), 0).empty());
  EXPECT_TRUE(diff_usage_state(t, ui_state({{"a"}}), 0).empty());
  // Paired again later: a new pairing.
  EXPECT_EQ(diff_usage_state(t, ui_state({{"a"}, {"f", "x", "wifi"}}), 0),
            std::vector<UsageEvent>{DevicePaired{UsageTransport::wifi}});
}

TEST(UsageStateDiff, TransportsOfLinksModelsAndUsbmuxConnections) {
  struct Case {
    std::optional<std::string> link;
    std::string model;
    std::string connection;
    std::optional<UsageTransport> transport;
  } cases[] = {
      {"wifi", "iPhone 15", "connect:usb:usbmux:7", UsageTransport::wifi},
      {"adb", "iPad", "", UsageTransport::usb_android},
      {"usb", "iPhone 15", "", UsageTransport::usb_apple},
      {"usb", "My iPad", "", UsageTransport::usb_apple},
      {"usb", "ipad", "", UsageTransport::usb_android},  // the names are case-sensitive
      {"usb", "Galaxy Tab", "connect:usb:usbmux:00008110", UsageTransport::usb_apple},
      {"usb", "Galaxy Tab", "connect:usb:aoa:1-2", UsageTransport::usb_android},
      {"bluetooth", "Galaxy Tab", "", std::nullopt},
      {std::nullopt, "Galaxy Tab", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = ui_state({{"p", c.model}}, {{"p", "streaming", c.link}}, {{"p", c.connection}});
    EXPECT_EQ(session_transport(state, *state.find("session")), c.transport) << c.model << " " << c.connection;
  }
}

TEST(UsageStateDiff, StreamsStartAndEndWithTheirReasons) {
  UsageTracker t;
  const auto started = StreamStarted{UsageTransport::wifi, StreamMode::extend, "hevc", 2560, 1600, 60};
  EXPECT_EQ(diff_usage_state(t, ui_state({{"p"}}, {{"p"}}), 1'000), std::vector<UsageEvent>{started});
  EXPECT_TRUE(diff_usage_state(t, ui_state({{"p"}}, {{"p"}}), 5'000).empty());
  EXPECT_TRUE(diff_usage_state(t, ui_state({{"p"}}, {{"p", "reconnecting"}}), 9'000).empty());
  EXPECT_EQ(diff_usage_state(t, ui_state({{"p"}}), 9'500), (std::vector<UsageEvent>{StreamEnded{4, StreamEndReason::device_left}}));

  EXPECT_EQ(diff_usage_state(t, ui_state({{"p"}}, {{"p"}}), 10'000).size(), 1u);
  EXPECT_EQ(diff_usage_state(t, ui_state({{"p"}}, {{"p"}}), 11'499).size(), 0u);
  EXPECT_EQ(diff_usage_state(t, ui_state({{"p"}}, {{"p", "failed"}}), 20'000),
            (std::vector<UsageEvent>{StreamEnded{1, StreamEndReason::error}}));

  // Back to waiting is still active; leaving the active states ends it as the user's doing.
  EXPECT_EQ(diff_usage_state(t, ui_state({{"p"}}, {{"p"}}), 30'000).size(), 1u);
  EXPECT_EQ(diff_usage_state(t, ui_state({{"p"}}, {{"p"}}), 32'500).size(), 0u);
  EXPECT_TRUE(diff_usage_state(t, ui_state({{"p"}}, {{"p", "waiting"}}), 40'000).empty());
  EXPECT_EQ(diff_usage_state(t, ui_state({{"p"}}, {{"p", "idle"}}), 50'000),
            (std::vector<UsageEvent>{StreamEnded{3, StreamEndReason::user}}));  // 2.5 s rounds up
}

TEST(UsageStateDiff, StreamFactsOfEachSession) {
  struct Case {
    double frame_rate;
    std::string mode;
    std::uint16_t refresh;
  } cases[] = {{59.94, "extend", 60}, {0, "mirror", 0}, {-5, "extend", 0}, {100000, "extend", 65535}, {29.4, "mirror", 29}};
  for (const auto& c : cases) {
    UsageTracker t;
    Session s{"p"};
    s.frame_rate = c.frame_rate;
    s.codec = "AV1";
    auto events = diff_usage_state(t, ui_state({{"p"}}, {s}, {}, c.mode), 0);
    ASSERT_EQ(events.size(), 1u);
    auto started = std::get<StreamStarted>(events[0]);
    EXPECT_EQ(started.refresh_hz, c.refresh) << c.frame_rate;
    EXPECT_EQ(started.mode, c.mode == "extend" ? StreamMode::extend : StreamMode::mirror);
    EXPECT_EQ(started.codec, "av1");
  }
  // Without a link there is no transport: nothing is started or tracked.
  UsageTracker t;
  EXPECT_TRUE(diff_usage_state(t, ui_state({{"p"}}, {{"p", "streaming", std::nullopt}}), 0).empty());
  EXPECT_TRUE(t.streams.empty());
  // Several sessions at once, in paired-id order; a later entry with the same id wins.
  t = UsageTracker{};
  auto events = diff_usage_state(t, ui_state({{"a"}, {"b"}}, {{"b", "streaming", "adb"}, {"a"}, {"b", "starting"}}), 0);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<StreamStarted>(events[0]).transport, UsageTransport::wifi);
}

// ---- the service in the app -----------------------------------------------------------------------

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DesktopUsage : public ::testing::Test {
 protected:
  test_support::TempFolder root{"lm-desktop-usage"};
  fs::path app = root / "app";
  fs::path machine = root / "machine";
  std::atomic<std::uint64_t> now{1'765'000'000'000};
  std::string today = "2026-12-10";
  test_support::LogLines log_lines;

  UsageSources sources() {
    return {[] { return UsageAppInfo{UsageSource::computer, "0.1.2", UsageOs::windows, "10.0.22631", BuildChannel::test}; },
            [this] { return now.load(); },
            []() -> std::optional<UsageRandom> { return UsageRandom{}; },
            [this] { return today; },
            log_lines.sink()};
  }
  SharedUsage load(bool sharing, bool configured = true) {
    return load_usage(app, machine, configured ? std::optional(CONFIG) : std::nullopt, sharing, sources());
  }
  std::vector<std::string> log() { return log_lines.take(); }
  static std::vector<std::string> queued_names(usage_analytics::UsageService& s) {
    base::MutexLock lock(s.mutex);
    std::vector<std::string> names;
    for (const auto& e : s.state.queue.events) names.push_back(e.event);
    return names;
  }
};

TEST_F(DesktopUsage, AppOpenedOncePerDayWithFirstFromTheStateFile) {
  struct Case {
    std::optional<std::string> file;
    std::optional<bool> first;  // none: nothing recorded
  } cases[] = {
      {std::nullopt, true},
      {"opened=2026-12-10\n", std::nullopt},
      {"opened=2026-12-09\r\n", false},
      {"opened=2026-02-30\n", true},  // no such day
      {"other=1\nopened=20261209\nopened=2026-12-10\nopened=2026-12-01\n", std::nullopt},
      {"opened=2025-12-10\nopened=2026-12-10\n", false},  // the first valid line decides
  };
  for (const auto& c : cases) {
    fs::remove_all(app);
    if (c.file) {
      ASSERT_TRUE(write_usage_file(app / "usage-state.ini", *c.file));
    }
    auto service = load(true);
    record_app_opened(*service);
    base::MutexLock lock(service->mutex);
    if (!c.first) {
      EXPECT_TRUE(service->state.queue.events.empty()) << c.file.value_or("");
      continue;
    }
    ASSERT_EQ(service->state.queue.events.size(), 1u);
    EXPECT_EQ(service->state.queue.events[0].properties.at("first"), PropertyValue{*c.first});
    EXPECT_EQ(read_text(app / "usage-state.ini"), "opened=2026-12-10\n");
    EXPECT_EQ(queue_from_text(read_text(app / "usage-queue.jsonl")).events, service->state.queue.events);
  }
  auto again = load(true);
  record_app_opened(*again);
  EXPECT_EQ(queued_names(*again).size(), 1u);  // the saved queue, nothing new today
}

TEST_F(DesktopUsage, SharingOffThrowsTheQueueAwayAndMarksTheComputer) {
  auto service = load(true);
  record_usage_event(*service, UpdateInstalled{"0.1.1"});
  ASSERT_TRUE(fs::exists(app / "usage-queue.jsonl"));

  set_usage_sharing(*service, false);
  EXPECT_FALSE(fs::exists(app / "usage-queue.jsonl"));
  EXPECT_EQ(read_text(machine / "usage-off"), "off\n");
  EXPECT_TRUE(queued_names(*service).empty());
  {
    base::MutexLock lock(service->mutex);
    EXPECT_EQ(service->state.generation, 1u);
  }
  record_usage_event(*service, UpdateInstalled{"0.1.1"});
  EXPECT_TRUE(queued_names(*service).empty());
  set_usage_sharing(*service, false);
  EXPECT_EQ(log(), std::vector<std::string>{"usage: sharing anonymous usage data turned off"});

  set_usage_sharing(*service, true);
  EXPECT_FALSE(fs::exists(machine / "usage-off"));
  EXPECT_EQ(log(), std::vector<std::string>{"usage: sharing anonymous usage data turned on"});
}

TEST_F(DesktopUsage, WithoutAConfigurationTheSwitchStillMarksButNothingIsQueued) {
  auto service = load(true, false);
  record_usage_event(*service, AppOpened{true});
  usage_on_state(*service, ui_state({{"p"}}, {{"p"}}));
  set_usage_sharing(*service, false);
  EXPECT_TRUE(fs::exists(machine / "usage-off"));
  set_usage_sharing(*service, true);
  EXPECT_FALSE(fs::exists(machine / "usage-off"));
  EXPECT_TRUE(queued_names(*service).empty());
  EXPECT_FALSE(fs::exists(app / "usage-queue.jsonl"));
  EXPECT_EQ(log(), (std::vector<std::string>{"usage: sharing anonymous usage data turned off",
                                             "usage: sharing anonymous usage data turned on"}));
  EXPECT_FALSE(start_usage_thread(service, std::make_shared<web_request::FakeHttpClient>()));
  EXPECT_EQ(log(), std::vector<std::string>{"usage: not configured in this build: nothing is sent"});
}

TEST_F(DesktopUsage, MarkerFailuresKeepTheSettingForThisUser) {
  std::ofstream(machine.string()) << "a file where the folder should be";
  auto service = load(false);  // loading with sharing off writes the marker
  auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "usage: cannot create " + (machine / "usage-off").string() +
                          " (Not a directory (os error 20)); the setting is kept for this user only");
  set_usage_sharing(*service, true);
  EXPECT_EQ(log(), (std::vector<std::string>{"usage: sharing anonymous usage data turned on",
                                             "usage: cannot remove " + (machine / "usage-off").string() +
                                                 " (Not a directory (os error 20)); the setting is kept for this user only"}));
}

TEST_F(DesktopUsage, LoadingReadsTheQueueOnlyWhileSharing) {
  auto first = load(true);
  record_usage_event(*first, AppOpened{false});
  record_usage_event(*first, UpdateInstalled{"0.1.1"});
  EXPECT_EQ(queued_names(*load(true)), (std::vector<std::string>{"app_opened", "update_installed"}));
  auto off = load(false);
  EXPECT_TRUE(queued_names(*off).empty());
  EXPECT_FALSE(fs::exists(app / "usage-queue.jsonl"));
  EXPECT_TRUE(fs::exists(machine / "usage-off"));
  EXPECT_TRUE(log().empty());
}

TEST_F(DesktopUsage, StatesAreTrackedWhileSharingIsOffButOnlyRecordedWhileOn) {
  auto service = load(false);
  usage_on_state(*service, ui_state({{"a"}}));
  usage_on_state(*service, ui_state({{"a"}, {"b"}}, {{"b"}}));  // paired and streaming while off
  set_usage_sharing(*service, true);
  usage_on_state(*service, ui_state({{"a"}, {"b"}}, {{"b"}}));
  EXPECT_TRUE(queued_names(*service).empty());
  now += 61'000;
  usage_on_state(*service, ui_state({{"a"}, {"b"}}, {{"b"}}));
  usage_on_state(*service, ui_state({{"a"}, {"b"}}));
  EXPECT_EQ(queued_names(*service), std::vector<std::string>{"stream_ended"});
  base::MutexLock lock(service->mutex);
  EXPECT_EQ(service->state.queue.events[0].properties.at("seconds"), PropertyValue{std::uint64_t{61}});
}

TEST_F(DesktopUsage, TheThreadRecordsAppOpenedAndSendsIt) {
  auto service = load(true);
  auto client = std::make_shared<web_request::FakeHttpClient>();
  client->set_handler([](const web_request::HttpRequest&) { return web_request::HttpResponse{200, {'1'}}; });
  {
    auto thread = start_usage_thread(service, client);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(client->wait_for_requests(1));
    // Twenty events wake it at once.
    for (int i = 0; i < 20; ++i) record_usage_event(*service, DevicePaired{UsageTransport::wifi});
    ASSERT_TRUE(client->wait_for_requests(2));
  }
  auto first = web_request::body_text(client->requests()[0].body);
  EXPECT_NE(first.find("app_opened"), std::string::npos);
  EXPECT_EQ(read_text(app / "usage-state.ini"), "opened=2026-12-10\n");
}

}  // namespace
}  // namespace lumaro::desktop

namespace lumaro::desktop {
namespace {

TEST(DesktopUsageSeam, TheEmbeddedConfigurationOutsideDemoMode) {
  test_support::TempFolder root{"lm-usage-seam"};
  std::vector<std::string> lines;
  auto client = std::make_shared<web_request::FakeHttpClient>();
  UsageInputs inputs;
  inputs.data_folder = root / "data";
  inputs.machine_folder = root / "machine";
  inputs.hooks = {[] { return UsageAppFacts{"0.1.2", "10.0.22631"}; }, [] { return std::string("2026-12-10"); },
                  [] { return std::array<std::uint8_t, 16>{}; }, [] { return std::uint64_t{1'765'000'000'000}; },
                  [&](std::string_view line) { lines.emplace_back(line); }};
  inputs.https_client = client;

  auto usage = desktop_usage(inputs);
  usage->record_update_installed("0.1.1");
  auto queue = queue_from_text(read_text(root / "data" / "usage-queue.jsonl"));
  ASSERT_EQ(queue.events.size(), 1u);
  EXPECT_EQ(queue.events[0].properties.at("from_version"), PropertyValue{std::string("0.1.1")});
  EXPECT_EQ(queue.events[0].properties.at("os_version"), PropertyValue{std::string("10.0.22631")});

  // Neither demo mode nor a test folder has the configuration.
  for (const bool demo_mode : {true, false}) {
    lines.clear();
    inputs.demo = demo_mode;
    inputs.test_folder = !demo_mode;
    inputs.data_folder = root / (demo_mode ? "demo" : "test-folder");
    auto unconfigured = desktop_usage(inputs);
    unconfigured->record_update_installed("0.1.1");
    unconfigured->start();
    EXPECT_FALSE(fs::exists(inputs.data_folder / "usage-queue.jsonl"));
    EXPECT_EQ(lines, std::vector<std::string>{"usage: not configured in this build: nothing is sent"});
  }
  EXPECT_EQ(client->request_count(), 0u);
}

}  // namespace
}  // namespace lumaro::desktop
