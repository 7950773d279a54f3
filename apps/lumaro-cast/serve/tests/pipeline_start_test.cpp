// start_pipeline on real threads with doubles for the channels, the source and the encoder:
// which end reason each side sets, that the first one wins, what the host says at the end, and
// that every side thread is gone when the call returns (also after a fault).
#include "lumaro/serve/pipeline_start.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "session_fakes.h"

namespace lumaro::serve {
namespace {

using namespace std::chrono_literals;
using host_core::EndReason;
using test::FakeControl;
using test::FakeEncoder;
using test::FakeKeeper;
using test::FakePointer;
using test::FakeSource;
using test::FakeVideo;

// Marks the datagrams of the session under test; the warm-up test uses EPOCH + 1 as a foreign one.
constexpr std::uint32_t EPOCH = 7;

// One session's doubles.
struct Session {
  FakeControl control;
  std::shared_ptr<FakeVideo> video = std::make_shared<FakeVideo>();
  FakeSource source;
  FakeEncoder encoder;
  FakeKeeper keeper;
  FakePointer pointer;
  // Atomic because the test thread sets it while the session reads it on another thread.
  std::atomic<bool> host_stop{false};

  explicit Session(bool refuse_keep_awake = false) : keeper(refuse_keep_awake) {}

  // Gives a minimal working setup whose pointers lead into this Session, which must therefore
  // outlive the run. The pointer, the input relay and the orientation request are left unset;
  // tests that need them add them.
  PipelineStart args() {
    PipelineStart s;
    s.control = &control;
    s.video = video;
    s.epoch = EPOCH;
    s.width = 640;
    s.height = 360;
    s.source = &source;
    s.encoder = &encoder;
    s.keeper = &keeper;
    // Far longer than any test here runs, so a missing feedback message does not end a session
    // unless a test shortens the limit.
    s.settings.feedback_timeout = 30s;
    s.origin = std::chrono::steady_clock::now();
    s.host_stop = &host_stop;
    s.log = base::Logger(base::null_line_sink());
    return s;
  }

  // Runs the session on its own thread while `act` plays the device, until it ends by itself.
  PipelineOutcome run(PipelineStart s, const std::function<void()>& act = {}) {
    std::optional<PipelineOutcome> outcome;
    // The outcome needs no lock, as it is read only after the join. Something must end the
    // session, or the join waits forever. An exception from start_pipeline would terminate the
    // whole test program here, which is why the fault test calls it directly.
    std::thread session([&] { outcome = start_pipeline(std::move(s)); });
    if (act) act();
    session.join();
    return std::move(*outcome);
  }

