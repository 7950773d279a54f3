// The Hello exchange, the display request, the session table and serve_client over a scripted
// control channel and test platforms.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/host_core/client_session.h"
#include "lumaro/host_core/engine_hooks.h"
#include "lumaro/host_core/fake_host_platform.h"
#include "lumaro/host_core/hello_exchange.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/host_core/send_accept.h"
#include "lumaro/host_core/fake_host_platform.h"
#include "lumaro/host_core/serve_client.h"
#include "lumaro/host_core/session_table.h"
#include "lumaro/test_support/control_fakes.h"
#include "lumaro/test_support/host_server.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/transport/keys.h"

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using protocol::RejectReason;
using test_support::hello;
using test_support::LogLines;
using test_support::message;
using test_support::script;
using test_support::scripted_client;
using test_support::ScriptedControl;
using transport::TransportError;

// Returns the reason of the first Reject among the sent messages, or nothing if there is none, so
// a caller can check for a refusal and for its absence with one comparison. The protocol version
// in the Reject is checked on the way.
std::optional<RejectReason> rejected_with(const ScriptedControl::State& s) {
  for (const auto& m : s.sent) {
    if (const auto* r = std::get_if<protocol::Reject>(&m)) {
      EXPECT_EQ(r->version, 6);
      return r->reason;
    }
  }
  return std::nullopt;
}

// --- Hello exchange --------------------------------------------------------------------------

TEST(HelloExchangeTest, AnswersEachFirstMessageAsItShould) {
  struct Case {
    const char* name;
    // Holds any outcome of a receive: a message, a transport error, or an empty optional for a
    // wait that ran out.
    transport::ControlRecvResult first;
    std::string error;  // empty: the Hello is returned
    std::optional<RejectReason> reject;
  };
  // A peer that sent something unusable gets a Reject, even if its message could not be read, and
  // a wrong version keeps its own reason. A closed connection and a silent one end with an error
  // alone.
  const Case cases[] = {
      {"a Hello", message(hello(1920, 1080)), "", std::nullopt},
      {"Goodbye first", message(protocol::Goodbye{}), "client refused: InvalidHello (it sent Goodbye before its Hello)", RejectReason::InvalidHello},
      {"a newer protocol", std::unexpected(TransportError::from_protocol(protocol::ProtocolError::unsupported_version(7))),
       "client refused: UnsupportedVersion (peer uses protocol version 7, this side uses 6)",
       RejectReason::UnsupportedVersion},
      {"a refresh rate out of range",
       std::unexpected(TransportError::from_protocol(protocol::ProtocolError::invalid_field("refresh rate"))),
       "client refused: InvalidHello (its message cannot be read: invalid value in field `refresh rate`)",
       RejectReason::InvalidHello},
      {"the peer closes", std::unexpected(TransportError::closed()),
       "control channel failed: connection closed by the peer", std::nullopt},
      {"nothing in time", std::optional<protocol::ControlMessage>(), "the client sent no Hello in time", std::nullopt},
  };
  for (const Case& c : cases) {
    auto state = script({});
    // The script starts empty, so this outcome is the first thing the exchange receives.
    state->incoming.push_back(c.first);
    ScriptedControl control(state);
    auto got = wait_for_hello(control, 100ms);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->display.width, 1920) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
    // An empty expected reason also checks that no Reject went out, as for the accepted Hello and
    // the closed connection.
    EXPECT_EQ(rejected_with(*state), c.reject) << c.name;
  }
}

// --- Display request and Accept ----------------------------------------------------------------

TEST(DisplayRequestTest, TheStreamTakesTheChosenOrientationAndSwapsThePhysicalSize) {
  protocol::Hello phone = hello(1080, 2400);
  // The two sides differ, so a size left unturned would show in the comparisons below.
  phone.display.physical_size = protocol::PhysicalSize{70, 155};
  const DisplayRequest landscape = display_request(phone, SessionOrientation::Choice::Landscape);
  // The portrait panel of 1080x2400 is asked for as 2400x1080, and its physical size turns with it
  // from 70x155 to 155x70.
  EXPECT_EQ(landscape, (DisplayRequest{60000, 1, 155, 70, 2400, 1080}));
  // ByDisplay also asks for landscape; the session's orientation is then read from the display the
  // platform prepares, as OrientationLinesFollowTheChoice shows.
  EXPECT_EQ(display_request(phone, SessionOrientation::Choice::ByDisplay), landscape);
  EXPECT_EQ(display_request(phone, SessionOrientation::Choice::Portrait), (DisplayRequest{60000, 1, 70, 155, 1080, 2400}));
  // A landscape panel can be turned to portrait too. An unknown physical size stays 0 by 0.
  EXPECT_EQ(display_request(hello(1920, 1080), SessionOrientation::Choice::Portrait),
            (DisplayRequest{60000, 0, 0, 0, 1080, 1920}));
}

