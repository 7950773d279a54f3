#include "lumaro/host_app/attempt.h"

#include <gtest/gtest.h>

namespace lumaro::host_app {
namespace {

using namespace std::chrono_literals;

// A virtual clock for both times: the wall clock starts at 1 000 000 ms.
struct Clock {
  Instant mono = Instant(100s);
  std::uint64_t wall_ms = 1'000'000;
  Now now() const { return {mono, wall_ms}; }
  Now advance(Duration d) {
    mono += d;
    wall_ms += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return now();
  }
};

const StreamInfo STREAM{VideoCodec::hevc, 1920, 1080, 60000};

class AttemptTest : public ::testing::Test {
 protected:
  Clock clock;
  ConnectAttempt attempt{AttemptDurations{}, clock.mono};

  std::size_t kind() const { return attempt.phase().index(); }
};

TEST_F(AttemptTest, StartsIdleWithoutSince) {
  EXPECT_EQ(kind(), phase_kind::idle);
  EXPECT_FALSE(attempt.phase_started_ms());
  EXPECT_TRUE(attempt.poll(clock.advance(1h)).empty());
}

TEST_F(AttemptTest, InvitationAnswersOnlyForTheInvitedName) {
  attempt.invite("Tab", clock.now());
  EXPECT_EQ(attempt.phase_started_ms(), 1'000'000u);
  EXPECT_TRUE(attempt.answer_invitation("Other", InviteAnswer::busy, "hint", clock.now()).empty());
  EXPECT_EQ(kind(), phase_kind::inviting);

  EXPECT_TRUE(attempt.answer_invitation("Tab", InviteAnswer::accepted, "hint", clock.advance(1s)).empty());
  const auto& waiting = std::get<phase::Waiting>(attempt.phase());
  EXPECT_EQ(waiting.problem, Problem::with_text(ProblemKind::firewall, "hint"));
  EXPECT_FALSE(waiting.over_cable);
  EXPECT_EQ(attempt.phase_started_ms(), 1'001'000u);

  // The 15 s wait fires at exactly its deadline with the waiting problem.
  EXPECT_TRUE(attempt.poll(clock.advance(15s - 1ns)).empty());
  EXPECT_EQ(attempt.poll(clock.advance(1ns)),
            (Events{event::ConnectFailed{"Tab", Problem::with_text(ProblemKind::firewall, "hint")}}));
  EXPECT_EQ(kind(), phase_kind::failed);
}

TEST_F(AttemptTest, InvitationRefusalsFail) {
  for (auto [answer, problem] : {std::pair{InviteAnswer::busy, ProblemKind::busy},
                                 std::pair{InviteAnswer::no_answer, ProblemKind::noAnswer}}) {
    attempt.invite("Tab", clock.now());
    EXPECT_EQ(attempt.answer_invitation("Tab", answer, "hint", clock.now()),
              (Events{event::ConnectFailed{"Tab", Problem::of(problem)}}));
  }
}

TEST_F(AttemptTest, RepeatedStartsKeepTheFirstStartDeadline) {
  attempt.start("Tab", LinkKind::wifi, clock.now());
  const auto since = attempt.phase_started_ms();
  attempt.start("Tab", LinkKind::wifi, clock.advance(5s));
  attempt.start("Tab", LinkKind::wifi, clock.advance(5s));
  EXPECT_EQ(attempt.phase_started_ms(), since);
  EXPECT_TRUE(attempt.poll(clock.advance(5s - 1ms)).empty());
  EXPECT_EQ(attempt.poll(clock.advance(1ms)), (Events{event::ConnectFailed{"Tab", Problem::of(ProblemKind::startTimedOut)}}));
  EXPECT_TRUE(attempt.take_end_connection());
  EXPECT_FALSE(attempt.take_end_connection());
}

TEST_F(AttemptTest, ComingBackGivesConnectedSwitchedOrNothing) {
  struct Case {
    LinkKind back_over;
    Events events;
  };
  for (const auto& c : {Case{LinkKind::wifi, {}}, Case{LinkKind::usb, {event::Switched{"Tab", LinkKind::usb}}}}) {
    ConnectAttempt a(AttemptDurations{}, clock.mono);
    a.start("Tab", LinkKind::wifi, clock.now());
    EXPECT_EQ(a.streaming_began(STREAM, clock.now()), (Events{event::Connected{"Tab", LinkKind::wifi}}));
    EXPECT_TRUE(a.session_ended("reset by peer", clock.advance(1s)).empty());
    const auto& reconnecting = std::get<phase::Reconnecting>(a.phase());
    EXPECT_EQ(reconnecting.problem, Problem::with_text(ProblemKind::lost, "reset by peer"));
    EXPECT_TRUE(reconnecting.had_streamed);
    // A device that comes back under another name keeps the name it was reconnecting under.
    a.start("Tab (2)", c.back_over, clock.advance(1s));
    EXPECT_EQ(phase_device_name(a.phase()), "Tab");
    EXPECT_EQ(a.streaming_began(STREAM, clock.now()), c.events);
    EXPECT_FALSE(a.resume());
  }
}

TEST_F(AttemptTest, ReconnectWindowEndsByHowFarTheSessionGot) {
  // Never streamed: lost with the end text.
  attempt.start("Tab", LinkKind::wifi, clock.now());
  attempt.session_ended("no route", clock.advance(1s));
  EXPECT_TRUE(attempt.poll(clock.advance(20s - 1ms)).empty());
  EXPECT_EQ(attempt.poll(clock.advance(1ms)),
            (Events{event::ConnectFailed{"Tab", Problem::with_text(ProblemKind::lost, "no route")}}));

  // Streamed: back to idle with Disconnected.
  attempt.start("Tab", LinkKind::wifi, clock.now());
  attempt.streaming_began(STREAM, clock.now());
  attempt.session_ended("no route", clock.now());
  EXPECT_EQ(attempt.poll(clock.advance(20s)), (Events{event::Disconnected{"Tab"}}));
  EXPECT_EQ(kind(), phase_kind::idle);
  EXPECT_FALSE(attempt.phase_started_ms());
}

TEST_F(AttemptTest, StartFailureWhileReconnectingBecomesTheProblem) {
  attempt.start("Tab", LinkKind::wifi, clock.now());
  attempt.session_ended("gone", clock.now());
  attempt.note_start_failure("no encoder");
  EXPECT_EQ(attempt.poll(clock.advance(20s)),
            (Events{event::ConnectFailed{"Tab", Problem::with_text(ProblemKind::setupFailed, "no encoder")}}));
}

TEST_F(AttemptTest, EndWhileStartingWaitsForTheSessionAndThenGoesIdle) {
  attempt.start("Tab", LinkKind::wifi, clock.now());
  auto result = attempt.end(clock.now());
  EXPECT_TRUE(result.pending);
  EXPECT_TRUE(result.events.empty());
  EXPECT_EQ(kind(), phase_kind::starting);
  // Even an error end leads to idle, and nothing is announced for a session that never streamed.
  EXPECT_TRUE(attempt.session_ended("broken pipe", clock.now()).empty());
  EXPECT_EQ(kind(), phase_kind::idle);
  EXPECT_FALSE(attempt.end_requested());
}

TEST_F(AttemptTest, EndOfOtherPhases) {
  attempt.start("Tab", LinkKind::usb, clock.now());
  attempt.streaming_began(STREAM, clock.now());
  attempt.session_ended("lost", clock.now());
  auto result = attempt.end(clock.now());
  EXPECT_FALSE(result.pending);
  EXPECT_EQ(result.events, (Events{event::Disconnected{"Tab"}}));

  attempt.invite("Tab", clock.now());
  result = attempt.end(clock.now());
  EXPECT_TRUE(result.events.empty());
  EXPECT_EQ(kind(), phase_kind::idle);
}

TEST_F(AttemptTest, CleanEndAfterStreamingIsDisconnected) {
  attempt.start("Tab", LinkKind::wifi, clock.now());
  attempt.streaming_began(STREAM, clock.now());
  attempt.set_live_rates({60, 12.5, 4.0});
  EXPECT_EQ(std::get<phase::Streaming>(attempt.phase()).rates, (LiveRates{60, 12.5, 4.0}));
  EXPECT_EQ(attempt.session_ended(std::nullopt, clock.now()), (Events{event::Disconnected{"Tab"}}));
}

TEST_F(AttemptTest, DriverInstallingHasItsOwnDeadlineAndRestartsTheWaitWhenItEnds) {
  attempt.wait_on_device("Phone", true, Problem::with_text(ProblemKind::usbPrompt, "hint"), clock.now());
  attempt.set_waiting_problem(Problem::of(ProblemKind::usbDriverInstalling), clock.advance(10s));
  EXPECT_TRUE(attempt.poll(clock.advance(30s)).empty());  // the 15 s wait does not run meanwhile
  attempt.set_waiting_problem(Problem::with_text(ProblemKind::usbPrompt, "hint"), clock.now());
  EXPECT_TRUE(attempt.poll(clock.advance(15s - 1ms)).empty());
  EXPECT_EQ(attempt.poll(clock.advance(1ms)).size(), 1u);

  attempt.wait_on_device("Phone", true, Problem::of(ProblemKind::usbDriverInstalling), clock.now());
  EXPECT_TRUE(attempt.poll(clock.advance(75s - 1ms)).empty());
  EXPECT_EQ(attempt.poll(clock.advance(1ms)),
            (Events{event::ConnectFailed{"Phone", Problem::of(ProblemKind::usbDriverTimedOut)}}));
}

TEST_F(AttemptTest, WaitingWithAStartFailureTimesOutAsSetupFailedExceptForCableSetup) {
  attempt.wait_on_device("Phone", true, Problem::with_text(ProblemKind::usbPrompt, "hint"), clock.now());
  attempt.note_start_failure("no monitor");
  EXPECT_EQ(attempt.poll(clock.advance(15s)),
            (Events{event::ConnectFailed{"Phone", Problem::with_text(ProblemKind::setupFailed, "no monitor")}}));

  attempt.wait_on_device("Phone", true, Problem::with_text(ProblemKind::usbCableSetup, "set up"), clock.now());
  attempt.note_start_failure("no monitor");
  EXPECT_EQ(attempt.poll(clock.advance(15s)),
            (Events{event::ConnectFailed{"Phone", Problem::with_text(ProblemKind::usbCableSetup, "set up")}}));
}

TEST_F(AttemptTest, PairingKeepsSinceForTheSameDeviceButRestartsItsClock) {
  attempt.invite("Tab", clock.now());
  EXPECT_EQ(attempt.show_pairing_code("Tab", "123456", clock.advance(1s)),
            (Events{event::PairingCodeShown{"123456", "Tab"}}));
  const auto since = attempt.phase_started_ms();
  EXPECT_EQ(since, 1'001'000u);
  attempt.show_pairing_code("Tab", "654321", clock.advance(200s));
  EXPECT_EQ(attempt.phase_started_ms(), since);
  EXPECT_TRUE(attempt.poll(clock.advance(299s)).empty());
  EXPECT_EQ(attempt.poll(clock.advance(1s)), (Events{event::ConnectFailed{"Tab", Problem::of(ProblemKind::pairingTimedOut)}}));

  // While streaming, the code is announced but the phase stays.
  attempt.start("Tab", LinkKind::wifi, clock.now());
  attempt.streaming_began(STREAM, clock.now());
  EXPECT_EQ(attempt.show_pairing_code("Other", "111111", clock.now()).size(), 1u);
  EXPECT_EQ(kind(), phase_kind::streaming);
}

TEST_F(AttemptTest, LastWrongCodeGivesWrongCodeThenConnectFailed) {
  attempt.show_pairing_code("Tab", "123456", clock.now());
  EXPECT_EQ(attempt.wrong_code("Tab", 1, clock.now()), (Events{event::WrongCode{"Tab", 1}}));
  EXPECT_EQ(attempt.wrong_code("Tab", 0, clock.now()),
            (Events{event::WrongCode{"Tab", 0}, event::ConnectFailed{"Tab", Problem::of(ProblemKind::wrongCode)}}));
}

TEST_F(AttemptTest, PairingClosedReturnsToIdleKeepingTheClocks) {
  attempt.show_pairing_code("Tab", "123456", clock.now());
  attempt.pairing_closed(clock.advance(1s));
  EXPECT_EQ(kind(), phase_kind::idle);
  EXPECT_FALSE(attempt.phase_started_ms());
  attempt.invite("Tab", clock.now());
  attempt.pairing_closed(clock.now());
  EXPECT_EQ(kind(), phase_kind::inviting);
}

}  // namespace
}  // namespace lumaro::host_app