  std::vector<protocol::ControlMessage> sent() const { return control.sent(); }
};

// Picks the messages of one type and keeps their order.
template <class T>
std::vector<T> sent_of(const std::vector<protocol::ControlMessage>& sent) {
  std::vector<T> out;
  for (const auto& m : sent) {
    if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
  }
  return out;
}

// Each row changes the setup, acts as the device or the host, or both, and names the expected end
// reason and Goodbye. Checks that hold for every kind of end follow in the loop.
TEST(PipelineStart, EachSideEndsTheSessionWithItsReasonAndTheHostSaysGoodbyeUnlessTheDeviceIsGone) {
  struct Case {
    const char* name;
    std::function<void(Session&, PipelineStart&)> setup;
    std::function<void(Session&)> act;
    EndReason reason;
    std::optional<protocol::GoodbyeReason> goodbye;  // none after the device's Goodbye or a lost channel
  };
  const auto wire_cut = transport::TransportError::io(5, "wire cut");
  const Case cases[] = {
      {"host stops", {}, [](Session& s) { s.host_stop = true; }, EndReason::stopped(),
       protocol::GoodbyeReason::Ended},
      {"device says goodbye", {}, [](Session& s) { s.control.push(protocol::Goodbye{protocol::GoodbyeReason::Other}); },
       EndReason::client_goodbye(), std::nullopt},
      {"control channel lost", {}, [](Session& s) { s.control.fail(transport::TransportError::closed()); },
       EndReason::control_lost(), std::nullopt},
      {"feedback link closed", {}, [](Session& s) { s.video->fail(transport::TransportError::closed()); },
       EndReason::control_lost(), std::nullopt},
      {"feedback link fails", {}, [&](Session& s) { s.video->fail(wire_cut); },
       EndReason::pipeline_failed("feedback channel: " + wire_cut.text()), protocol::GoodbyeReason::HostFailed},
      // Control messages keep coming, but without feedback the device counts as gone.
      {"device silent", [](Session&, PipelineStart& a) { a.settings.feedback_timeout = 200ms; },
       [](Session& s) {
         // Ten messages 40 ms apart span about 400 ms, twice the 200 ms limit, so control traffic
         // is still arriving when the timeout falls due.
         for (int i = 0; i < 10; ++i) {
           s.control.push(protocol::InputCapabilities{});
           std::this_thread::sleep_for(40ms);
         }
       },
       EndReason::client_timeout(), protocol::GoodbyeReason::DeviceTimedOut},
      {"encoder fails",
       [](Session& s, PipelineStart&) {
         // Returning an error is the orderly way for the encoder to fail and ends the session
         // without any action from outside; a thrown exception is covered by a later test.
         s.encoder.before_pump = [] { return std::optional(host_core::PipelineError::encoder("it broke")); };
       },
       {}, EndReason::pipeline_failed("encoder failed: it broke"), protocol::GoodbyeReason::HostFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    PipelineStart a = s.args();
    if (c.setup) c.setup(s, a);
    const auto outcome = s.run(std::move(a), [&] {
      // Gives the session's threads time to start, so the action meets a running stream.
      std::this_thread::sleep_for(50ms);
      if (c.act) c.act(s);
    });
    EXPECT_EQ(outcome.end_reason, c.reason);
    const auto sent = s.sent();
    if (c.goodbye) {
      ASSERT_FALSE(sent.empty());
      // The host's Goodbye has to be the last message, and the count below rules out a second one.
      ASSERT_TRUE(std::holds_alternative<protocol::Goodbye>(sent.back()));
      EXPECT_EQ(std::get<protocol::Goodbye>(sent.back()).reason, *c.goodbye);
      EXPECT_EQ(sent_of<protocol::Goodbye>(sent).size(), 1u);
    } else {
      EXPECT_TRUE(sent_of<protocol::Goodbye>(sent).empty());
    }
    // Whatever ended the session, the displays are kept on once and released once.
    EXPECT_EQ(s.keeper.kept, 1);
    EXPECT_EQ(s.keeper.released, 1);
    EXPECT_FALSE(outcome.keep_awake_error.has_value());
    EXPECT_GT(outcome.duration_s, 0.0);
    // Every encoded frame has to reach the sender; with the failing encoder both may be 0.
    EXPECT_EQ(outcome.sender.frames, outcome.pipeline.frames_encoded);
    EXPECT_FALSE(outcome.bitrate_timeline.empty());
  }
}

TEST(PipelineStart, AReasonSetFirstStaysWhenTheFrameLoopFailsAfterIt) {
  Session s;
  // The encoder holds the loop until the device's Goodbye has been taken and had time to land,
  // then fails.
  s.encoder.before_pump = [&]() -> std::optional<host_core::PipelineError> {
    // Waits up to 500 x 5 ms = 2.5 s for the Goodbye to be taken. The flag shows only that it was
    // read, so another 100 ms let the end reason be set before the encoder fails.
    for (int i = 0; i < 500 && !s.control.goodbye_taken; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    return host_core::PipelineError::encoder("late");
  };
  PipelineStart a = s.args();
  const auto outcome = s.run(std::move(a), [&] {
    std::this_thread::sleep_for(50ms);
    s.control.push(protocol::Goodbye{});
  });
  // The late failure is still recorded in the pipeline's own result; it just does not replace the
  // end reason.
  ASSERT_TRUE(outcome.pipeline.error.has_value());
  EXPECT_EQ(outcome.pipeline.error->text(), "encoder failed: late");
  EXPECT_EQ(outcome.end_reason, EndReason::client_goodbye());
  EXPECT_TRUE(sent_of<protocol::Goodbye>(s.sent()).empty());
}

TEST(PipelineStart, AnOrientationChangeTurnsTheDeviceAndEndsTheSession) {
  Session s;
  const protocol::OrientationSetting running{protocol::Orientation::landscape, true};
  // The callback accepts whatever orientation the device reports and keeps following its rotation,
  // so the test controls the turn through the reports alone.
  auto orientation = std::make_shared<host_core::OrientationRequest>(
      running, [](protocol::Orientation reported) {
        return std::optional(protocol::OrientationSetting{reported, true});
      });
  PipelineStart a = s.args();
  a.orientation = orientation;
  // Without a relay there would be nothing to take the capabilities message checked at the end.
  a.input.emplace(host_core::InputRelaySetup{});
  const auto outcome = s.run(std::move(a), [&] {
    std::this_thread::sleep_for(50ms);
    s.control.push(protocol::InputCapabilities{2, std::nullopt});
    // The first report matches the stream; the second one asks for the turn.
    s.control.push(protocol::OrientationReport{protocol::Orientation::landscape});
    s.control.push(protocol::OrientationReport{protocol::Orientation::portrait});
  });
  EXPECT_EQ(outcome.end_reason, EndReason::orientation_changed());
  const auto turns = sent_of<protocol::TurnRequest>(s.sent());
  // Two reports, but one request: the landscape report matched the running stream and asked for
  // nothing.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].setting, (protocol::OrientationSetting{protocol::Orientation::portrait, true}));
  // The outcome keeps the orientation the session ran in; the new one appears in `changed_to`.
  EXPECT_EQ(outcome.control.orientation, protocol::Orientation::landscape);
  EXPECT_TRUE(outcome.control.follow_rotation);
  EXPECT_EQ(outcome.control.device_reports, 2u);
  EXPECT_EQ(outcome.control.last_reported, protocol::Orientation::portrait);
  EXPECT_EQ(outcome.control.changed_to, protocol::Orientation::portrait);
  // Other messages went to the input relay, which reports them at the end.
  EXPECT_EQ(outcome.control.input.client_capabilities, std::optional<std::string>("2 touch contacts, no pen"));
}

// Both conditions are needed, so two of the cases leave out one of them each and expect an
// untouched pointer report.
TEST(PipelineStart, ThePointerThreadRunsOnlyWhenTheDeviceDrawsThePointerAndASourceExists) {
  struct Case {
    bool draws;
    bool source;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "draws " << c.draws << ", source " << c.source);
    Session s;
    PipelineStart a = s.args();
    a.device_draws_pointer = c.draws;
    a.pointer = c.source ? &s.pointer : nullptr;
    const auto outcome = s.run(std::move(a), [&] {
      // Long enough for the pointer thread to take readings and send positions, which are then
      // expected to be above 0.
      std::this_thread::sleep_for(300ms);
      s.host_stop = true;
    });
    EXPECT_EQ(outcome.end_reason, EndReason::stopped());
    // The side threads carry no name.
    EXPECT_EQ(s.control.reader_name(), "");
    EXPECT_EQ(s.video->reader_name(), "");
    if (c.draws && c.source) {
      EXPECT_EQ(s.pointer.reader_name(), "");
      EXPECT_TRUE(outcome.pointer.on_device);
      EXPECT_GT(outcome.pointer.samples, 0u);
      EXPECT_GT(outcome.pointer.positions_sent, 0u);
      // `positions_sent` also counts attempts that failed, so the errors are subtracted to get
      // what the sender put on the channel.
      EXPECT_EQ(outcome.sender.pointer_datagrams, outcome.pointer.positions_sent - outcome.pointer.send_errors);
      EXPECT_FALSE(s.video->sent_of_kind(7).empty());
    } else {
      EXPECT_EQ(outcome.pointer, host_core::PointerReport{.on_device = false});
      EXPECT_EQ(outcome.sender.pointer_datagrams, 0u);
    }
  }
}

TEST(PipelineStart, AKeepAwakeRefusalIsKeptAndTheSessionGoesOn) {
  // Makes the keeper double refuse. The refusal should surface as text in the outcome while frames
  // are still encoded.
  Session s(true);
  const auto outcome = s.run(s.args(), [&] {
    std::this_thread::sleep_for(100ms);
    s.host_stop = true;
  });
  EXPECT_EQ(outcome.keep_awake_error, std::optional<std::string>("SetThreadExecutionState refused to keep the displays on"));
  EXPECT_EQ(outcome.end_reason, EndReason::stopped());
  EXPECT_GT(outcome.pipeline.frames_encoded, 0u);
}

TEST(PipelineStart, AFaultInTheFrameLoopLeavesAfterTheSideThreadsEnded) {
  Session s;
  // Throws instead of returning an error, so the frame loop is left by unwinding.
  s.encoder.before_pump = []() -> std::optional<host_core::PipelineError> { throw std::logic_error("bug"); };
  PipelineStart a = s.args();
  // Switches the pointer thread on too, so that its end is checked along with the others.
  a.device_draws_pointer = true;
  a.pointer = &s.pointer;
  // Called on the test's own thread, where the exception can be caught.
  EXPECT_THROW((void)start_pipeline(std::move(a)), std::logic_error);
  // Every side thread has ended: nothing reads the channels any more, and nothing more is sent.
  const auto sent = s.sent().size();
  const auto pointer_datagrams = s.video->sent_of_kind(7).size();
  // Leaves a surviving thread time to send something, which would change the counts taken above.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(s.sent().size(), sent);
  EXPECT_EQ(s.video->sent_of_kind(7).size(), pointer_datagrams);
  EXPECT_EQ(s.keeper.released, 1);
  // No Goodbye: the fault leaves before the session's end is told.
  EXPECT_TRUE(sent_of<protocol::Goodbye>(s.sent()).empty());
}

TEST(PipelineStart, WarmupAnswersProbesUntilItIsFinished) {
  auto video = std::make_shared<FakeVideo>();
  auto handle = spawn_warmup(video, EPOCH, std::chrono::steady_clock::now());
  video->push(protocol::Probe{EPOCH, 1, 1000});
  video->push(protocol::Probe{EPOCH, 2, 2000});
  video->push(protocol::Probe{EPOCH + 1, 3, 3000});  // another session's
  // Waits up to 200 x 5 ms = 1 s for the two expected answers. The further 60 ms give a wrong
  // answer to the foreign probe time to show up before the count is checked.
  for (int i = 0; i < 200 && video->sent_of_kind(4).size() < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(60ms);
  const WarmupResult result = finish_warmup(std::move(handle));
  EXPECT_EQ(result.probes_answered, 2u);
  EXPECT_NE(result.sender, nullptr);
  const auto answers = video->sent_of_kind(4);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(std::get<protocol::ProbeAnswer>(answers[1]).probe_id, 2u);

  // A failing channel ends the thread early; finishing still works.
  auto broken = std::make_shared<FakeVideo>();
  // The channel is already closed when the warm-up starts, so this also checks that finishing does
  // not hang on a thread that has ended by itself.
  broken->fail(transport::TransportError::closed());
  EXPECT_EQ(finish_warmup(spawn_warmup(broken, EPOCH, std::chrono::steady_clock::now())).probes_answered, 0u);
}

}  // namespace
}  // namespace lumaro::serve