TEST(SendAcceptTest, FitsTheStreamIntoTheHostsLimits) {
  // The width is the tighter limit: 1920 / 2400 is 0.8, and 1080 times 0.8 gives 864, so the
  // aspect ratio is kept.
  EXPECT_EQ(fit_stream_size(2400, 1080, 1920, 1080), (StreamSize{1920, 864}));
  // Here the height decides: 2160 / 2400 is 0.9, which makes the width 972.
  EXPECT_EQ(fit_stream_size(1080, 2400, 3840, 2160), (StreamSize{972, 2160}));
  // This size is within the limits but odd, and each side is rounded down to an even number.
  EXPECT_EQ(fit_stream_size(1281, 721, 3840, 2160), (StreamSize{1280, 720}));
  // Rounding 1 down to even would give 0, so each side has a floor of 2.
  EXPECT_EQ(fit_stream_size(1, 1, 3840, 2160), (StreamSize{2, 2}));

  const protocol::VideoCodec offered[] = {protocol::VideoCodec::hevc, protocol::VideoCodec::h264};
  AcceptOffer offer;
  offer.codecs = offered;
  offer.max_frame_rate_mhz = 60000;
  offer.pointer_updates = true;
  protocol::Hello h = hello(2400, 1080, 120000);
  // The device can now decode the first codec on the host's list, and that one is chosen.
  h.display.decoders.insert(protocol::VideoCodec::hevc);
  h.display.draws_pointer = true;
  auto a = make_accept(h, 2400, 1080, {}, 47810, 9, offer);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->codec, protocol::VideoCodec::hevc);
  // The device asked for 120000 and the host offers at most 60000, so the lower rate is agreed.
  EXPECT_EQ(a->frame_rate_mhz, 60000u);
  EXPECT_EQ(a->video_port, 47810);
  EXPECT_EQ(a->epoch, 9u);
  // Both conditions are met here: the host offers pointer updates and the device draws the
  // pointer.
  EXPECT_TRUE(a->features.pointer_updates);

  // The device is left with a codec the host does not offer. The call must then fail and also tell
  // the device why.
  h.display.decoders = protocol::DecoderSet::of(protocol::VideoCodec::av1);
  auto state = script({});
  ScriptedControl control(state);
  auto none = send_accept(control, h, 2400, 1080, {}, 47810, 9, offer);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(rejected_with(*state), RejectReason::NoCommonCodec);
}

// --- Session table -----------------------------------------------------------------------------

DeviceKey key_of(std::uint8_t n) {
  DeviceKey k{};
  k[0] = n;
  return k;
}

