// start_host without devices: the listener and platform phases with their reports, retries and
// stops, over loopback listeners on ephemeral ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/host_core/fake_host_platform.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/test_support/host_server.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/loopback.h"

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using engine_command::Failed;
using engine_command::HostListening;
using engine_command::HostState;
using engine_command::Ready;
using test_support::EngineLog;
using test_support::LogLines;
using test_support::loopback;

// The predicate matches one exact failure: both the problem and the whole text must be equal. A
// command of another kind makes get_if return null and counts as no match. The arguments are
// captured by value because the predicate outlives this call.
std::function<bool(const EngineCommand&)> failed_with(ProblemKind problem, std::string text) {
  return [problem, text](const EngineCommand& c) {
    const auto* s = std::get_if<HostState>(&c);
    return s && s->state == std::variant<Ready, Failed>(Failed{problem, text});
  };
}

// Accepts Ready whatever its fields hold, so tests that care about mirroring or its reason compare
// the whole command as well.
bool is_ready(const EngineCommand& c) {
  const auto* s = std::get_if<HostState>(&c);
  return s && std::holds_alternative<Ready>(s->state);
}

// Answers serve_entry from a script of failures, then with test platforms.
class ScriptedStarter final : public PlatformStarter {
 public:
  explicit ScriptedStarter(FakeHostPlatformConfig config = {}) : config_(std::move(config)) {}

  // Queued failures are used up first, then empty starts, then real platforms. The call is
  // recorded before the outcome is chosen, so calls() also counts attempts that fail.
  std::expected<StartedPlatform, PlatformStartError> serve_entry(bool mirroring) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(mirroring);
    if (!failures_.empty()) {
      // The error is copied out before the pop, which destroys the queued element.
      PlatformStartError e = failures_.front();
      failures_.pop_front();
      return std::unexpected(std::move(e));
    }
    if (empty_starts_ > 0) {
      --empty_starts_;
      return StartedPlatform{};
    }
    return StartedPlatform{std::make_unique<FakeHostPlatform>(config_), {protocol::VideoCodec::hevc}};
  }
  void shutdown_media_foundation() override {
    std::lock_guard lock(mutex_);
    // Both end-of-cycle callbacks append to the same list, so cycle_ends() shows their order and
    // not just that they ran.
    ++shutdowns_;
    cycle_ends_.push_back("media foundation");
  }
  void leave_com_apartment() override {
    std::lock_guard lock(mutex_);
    cycle_ends_.push_back("com");
  }

  void fail_with(PlatformStartError e) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(e));
  }
  // The next start succeeds without giving a platform.
  void start_empty() {
    std::lock_guard lock(mutex_);
    ++empty_starts_;
  }
  std::vector<bool> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int shutdowns() const {
    std::lock_guard lock(mutex_);
    return shutdowns_;
  }
  std::vector<std::string> cycle_ends() const {
    std::lock_guard lock(mutex_);
    return cycle_ends_;
  }

 private:
  FakeHostPlatformConfig config_;
  // start_host calls in on its own thread while the test reads the getters. The lock guards the
  // fields below; config_ is not changed after construction.
  mutable std::mutex mutex_;
  std::deque<PlatformStartError> failures_;
  std::vector<bool> calls_;
  int shutdowns_ = 0;
  int empty_starts_ = 0;
  std::vector<std::string> cycle_ends_;
};

class StartHostTest : public ::testing::Test {
 protected:
  // Tests adjust these settings before start(), since the host thread reads config_ without a
  // lock.
  StartHostTest() {
    window_ = test_support::pairing_window();
    config_.network_listen = loopback();
    config_.stream_listen = loopback();
  }
  // A failed ASSERT leaves the test body early, so the join has to happen here. Destroying a
  // joinable std::thread terminates the process, and the thread still uses the members by
  // reference.
  ~StartHostTest() override { stop(); }

  void start() {
    host_ = std::thread([this] {
      HostEnvironment env{starter_, window_, waiter_};
      env.orientation = hooks_;
      env.engine = engine_.sink();
      env.log = log_.sink();
      start_host(config_, env);
    });
  }
  // Stops the host and answers how long start_host took to return.
  std::chrono::nanoseconds stop() {
    // After a test has stopped the host itself, the destructor's second call ends here and gives
    // zero.
    if (!host_.joinable()) return {};
    const auto asked = std::chrono::steady_clock::now();
    // The stop has to come before the join, since start_host goes on retrying or serving until it
    // is asked to end.
    waiter_.stop();
    host_.join();
    return std::chrono::steady_clock::now() - asked;
  }

