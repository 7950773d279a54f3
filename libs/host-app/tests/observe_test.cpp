#include "lumaro/host_app/observe.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(ObserveTextsTest, PeerTextsReadBack) {
  EXPECT_EQ(parse_peer("127.0.0.1:5000"), SessionPeer(SocketPeer{*transport::IpAddress::parse("127.0.0.1"), 5000}));
  EXPECT_EQ(parse_peer("[::1]:7"), SessionPeer(SocketPeer{*transport::IpAddress::parse("::1"), 7}));
  EXPECT_EQ(parse_peer("usb R5C"), SessionPeer(StreamPeer{"usb R5C"}));
  EXPECT_EQ(peer_text(parse_peer("[::1]:7")), "[::1]:7");
}

TEST(ObserveTextsTest, ARefusedScreenShowsThePanelAsTheDeviceDescribedIt) {
  auto [sender, receiver] = base::make_channel<EngineCommand>();
  EngineStartFailureSink failures(std::make_shared<EngineSink>(std::move(sender)));
  protocol::DisplayDescription panel;
  panel.width = 1080;
  panel.height = 2400;
  host_core::DisplayRequest request;  // turned to landscape
  request.stream_width = 2400;
  request.stream_height = 1080;
  host_core::SecuredClient client;
  failures.post(request, panel, client, host_core::PrepareOutcome::refused(protocol::RejectReason::Busy));
  failures.post(request, panel, client, host_core::PrepareOutcome::failed("no virtual display"));
  auto first = receiver.try_recv();
  auto second = receiver.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<command::SessionStartFailed>(*first).text, "its 1080x2400 screen was refused (Busy)");
  EXPECT_EQ(std::get<command::SessionStartFailed>(*second).text, "no virtual display");
}

TEST(ObserveTextsTest, TheTapSampleCarriesTheAcceptedStream) {
  const StreamInfo stream{VideoCodec::av1, 2400, 1080, 119'880};
  EXPECT_EQ(stream_of_sample(link_sample(stream)), stream);
  EXPECT_EQ(live_rates(transport::LinkRates{false, 0, 1.5, 0}).latency_ms, std::nullopt);
  EXPECT_EQ(live_rates(transport::LinkRates{true, 30, 1.5, 4}).latency_ms, 4.0);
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
    // Frames presented at 0 on the media clock, sent i - 1 seconds after the origin.
    EXPECT_EQ(rates.rates.latency_ms, 1000.0 * (i - 1));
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

// Runs until the session's stop flag is raised (at most 10 s).
class WaitingPlatform final : public host_core::HostPlatform {
 public:
  std::size_t max_sessions() const override { return 1; }
  host_core::PrepareOutcome prepare_display(const host_core::DisplayRequest&, const host_core::SecuredClient&,
                                            const host_core::StopFlag&) override {
    return host_core::PrepareOutcome::failed("unused");
  }
  host_core::SessionOutcome run_session(host_core::ClientSession& session) override {
    for (int i = 0; i < 1000 && !session.stop.is_set(); ++i) std::this_thread::sleep_for(10ms);
    return session.stop.is_set() ? host_core::SessionOutcome::ended() : host_core::SessionOutcome::session_error("no stop");
  }
  void release_kept_monitors() override {}
};

TEST(ObserveSessionTest, StopSessionEndsASessionThatSendsNothing) {
  ObserveFixture f;
  WaitingPlatform platform;
  host_core::ClientSession session;
  session.client.control = std::make_unique<test_support::ScriptedControl>(test_support::script({}));
  session.client.datagrams = std::make_unique<CountingDatagrams>();
  EngineSessionObserver observer(f.sink, f.host_stop, ObserverSettings{&f.clock, Instant(100s), {}});
  std::thread stopper([&] {
    auto connected = f.receiver.recv();
    ASSERT_TRUE(connected);
    stop_session(std::get<command::SessionConnected>(*connected).session);
  });
  const auto outcome = observer.observe_session(platform, session);
  stopper.join();
  EXPECT_EQ(outcome.kind, host_core::SessionOutcome::Kind::Ended);
}

}  // namespace
}  // namespace lumaro::host_app