TEST(SessionTableTest, AdmitsUpToTheLimitAndAReconnectingDeviceReplacesItsSession) {
  // The time given here bounds how long admit waits for a replaced session to end.
  SessionTable table(1s);
  // Building a slot leaves this count alone and releasing one lowers it, so it goes from 3 to 2
  // when slot_a is released.
  std::atomic<std::size_t> threads{3};
  auto a = std::make_shared<SessionState>();
  auto b = std::make_shared<SessionState>();
  auto c = std::make_shared<SessionState>();
  SessionSlot slot_a(threads, table, a);
  SessionSlot slot_b(threads, table, b);
  EXPECT_EQ(table.admit(key_of(1), a, 2), AdmitOutcome::Admitted);
  EXPECT_EQ(table.admit(key_of(2), b, 2), AdmitOutcome::Admitted);
  EXPECT_EQ(table.admit(key_of(3), c, 2), AdmitOutcome::Full);

  // Device 1 again: its earlier session is asked to stop and ends a little later.
  auto a2 = std::make_shared<SessionState>();
  // Admitting a2 blocks until the earlier session has ended, so its slot has to be released from
  // another thread. The 30 ms delay lies well within the 1 s wait.
  std::thread earlier([&] {
    while (!a->stop_requested.is_set()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    slot_a.release();
  });
  // Devices 1 and 2 already fill the limit of 2, yet this is not Full, because the newcomer takes
  // over the place of its own earlier session.
  EXPECT_EQ(table.admit(key_of(1), a2, 2), AdmitOutcome::Admitted);
  // The release of the slot marks the session as ended, and admit returned after that, so the two
  // sessions of one device did not overlap.
  EXPECT_TRUE(a->ended.load());
  earlier.join();
  EXPECT_EQ(table.running(), 2u);
  EXPECT_EQ(table.running_for(key_of(1)), 1u) << "the earlier slot removed only its own entry";
  EXPECT_EQ(threads.load(), 2u);

  // Closing asks the running sessions to stop and shuts the table for good. A later session is
  // refused, and its own stop flag is set as well.
  table.close();
  EXPECT_TRUE(a2->stop_requested.is_set());
  EXPECT_TRUE(b->stop_requested.is_set());
  auto late = std::make_shared<SessionState>();
  EXPECT_EQ(table.admit(key_of(4), late, 2), AdmitOutcome::HostStopping);
  EXPECT_TRUE(late->stop_requested.is_set());
}

TEST(SessionTableTest, AReplacementWaitsNoLongerThanTheReplacementWait) {
  // No slot ever ends the stuck session, so admit runs through the full 100 ms and then lets the
  // newcomer in.
  SessionTable table(100ms);
  auto stuck = std::make_shared<SessionState>();
  auto next = std::make_shared<SessionState>();
  ASSERT_EQ(table.admit(key_of(1), stuck, 1), AdmitOutcome::Admitted);
  EXPECT_EQ(table.admit(key_of(1), next, 1), AdmitOutcome::Admitted);
  EXPECT_TRUE(stuck->stop_requested.is_set());
  EXPECT_FALSE(stuck->ended.load());
  // The newcomer has replaced the stuck entry, so even this case does not exceed the limit of 1.
  EXPECT_EQ(table.running(), 1u);
}

TEST(TurnAwayGuardTest, GivesItsPlaceBackHoweverItsHolderEnds) {
  std::atomic<std::size_t> counter{0};
  {
    std::vector<TurnAwayGuard> held;
    for (int i = 0; i < 8; ++i) {
      auto g = TurnAwayGuard::try_acquire(counter);
      ASSERT_TRUE(g.has_value());
      // The guard is moved here, and moved again when the vector grows. A moved-from guard must
      // not give its place back, or the count below would fall short of 8.
      held.push_back(std::move(*g));
    }
    // The ninth attempt fails and leaves the count at 8, so a refused caller has nothing to give
    // back.
    EXPECT_FALSE(TurnAwayGuard::try_acquire(counter).has_value());
    EXPECT_EQ(counter.load(), 8u);
  }
  EXPECT_EQ(counter.load(), 0u);
}

// --- serve_client --------------------------------------------------------------------------------

class FixedDisplay final : public PreparedDisplay {
 public:
  FixedDisplay(std::uint16_t w, std::uint16_t h) : w_(w), h_(h) {}
  std::uint16_t width() const override { return w_; }
  std::uint16_t height() const override { return h_; }

 private:
  std::uint16_t w_;
  std::uint16_t h_;
};

// A platform whose display step is a function given by the test and whose sessions end at once. It
// records each session it runs, so an empty list proves that none was started.
class ScriptedPlatform final : public HostPlatform {
 public:
  using Prepare = std::function<PrepareOutcome(const DisplayRequest&, const StopFlag&)>;
  ScriptedPlatform(std::size_t limit, Prepare prepare) : limit_(limit), prepare_(std::move(prepare)) {}

  std::size_t max_sessions() const override { return limit_; }
  // The stop flag is handed on so that a test can set it in the middle of the preparation.
  PrepareOutcome prepare_display(const DisplayRequest& r, const SecuredClient&, const StopFlag& stop) override {
    return prepare_(r, stop);
  }
  SessionOutcome run_session(ClientSession& session) override {
    ran.push_back(session.setting);
    requests.push_back(session.orientation_request);
    return SessionOutcome::ended();
  }
  void release_kept_monitors() override {}

  std::vector<protocol::OrientationSetting> ran;
  std::vector<std::shared_ptr<OrientationRequest>> requests;

 private:
  std::size_t limit_;
  Prepare prepare_;
};

PrepareOutcome display_of(std::uint16_t w, std::uint16_t h) {
  return PrepareOutcome::prepared(std::make_unique<FixedDisplay>(w, h));
}

class ServeClientTest : public ::testing::Test {
 protected:
  // Context of the mode with several sessions: the table admits devices by key, and each context
  // brings its own session state. The table must outlive the context, which keeps a pointer to it.
  ServeContext multi(HostPlatform& platform, SessionTable& table) {
    ServeContext cx(platform, base::Logger(log_.sink()));
    // The short wait keeps the test of a silent client quick.
    cx.hello_timeout = 200ms;
    cx.orientation = &hooks_;
    cx.table = &table;
    cx.state = std::make_shared<SessionState>();
    return cx;
  }
  // Context of the mode with one session, which has no table: the current device is held in
  // CurrentSession, and a stop arrives through the flag.
  ServeContext single(HostPlatform& platform, CurrentSession& current, StopFlag stop) {
    ServeContext cx(platform, base::Logger(log_.sink()));
    cx.hello_timeout = 200ms;
    cx.orientation = &hooks_;
    cx.current = &current;
    // The flag is passed by value, but its copies share one state: a test that sets its own copy
    // ends the wait inside serve_client.
    cx.session_stop = stop;
    return cx;
  }
  // Builds its key like key_of, so fingerprint(1) belongs to the same device as key_of(1), the
  // default of the scripted client.
  std::string fingerprint(std::uint8_t key) {
    transport::KeyBytes bytes{};
    bytes[0] = key;
    return transport::key_fingerprint(transport::PublicKey(bytes));
  }

  LogLines log_;
  FixedOrientationHooks hooks_;
};

TEST_F(ServeClientTest, RunsTheSessionAndNamesItsOrientation) {
  ScriptedPlatform platform(2, [](const DisplayRequest& r, const StopFlag&) {
    return display_of(r.stream_width, r.stream_height);
  });
  SessionTable table;
  auto state = script({message(hello(1080, 2400))});
  SecuredClient client = scripted_client(state);
  client.paired_now = true;
  EXPECT_EQ(serve_client(std::move(client), multi(platform, table)), SessionOutcome::ended());
  EXPECT_TRUE(log_.has(fmt::format("session: 127.0.0.1:5000 is Tab ({}), paired now", fingerprint(1))));
  // The Hello names a portrait panel of 1080x2400. The platform prepares the 2400x1080 it was
  // asked for, and the line follows that display.
  EXPECT_TRUE(log_.has("session: Tab in landscape"));
  ASSERT_EQ(platform.ran.size(), 1u);
  EXPECT_EQ(platform.ran[0], (protocol::OrientationSetting{protocol::Orientation::landscape, false}));
  EXPECT_EQ(hooks_.session_of(key_of(1)), platform.requests[0]) << "the orientation state was registered";
}

TEST_F(ServeClientTest, OrientationLinesFollowTheChoice) {
  struct Case {
    SessionOrientation orientation;
    std::uint16_t display_w, display_h;
    std::string line;
  };
  // The panel is portrait in each case. With ByDisplay the prepared display decides: 1080x1920
  // reads as portrait and 1920x1080 as landscape, and the wish to follow rotation, set in the
  // second case, is not in its line.
  const Case cases[] = {
      {{SessionOrientation::Choice::Portrait, true}, 1080, 2400, "session: Tab in portrait, following its rotation"},
      {{SessionOrientation::Choice::ByDisplay, true}, 1080, 1920, "session: Tab in portrait"},
      {{SessionOrientation::Choice::ByDisplay, false}, 1920, 1080, "session: Tab in landscape"},
  };
  for (const Case& c : cases) {
    FixedOrientationHooks hooks(c.orientation);
    ScriptedPlatform platform(2, [&](const DisplayRequest&, const StopFlag&) { return display_of(c.display_w, c.display_h); });
    SessionTable table;
    ServeContext cx = multi(platform, table);
    // The hooks of this case replace those of the fixture, so the table of cases sets the choice.
    cx.orientation = &hooks;
    EXPECT_EQ(serve_client(scripted_client(script({message(hello(1080, 2400))})), cx), SessionOutcome::ended());
    EXPECT_TRUE(log_.has(c.line)) << c.line;
  }
}

TEST_F(ServeClientTest, RefusalsAnswerTheDeviceAndNameThePanel) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::optional<RejectReason> platform_refuses;
    RejectReason reject;
  };
  const Case cases[] = {
      {"the table is full", 1, std::nullopt, RejectReason::Busy},
      {"the platform refuses", 2, RejectReason::NoCommonCodec, RejectReason::NoCommonCodec},
  };
  for (const Case& c : cases) {
    ScriptedPlatform platform(c.limit, [&](const DisplayRequest& r, const StopFlag&) {
      return c.platform_refuses ? PrepareOutcome::refused(*c.platform_refuses) : display_of(r.stream_width, r.stream_height);
    });
    SessionTable table;
    // Device 9 takes one place beforehand. With a limit of 1 the client then finds the table full
    // and gets Busy; with 2 it is admitted, and the platform's own reason reaches it.
    ASSERT_EQ(table.admit(key_of(9), std::make_shared<SessionState>(), 2), AdmitOutcome::Admitted);
    auto state = script({message(hello(1080, 2400))});
    SessionOutcome out = serve_client(scripted_client(state), multi(platform, table));
    // The panel is named by the size that was asked for, 2400x1080, and not by the 1080x2400 of
    // the Hello.
    EXPECT_EQ(out, SessionOutcome::session_error(
                       fmt::format("127.0.0.1:5000 refused ({}) for its 2400x1080 panel", reject_reason_name(c.reject))))
        << c.name;
    EXPECT_EQ(rejected_with(*state), c.reject) << c.name;
    EXPECT_TRUE(platform.ran.empty()) << c.name;
  }
}