  HostServerConfig config_;
  ScriptedStarter starter_;
  EngineWaiter waiter_{100ms};
  std::shared_ptr<transport::PairingWindow> window_;
  std::shared_ptr<FixedOrientationHooks> hooks_ = std::make_shared<FixedOrientationHooks>();
  EngineLog engine_;
  LogLines log_;
  std::thread host_;
};

TEST_F(StartHostTest, EveryTransportDisabledIsReportedAndRetriedUntilStopped) {
  config_.network_listen.reset();
  config_.stream_listen.reset();
  start();
  // Waiting for three reports shows that start_host keeps trying instead of returning after the
  // first failure.
  EXPECT_TRUE(engine_.wait_for(failed_with(ProblemKind::setupFailed, "every transport is disabled"), 3));
  stop();
  // With no listener the platform phase is not reached, so serve_entry is not called.
  EXPECT_TRUE(starter_.calls().empty());
}

TEST_F(StartHostTest, ABusyControlPortIsReportedAndRetriedUntilItIsFree) {
  base::UniqueFd blocker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address = loopback();
  socklen_t len = sizeof address;
  ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::listen(blocker.get(), 1), 0);
  // The bind asked for an ephemeral port; getsockname writes the chosen one back into address,
  // which both the config and the expected text need.
  ASSERT_EQ(::getsockname(blocker.get(), reinterpret_cast<sockaddr*>(&address), &len), 0);
  config_.network_listen = address;
  start();
  // The number 98 is EADDRINUSE on Linux, so this text ties the test to that platform.
  const std::string text = fmt::format("cannot listen on {} (Address already in use (os error 98)); is another KIVO "
                                       "host running?",
                                       socket_address_text(address));
  EXPECT_TRUE(engine_.wait_for(failed_with(ProblemKind::portInUse, text), 2));

  // The port is freed before the wake, or the attempt it prompts could find the port still taken.
  blocker.reset();
  waiter_.wake();
  EXPECT_TRUE(engine_.wait_for([](const EngineCommand& c) { return std::holds_alternative<HostListening>(c); }));
  EXPECT_TRUE(engine_.wait_for(is_ready));
}

TEST_F(StartHostTest, AGoodStartReportsInOrderAndDiscoveryStaysOffOnLoopback) {
  transport::DiscoveryConfig discovery = transport::DiscoveryConfig::for_name("Studio PC");
  discovery.bind = loopback();
  config_.discovery = discovery;
  start();
  // Ready is the last of the four commands checked below, so once it has arrived the earlier ones
  // can be read by index.
  ASSERT_TRUE(engine_.wait_for(is_ready));
  const auto commands = engine_.commands();
  ASSERT_GE(commands.size(), 4u);
  const auto* listening = std::get_if<HostListening>(&commands[0]);
  ASSERT_NE(listening, nullptr);
  EXPECT_EQ(listening->network_on, 1);
  EXPECT_NE(listening->network_port, 0);
  EXPECT_EQ(listening->stream_port, 0) << "the stream listener is not on 0.0.0.0";
  EXPECT_EQ(commands[1], EngineCommand(engine_command::SessionLimit{1}));
  EXPECT_EQ(commands[2], EngineCommand(engine_command::OfferedCodecs{{protocol::VideoCodec::hevc}}));
  EXPECT_EQ(commands[3], EngineCommand(HostState{Ready{false, std::nullopt}}));
  EXPECT_TRUE(log_.wait_for(transport::DISCOVERY_OFF_LINE));
  EXPECT_EQ(log_.count("discovery: off"), 1u);
  EXPECT_FALSE(hooks_->mirroring());
}

