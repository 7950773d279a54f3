#include "lumaro/host_app/observe.h"

#include <gtest/gtest.h>

#include "lumaro/host_core/client_session.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/test_support/control_fakes.h"
#include "lumaro/test_support/fake_clock.h"

namespace lumaro::host_app {
namespace {

using namespace std::chrono_literals;

base::Bytes fragment(std::uint16_t index, std::uint16_t count, std::uint64_t pts_us, std::size_t payload = 100) {
  static std::vector<std::uint8_t> bytes(2000, 7);
  protocol::Fragment f;
  f.epoch = 1;
  f.frame_number = 1;
  f.presentation_time_us = pts_us;
  f.fragment_index = index;
  f.fragment_count = count;
  f.payload = base::ByteView(bytes.data(), payload);
  base::Bytes out;
  EXPECT_TRUE(protocol::encode_datagram(f, out));
  return out;
}

TEST(LiveStatsTest, ReportsOnlyAfterAWholeSecondOverTheWholeElapsedTime) {
  const Instant start(10s);
  LiveStats stats(start);
  const auto last = fragment(1, 2, 1'000'000);
  stats.count_datagram(fragment(0, 2, 1'000'000), 1'004'000);
  stats.count_datagram(last, 1'004'000);  // latency 4 ms
  stats.count_datagram(base::Bytes{1, 2, 3}, 1'004'000);  // not a datagram: not counted
  EXPECT_EQ(stats.take_rates(start + 400ms), std::nullopt);
  EXPECT_EQ(stats.take_rates(start + 999ms), std::nullopt);
  const auto rates = stats.take_rates(start + 2s);
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->fps, 0.5);
  EXPECT_DOUBLE_EQ(rates->mbps, static_cast<double>(2 * last.size()) * 8 / 2 / 1e6);
  EXPECT_EQ(rates->latency_ms, 4.0);

  // A window without a finished frame has no latency.
  stats.count_datagram(fragment(0, 2, 0), 0);
  const auto second = stats.take_rates(start + 3s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fps, 0);
  EXPECT_EQ(second->latency_ms, std::nullopt);
}

TEST(LiveStatsTest, PeerTextsReadBack) {
  EXPECT_EQ(parse_peer("127.0.0.1:5000"), SessionPeer(SocketPeer{*transport::IpAddress::parse("127.0.0.1"), 5000}));
  EXPECT_EQ(parse_peer("[::1]:7"), SessionPeer(SocketPeer{*transport::IpAddress::parse("::1"), 7}));
  EXPECT_EQ(parse_peer("usb R5C"), SessionPeer(StreamPeer{"usb R5C"}));
  EXPECT_EQ(peer_text(parse_peer("[::1]:7")), "[::1]:7");
}

class CountingDatagrams final : public transport::DatagramTransport {
 public:
  std::expected<void, transport::TransportError> send(base::ByteView) override {
    ++sent;
    return {};
  }
  transport::RecvResult recv(std::span<std::uint8_t>, std::chrono::nanoseconds) override { return std::nullopt; }
  void confirm_peer() override {}
  int sent = 0;
};

// Sends an Accept, a datagram that is no media datagram, then three whole frames a second apart;
// reads the device's Goodbye; ends with `outcome`.
class ScriptedPlatform final : public host_core::HostPlatform {
 public:
  ScriptedPlatform(test_support::FakeClock& clock, host_core::SessionOutcome outcome)
      : clock_(clock), outcome_(std::move(outcome)) {}
  std::size_t max_sessions() const override { return 1; }
  host_core::PrepareOutcome prepare_display(const host_core::DisplayRequest&, const host_core::SecuredClient&,
                                            const host_core::StopFlag&) override {
    return host_core::PrepareOutcome::failed("unused");
  }
  host_core::SessionOutcome run_session(host_core::ClientSession& session) override {
    auto& c = session.client;
    protocol::Accept accept;
    accept.codec = VideoCodec::hevc;
    accept.stream_width = 1920;
    accept.stream_height = 1200;
    accept.frame_rate_mhz = 60000;
    EXPECT_TRUE(c.control->send(accept));
    EXPECT_TRUE(c.datagrams->send(base::Bytes{9, 9}));
    for (int i = 0; i < 3; ++i) {
      clock_.advance(1s);
      EXPECT_TRUE(c.datagrams->send(fragment(0, 1, 0)));
    }
    while (auto got = c.control->recv(1ms)) {
      if (!*got) break;
    }
    return outcome_;
  }
  void release_kept_monitors() override {}