TEST_F(ServeClientTest, NoHelloInTimeIsAHandshakeError) {
  ScriptedPlatform platform(2, [](const DisplayRequest&, const StopFlag&) { return display_of(2, 2); });
  SessionTable table;
  // The script is empty, so no Hello ever comes and the 200 ms wait runs out.
  EXPECT_EQ(serve_client(scripted_client(script({})), multi(platform, table)),
            SessionOutcome::session_error("handshake with 127.0.0.1:5000: the client sent no Hello in time"));
}

TEST_F(ServeClientTest, AConnectionReplacedWhileItsDisplayWasPreparedDoesNotStart) {
  // The newer connection of the device sets the stop flag while the platform prepares.
  ScriptedPlatform platform(2, [](const DisplayRequest& r, const StopFlag& stop) {
    // The display is still returned as prepared, so serve_client has to look at the flag again
    // before it starts the session.
    stop.set();
    return display_of(r.stream_width, r.stream_height);
  });
  SessionTable table;
  EXPECT_EQ(serve_client(scripted_client(script({message(hello(1920, 1080))})), multi(platform, table)),
            SessionOutcome::session_error(
                "Tab's earlier connection gave way to a newer one before its session started"));
  EXPECT_TRUE(platform.ran.empty());
}

TEST_F(ServeClientTest, ClosingTheTableEndsAWaitForTheMonitorAndStopsLaterDevices) {
  FakeHostPlatformConfig config;
  config.max_sessions = 2;
  FakeHostPlatform platform(config);
  // With the monitors held, the session stays in its display step until it is told to stop.
  platform.hold_monitors(true);
  SessionTable table;
  SessionOutcome waiting;
  std::thread session([&] { waiting = serve_client(scripted_client(script({message(hello(1920, 1080))})), multi(platform, table)); });
  while (platform.waiting_for_monitor() == 0) std::this_thread::sleep_for(1ms);
  // The loop above has seen the session waiting, so it is already admitted and the close reaches
  // it through its stop flag. The outcome reads the same as for a replaced connection.
  table.close();
  session.join();
  EXPECT_EQ(waiting, SessionOutcome::session_error(
                         "Tab's earlier connection gave way to a newer one while it waited for its monitor"));
  // A device with another key is refused by the closed table, so it does not get as far as waiting
  // for a held monitor.
  EXPECT_EQ(serve_client(scripted_client(script({message(hello(1920, 1080))}), 2, "Pad"), multi(platform, table)),
            SessionOutcome::session_error("Pad connected while the host stops"));
}

// A host stop or a same-device reconnect sets the single-session mode's stop flag; a wait for
// the monitor must see it.
TEST_F(ServeClientTest, TheSingleSessionStopFlagEndsAWaitForTheMonitor) {
  FakeHostPlatform platform(FakeHostPlatformConfig{});
  platform.hold_monitors(true);
  CurrentSession current;
  StopFlag session_stop;
  SessionOutcome waiting;
  std::thread session([&] {
    waiting = serve_client(scripted_client(script({message(hello(1920, 1080))})), single(platform, current, session_stop));
  });
  while (platform.waiting_for_monitor() == 0) std::this_thread::sleep_for(1ms);
  // The device becomes the current session before its monitor is ready, so a reconnect during the
  // wait can be recognised.
  EXPECT_TRUE(current.is(key_of(1))) << "the device is the current session";
  // There is no table in this mode, so this flag alone must end the wait. The join below would
  // hang if the platform did not see it.
  session_stop.set();
  session.join();
  EXPECT_EQ(waiting, SessionOutcome::session_error(
                         "Tab's earlier connection gave way to a newer one while it waited for its monitor"));
}

}  // namespace
}  // namespace lumaro::host_core