TEST_F(StartHostTest, WithoutVirtualDisplaysTheHostMirrors) {
  // The flag true makes the host try again with mirroring. With false, as in the platform failure
  // test, the error is reported as setupFailed instead.
  starter_.fail_with(PlatformStartError{"the display driver is missing", true});
  start();
  ASSERT_TRUE(engine_.wait_for(is_ready));
  EXPECT_TRUE(log_.has("host: no virtual display (the display driver is missing); mirroring the main display"));
  EXPECT_TRUE(engine_.wait_for([](const EngineCommand& c) {
    return c == EngineCommand(HostState{Ready{true, "the display driver is missing"}});
  }));
  // The first attempt asks for virtual displays and the second for mirroring, with no failure
  // queued for the second.
  EXPECT_EQ(starter_.calls(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(hooks_->mirroring());
}

TEST_F(StartHostTest, APlatformFailureIsRetriedAndAStopDuringTheWaitEndsAtOnce) {
  // Far more failures are queued than the two reports need, so a retry does not reach a working
  // platform before the stop.
  for (int i = 0; i < 50; ++i) starter_.fail_with(PlatformStartError{"no hardware encoder", false});
  start();
  EXPECT_TRUE(engine_.wait_for(failed_with(ProblemKind::setupFailed, "no hardware encoder"), 2));
  // The stop bound is 50 ms; the margin covers a loaded machine under the sanitizers.
  EXPECT_LT(stop(), 1s);
  // No platform was started, so there is no serving cycle to end.
  EXPECT_EQ(starter_.shutdowns(), 0);
  EXPECT_TRUE(starter_.cycle_ends().empty());
}

TEST_F(StartHostTest, TheEndOfAServingCycleShutsMediaFoundationDownThenLeavesCom) {
  start();
  ASSERT_TRUE(engine_.wait_for(is_ready));
  stop();
  EXPECT_EQ(starter_.cycle_ends(), (std::vector<std::string>{"media foundation", "com"}));
}

// A start that succeeds without a platform is ended as a serving cycle is, then retried.
TEST_F(StartHostTest, AStartWithoutAPlatformIsEndedAndRetried) {
  starter_.start_empty();
  start();
  EXPECT_TRUE(engine_.wait_for(failed_with(ProblemKind::setupFailed, "the platform did not start")));
  // This is read while the host still runs, so both ends must be recorded before the failure is
  // reported.
  EXPECT_EQ(starter_.cycle_ends(), (std::vector<std::string>{"media foundation", "com"}));
  ASSERT_TRUE(engine_.wait_for(is_ready));
  stop();
  // The second pair comes from the real platform of the retry, whose cycle ends at the stop.
  EXPECT_EQ(starter_.cycle_ends(), (std::vector<std::string>{"media foundation", "com", "media foundation", "com"}));
  EXPECT_EQ(starter_.calls().size(), 2u);
}

TEST_F(StartHostTest, MultiSessionModeSaysHowManyDevicesMayStream) {
  FakeHostPlatformConfig three;
  three.max_sessions = 3;
  // The fixture's start() uses starter_, so this test starts the thread itself with its own
  // starter. The lambda refers to that local, which is why stop() has to join before the test body
  // returns.
  ScriptedStarter starter(three);
  config_.network_listen.reset();
  host_ = std::thread([&] {
    HostEnvironment env{starter, window_, waiter_};
    env.engine = engine_.sink();
    env.log = log_.sink();
    start_host(config_, env);
  });
  EXPECT_TRUE(log_.wait_for("host: up to 3 devices at the same time"));
  EXPECT_TRUE(engine_.wait_for([](const EngineCommand& c) { return c == EngineCommand(engine_command::SessionLimit{3}); }));
  EXPECT_LT(stop(), 1s);
  EXPECT_EQ(starter.shutdowns(), 1);
}

TEST(PreferredLanguageTagTest, TakesTheFirstNameAsATag) {
  // The first name wins and its underscore becomes a hyphen, so de_CH gives de-CH. An empty list
  // and an empty argument both give no tag.
  EXPECT_EQ(preferred_language_tag([] { return std::vector<std::string>{"de_CH", "en"}; }), "de-CH");
  EXPECT_EQ(preferred_language_tag([] { return std::vector<std::string>{}; }), std::nullopt);
  EXPECT_EQ(preferred_language_tag({}), std::nullopt);
}

TEST(SecondsTextTest, PrintsWholeAndPartSeconds) {
  // Whole seconds print without a decimal point, and 250 ms prints as 0.25 without trailing zeros.
  EXPECT_EQ(seconds_text(3s), "3");
  EXPECT_EQ(seconds_text(250ms), "0.25");
}

}  // namespace
}  // namespace lumaro::host_core