 private:
  test_support::FakeClock& clock_;
  host_core::SessionOutcome outcome_;
};

struct ObserveFixture {
  test_support::FakeClock clock{Instant(100s)};
  CommandReceiver receiver;
  std::shared_ptr<EngineSink> sink;
  std::atomic<bool> host_stop{false};

  ObserveFixture() {
    auto [s, r] = base::make_channel<EngineCommand>();
    receiver = std::move(r);
    sink = std::make_shared<EngineSink>(std::move(s));
  }

  std::vector<EngineCommand> run(host_core::SessionOutcome outcome, std::vector<transport::ControlRecvResult> incoming) {
    ScriptedPlatform platform(clock, std::move(outcome));
    host_core::ClientSession session;
    session.client.device_name = "Tab";
    session.client.peer = "127.0.0.1:40000";
    session.client.control = std::make_unique<test_support::ScriptedControl>(test_support::script(std::move(incoming)));
    session.client.datagrams = std::make_unique<CountingDatagrams>();
    session.hello.display.width = 2560;
    session.hello.display.height = 1600;
    EngineSessionObserver observer(sink, host_stop, ObserverSettings{&clock, Instant(100s), {}});
    observer.observe_session(platform, session);
    std::vector<EngineCommand> out;
    while (auto c = receiver.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

TEST(ObserveSessionTest, ReportsConnectedOneSampleRatesAndTheEnd) {
  ObserveFixture f;
  auto commands = f.run(host_core::SessionOutcome::session_error("the device stopped answering"), {});
  ASSERT_EQ(commands.size(), 6u);
  const auto& connected = std::get<command::SessionConnected>(commands[0]);
  EXPECT_EQ(connected.session.device_name, "Tab");
  EXPECT_EQ(connected.session.panel_width, 2560);
  EXPECT_EQ(connected.listener, ListenerKind::network);
  EXPECT_EQ(peer_text(connected.peer), "127.0.0.1:40000");
  const auto number = connected.session.number;
  const auto& started = std::get<command::StreamStarted>(commands[1]);
  EXPECT_EQ(started.number, number);
  EXPECT_EQ(started.stream, (StreamInfo{VideoCodec::hevc, 1920, 1200, 60000}));
  for (int i = 2; i < 5; ++i) {
    const auto& rates = std::get<command::SessionRates>(commands[static_cast<std::size_t>(i)]);
    EXPECT_DOUBLE_EQ(rates.rates.fps, 1.0);
  }
  const auto& ended = std::get<command::SessionEnded>(commands[5]);
  EXPECT_EQ(ended.number, number);
  EXPECT_FALSE(ended.device_ended);
  EXPECT_EQ(ended.end_text, "the device stopped answering");

  // The next session has the next number.
  auto again = f.run(host_core::SessionOutcome::ended(), {});
  EXPECT_EQ(std::get<command::SessionConnected>(again[0]).session.number, number + 1);
  EXPECT_EQ(std::get<command::SessionEnded>(again.back()).end_text, std::nullopt);
}

TEST(ObserveSessionTest, DevicesGoodbyeIsReportedAndTheEnginesGoodbyeAndStopReachTheSession) {
  ObserveFixture f;
  auto commands = f.run(host_core::SessionOutcome::session_error("closed"),
                        {test_support::message(protocol::Goodbye{protocol::GoodbyeReason::Ended})});
  EXPECT_TRUE(std::get<command::SessionEnded>(commands.back()).device_ended);

  // stop_session after the fact: the Goodbye goes through the hooks, the stop request is raised.
  auto& session = std::get<command::SessionConnected>(commands[0]).session;
  stop_session(session);
  EXPECT_TRUE(session.stop->load());
}

}  // namespace
}  // namespace lumaro::host_app
