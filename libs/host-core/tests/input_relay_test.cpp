/*
 * Drives an input relay with touch, pen and capability messages and checks what reaches a
 * recording injector, the log lines, the status messages to the client and the final report. The
 * fixture holds the clock, the monitor, the input mode and the injector factory's outcome; a test
 * changes one of them and the relay picks it up at a later tick. Input is usually sent after a
 * first tick, which gives the relay its injector and monitor. Time moves only when a test moves
 * it, so rate limits and retry delays are exact. The last tests feed malformed frames to the
 * decoder, and then to the relay directly.
 */
#include "lumaro/host_core/input_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "input_test_support.h"
#include "lumaro/test_support/control_fakes.h"
#include "lumaro/test_support/input_wire.h"

namespace lumaro::host_core {
namespace {

using namespace input_test;
using namespace std::chrono_literals;
using S = ContactState;
using test_support::caps_bytes;
using test_support::decoded;
using test_support::pen;
using test_support::pen_bytes;
using test_support::RecordingControl;
using test_support::touch;
using test_support::touch_bytes;
using test_support::WireContact;
using test_support::WirePen;
using test_support::WireTouchSample;
using testing::ElementsAre;
using testing::IsEmpty;

// A monitor as wide and high as the scaled range: x maps to c - 1000, y to c + 200 (c < 65535),
// and contact sizes keep their value.
constexpr MonitorRect PLAIN{-1000, 200, 65535, 65535};

class InputRelayTest : public ::testing::Test {
 protected:
  // The callbacks capture this and read the fixture's members when they are called, so changing
  // monitor, factory_failure or log later affects the next call. The mode is a shared object, so
  // mode->set() reaches a relay that already exists.
  InputRelaySetup setup() {
    InputRelaySetup s;
    s.mode = mode;
    s.factory = [this]() -> std::expected<std::unique_ptr<InputInjector>, base::TextError> {
      // Counted before the failure check, so factory_calls covers failed attempts too.
      ++factory_calls;
      if (factory_failure) return std::unexpected(base::TextError{*factory_failure});
      return std::make_unique<RecordingInjector>(log, 10);
    };
    s.locator = [this] {
      ++located;
      return monitor;
    };
    s.sink = [this](std::string_view line) { lines.emplace_back(line); };
    return s;
  }

  // The clock moves first, so the relay sees the time after the step. Without an argument the tick
  // happens at the current instant.
  void tick(Duration after = Duration::zero()) {
    now += after;
    relay.tick(now, control);
  }
  // The result says whether the relay took the message; false leaves it to the caller.
  bool send(const protocol::ControlMessage& m) { return relay.handle_event(m, now); }
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<InjectorLog> log = std::make_shared<InjectorLog>();
  std::shared_ptr<InputModeSetting> mode = std::make_shared<InputModeSetting>(InputMode::on);
  std::optional<MonitorRect> monitor = PLAIN;
  std::optional<std::string> factory_failure;
  int factory_calls = 0;
  int located = 0;
  std::vector<std::string> lines;
  RecordingControl control;
  Instant now = Instant{} + 1h;
  // Declared last because setup() copies mode and the callbacks use the members above. It is also
  // destroyed first, while those members are still alive.
  InputRelay relay{setup()};
};

// ---- mapping ----------------------------------------------------------------------------------

TEST(InputMapping, CoordinatesLandInsideTheRectangle) {
  struct Case {
    std::uint16_t c;
    std::uint32_t extent;
    std::int32_t origin;
    std::int32_t expected;
  };
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  // The rows agree with c * extent / 65535 rounded down, held at extent - 1 and then moved by the
  // origin. For 32768 on 1920 that is 960, and 960 + 1920 gives 2880. For 65535 it is 1920, held
  // at 1919, which gives 3839.
  const Case cases[] = {
      {0, 1920, 1920, 1920},      {65535, 1920, 1920, 3839},     // the right edge is the last pixel
      {32768, 1920, 1920, 2880},  {65534, 1920, 0, 1919},        // rounded down
      {65535, 1080, -200, 879},   {32767, 1080, -200, 339},      // negative origin
      {65535, 0, 7, 7},           {0, 0, -5, -5},                // an empty side counts as 1 pixel
      {65535, 100, MAX - 5, MAX}, {65535, 0xFFFFFFFFu, 0, MAX},  // held at 2^31 - 1
      {1, 65535, -1000, -999},    {65535, 65535, -1000, 64534},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_coordinate(c.c, c.extent, c.origin), c.expected) << c.c << " on " << c.extent << " at " << c.origin;
  }
}

TEST(InputMapping, ContactSizesAreAtLeastOnePixelAndAtMostTheWidth) {
  struct Case {
    std::uint16_t s;
    std::uint32_t extent;
    std::uint32_t expected;
  };
  // Sizes use the same scale but may reach the full extent, with a floor of 1. On 1920, 34 scales
  // to 0.996 and is raised to 1, 35 gives 1.03 and stays 1, and 65535 gives 1920 rather than 1919.
  const Case cases[] = {{1, 1920, 1},        {34, 1920, 1}, {35, 1920, 1},      {3414, 1920, 100},
                        {65535, 1920, 1920}, {65535, 0, 1}, {3000, 65535, 3000}};
  for (const auto& c : cases) EXPECT_EQ(map_contact_size(c.s, c.extent), c.expected) << c.s << " on " << c.extent;
}

TEST_F(InputRelayTest, EdgesOfTheStreamLandOnTheMonitorsLastPixels) {
  // On this rectangle the far corner is x = 1920 + 1919 = 3839 and y = -200 + 1079 = 879, while
  // wire zero lands on the origin itself.
  monitor = MonitorRect{1920, -200, 1920, 1080};
  tick();
  send(touch({{5, {{1, 1, 65535, 65535, 65535}, {2, 1, 0, 0, 1}}}}));
  EXPECT_THAT(log->touches(),
              ElementsAre(TouchCall{
                  5, {contact(0, 3839, 879, S::down, true, 1920), contact(1, 1920, -200, S::down, false, 1)}}));
}

// ---- touch ------------------------------------------------------------------------------------

TEST_F(InputRelayTest, FingersGoDownMoveAndLiftAsFrames) {
  tick();
  // A wire contact is id, phase, x, y and size, with phase 1 for down, 2 for move, 3 for up and 4
  // for cancel. The move and the lift leave the size out, and their records still carry the 3000
  // of the down.
  EXPECT_TRUE(send(touch({{10, {{7, 1, 100, 100, 3000}}}})));
  EXPECT_TRUE(send(touch({{20, {{7, 2, 200, 150}}}})));
  EXPECT_TRUE(send(touch({{30, {{7, 3, 200, 150}}}})));
  EXPECT_THAT(log->touches(), ElementsAre(TouchCall{10, {contact(0, -900, 300, S::down, true, 3000)}},
                                          TouchCall{20, {contact(0, -800, 350, S::move, true, 3000)}},
                                          TouchCall{30, {contact(0, -800, 350, S::up, true, 3000)}}));
  // The contact leaves the table with its up frame.
  EXPECT_EQ(relay.contacts_in_flight(), 0u);
  EXPECT_EQ(relay.stats().touch_messages, 3u);
  EXPECT_EQ(relay.stats().touch_frames_applied, 3u);
}

TEST_F(InputRelayTest, EveryContactInFlightIsInEachFrameAndSlotsAreReused) {
  tick();
  // Finger 3 takes slot 1 at 60 because finger 2 freed it at 50. Finger 1 stays primary until its
  // cancel at 70, and finger 3 is not promoted, so the frame at 80 has no primary. At 90 the table
  // is empty, so finger 4 gets slot 0 and becomes primary.
  send(touch({{40, {{1, 1, 10, 10}, {2, 1, 20, 20}}},
              {50, {{2, 3, 20, 20}}},
              {60, {{3, 1, 30, 30}}},
              {70, {{1, 4, 500, 500}, {3, 1, 40, 40}}},  // cancel keeps the position; down again = move
              {80, {{3, 3, 40, 40}}},
              {90, {{4, 1, 50, 50}}}}));
  EXPECT_THAT(log->touches(),
              ElementsAre(TouchCall{40, {contact(0, -990, 210, S::down, true), contact(1, -980, 220, S::down)}},
                          TouchCall{50, {contact(0, -990, 210, S::move, true), contact(1, -980, 220, S::up)}},
                          TouchCall{60, {contact(0, -990, 210, S::move, true), contact(1, -970, 230, S::down)}},
                          TouchCall{70, {contact(0, -990, 210, S::cancel, true), contact(1, -960, 240, S::move)}},
                          TouchCall{80, {contact(1, -960, 240, S::up)}},
                          TouchCall{90, {contact(0, -950, 250, S::down, true)}}));
}

TEST_F(InputRelayTest, AFingerLiftedElsewhereFirstMovesThere) {
  tick();
  send(touch({{10, {{1, 1, 100, 100}, {2, 1, 300, 300}}}}));
  // The lift is at (150, 160) but the finger was last at (100, 100), so two frames with the same
  // time come out: a move to the new place, then the up there. The resting finger is repeated as a
  // move in both.
  send(touch({{20, {{1, 3, 150, 160}}}}));
  EXPECT_THAT(log->touches(),
              ElementsAre(TouchCall{10, {contact(0, -900, 300, S::down, true), contact(1, -700, 500, S::down)}},
                          TouchCall{20, {contact(0, -850, 360, S::move, true), contact(1, -700, 500, S::move)}},
                          TouchCall{20, {contact(0, -850, 360, S::up, true), contact(1, -700, 500, S::move)}}));
  EXPECT_EQ(relay.stats().touch_frames_applied, 3u);
}

TEST_F(InputRelayTest, ContactsWithNothingToActOnAreIgnored) {
  struct Case {
    const char* what;
    std::vector<std::vector<WireTouchSample>> messages;
    std::uint64_t ignored;
    std::size_t frames;
  };
  // Ten fingers, ids 0 to 9, take up the whole table, so id 10 in the fourth case finds no slot.
  std::vector<WireContact> ten;
  for (std::uint8_t id = 0; id < 10; ++id) ten.push_back({id, 1, static_cast<std::uint16_t>(id * 100), 0});
  // The eleventh finger counts twice, for its down and its move, and only the frame of the first
  // ten is injected. The late move counts once, after one frame for the down and one for the up.
  const Case cases[] = {
      {"an unknown contact lifted", {{{1, {{5, 3, 1, 1}}}}}, 1, 0},
      {"an unknown contact cancelled", {{{1, {{5, 4, 1, 1}}}}}, 1, 0},
      {"an unknown contact moving", {{{1, {{5, 2, 1, 1}}}}}, 1, 0},
      {"the eleventh finger and its moves", {{{1, ten}}, {{2, {{10, 1, 9, 9}}}}, {{3, {{10, 2, 9, 9}}}}}, 2, 1},
      {"a lifted finger's late move", {{{1, {{5, 1, 1, 1}}}, {2, {{5, 3, 1, 1}}}, {3, {{5, 2, 2, 2}}}}}, 1, 2},
  };
  for (const auto& c : cases) {
    // The factory hands the current log to the injector it makes, so the log is replaced before
    // the fresh relay ticks. Each case then starts with zero counters and no frames.
    log = std::make_shared<InjectorLog>();
    lines.clear();
    InputRelay fresh(setup());
    fresh.tick(now, control);
    for (const auto& m : c.messages) fresh.handle_event(touch(m), now);
    EXPECT_EQ(fresh.stats().ignored, c.ignored) << c.what;
    EXPECT_EQ(log->touches().size(), c.frames) << c.what;
  }
}

TEST_F(InputRelayTest, TheEleventhFingerFindsRoomOnceOneLifts) {
  tick();
  std::vector<WireContact> ten;
  for (std::uint8_t id = 0; id < 10; ++id) ten.push_back({id, 1, 0, 0});
  send(touch({{1, ten}}));
  send(touch({{2, {{10, 1, 5, 5}}}}));
  // Lifting finger 4 frees slot 4. The finger refused before gets in only with a new down, so the
  // ignored count stays at 1.
  send(touch({{3, {{4, 3, 0, 0}}}}));
  send(touch({{4, {{10, 1, 5, 5}}}}));
  EXPECT_EQ(relay.stats().ignored, 1u);
  const auto frames = log->touches();
  // Ten downs, one lift and one new down make three frames; the refused down made none.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames.back().contacts.size(), 10u);
  // The new contact is last in the frame although its slot is 4, so records follow the order of
  // arrival and not the slot number.
  EXPECT_EQ(frames.back().contacts.back(), contact(4, -995, 205, S::down));  // slot 4 was freed
}

// ---- pen --------------------------------------------------------------------------------------

PenRecord with(PenRecord r, std::int16_t tx, std::int16_t ty, std::uint16_t rot, bool barrel = false,
               bool eraser = false, bool inverted = false) {
  // Changes only a copy of the record. Kind, time, position and pressure stay as given, and the
  // button defaults mean none held.
  r.tilt_x = tx;
  r.tilt_y = ty;
  r.rotation = rot;
  r.barrel = barrel;
  r.eraser = eraser;
  r.inverted = inverted;
  return r;
}

TEST_F(InputRelayTest, APenStrokeBecomesHoverDownMoveUpLeave) {
  tick();
  // A wire pen sample is time, phase, x, y, pressure, tilt x, tilt y, rotation and buttons. Phases
  // 1 to 5 are hover, down, move, up and leave; button bits 1, 2 and 4 are barrel, eraser and
  // inverted. The hover's pressure of 9999 is dropped to 0.
  send(pen({{1, 1, 100, 100, 9999, 0, 0, 0, 0},
            {2, 2, 100, 100, 30000, 100, -200, 4500, 1},
            {3, 3, 200, 200, 40000, 150, -250, 4600, 1},
            {4, 4, 250, 250, 0, 160, -260, 4700, 0},
            {5, 5, 250, 250, 0, 0, 0, 0, 6}}));
  EXPECT_THAT(log->pens(), ElementsAre(pen_record(PenKind::hover, 1, -900, 300),
                                       with(pen_record(PenKind::down, 2, -900, 300, 30000), 100, -200, 4500, true),
                                       with(pen_record(PenKind::move, 3, -800, 400, 40000), 150, -250, 4600, true),
                                       // lifted elsewhere: a move that keeps the pressure and the buttons held
                                       with(pen_record(PenKind::move, 4, -750, 450, 40000), 160, -260, 4700, true),
                                       with(pen_record(PenKind::up, 4, -750, 450), 160, -260, 4700),
                                       with(pen_record(PenKind::leave, 5, -750, 450), 0, 0, 0, false, true, true)));
  EXPECT_EQ(relay.last_pen(), std::nullopt);
  // Five samples give six records because the up at a new place adds a move.
  EXPECT_EQ(relay.stats().pen_samples_applied, 6u);
}

TEST_F(InputRelayTest, PenPhasesDependOnWhetherThePenIsInContact) {
  struct Case {
    const char* what;
    std::vector<WirePen> samples;
    std::vector<PenKind> kinds;
    std::uint64_t ignored;
  };
  // The record kind follows the contact state more than the wire phase. A move without contact
  // becomes a hover and a second down becomes a move. A hover or leave during contact is preceded
  // by an up, and a leave at another place also by a move. An up that ends no contact, or a leave
  // with no pen, is ignored.
  const Case cases[] = {
      {"up while hovering", {{1, 1, 5, 5}, {2, 4, 5, 5}}, {PenKind::hover}, 1},
      {"up with no pen", {{1, 4, 5, 5}}, {}, 1},
      {"leave with no pen", {{1, 5, 5, 5}}, {}, 1},
      {"leave in contact", {{1, 2, 5, 5}, {2, 5, 5, 5}}, {PenKind::down, PenKind::up, PenKind::leave}, 0},
      {"leave in contact elsewhere",
       {{1, 2, 5, 5}, {2, 5, 9, 9}},
       {PenKind::down, PenKind::move, PenKind::up, PenKind::leave},
       0},
      {"hover in contact", {{1, 2, 5, 5}, {2, 1, 5, 5}}, {PenKind::down, PenKind::up, PenKind::hover}, 0},
      {"down in contact", {{1, 2, 5, 5}, {2, 2, 6, 6}}, {PenKind::down, PenKind::move}, 0},
      {"move out of contact", {{1, 3, 5, 5}}, {PenKind::hover}, 0},
      {"down after up", {{1, 2, 5, 5}, {2, 4, 5, 5}, {3, 2, 5, 5}}, {PenKind::down, PenKind::up, PenKind::down}, 0},
  };
  for (const auto& c : cases) {
    log = std::make_shared<InjectorLog>();
    InputRelay fresh(setup());
    fresh.tick(now, control);
    fresh.handle_event(pen(c.samples), now);
    std::vector<PenKind> kinds;
    for (const auto& r : log->pens()) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, c.kinds) << c.what;
    EXPECT_EQ(fresh.stats().ignored, c.ignored) << c.what;
  }
}

TEST_F(InputRelayTest, HoverAndMoveOutOfContactCarryNoPressure) {
  tick();
  // Only the down keeps its pressure, 999. The last hover arrives during contact, so it makes two
  // records at time 4, an up and a hover, both with pressure 0; that is why four samples give five
  // records.
  send(pen({{1, 3, 5, 5, 777}, {2, 1, 6, 6, 888}, {3, 2, 6, 6, 999}, {4, 1, 6, 6, 555}}));
  const auto pens = log->pens();
  ASSERT_EQ(pens.size(), 5u);
  EXPECT_EQ(pens[0], pen_record(PenKind::hover, 1, -995, 205, 0));
  EXPECT_EQ(pens[1], pen_record(PenKind::hover, 2, -994, 206, 0));
  EXPECT_EQ(pens[2], pen_record(PenKind::down, 3, -994, 206, 999));
  EXPECT_EQ(pens[3], pen_record(PenKind::up, 4, -994, 206, 0));
  EXPECT_EQ(pens[4], pen_record(PenKind::hover, 4, -994, 206, 0));
}

// ---- rate limit -------------------------------------------------------------------------------

TEST_F(InputRelayTest, TheTwoHundredAndFirstMessageAtOnceIsLimitedButItsLiftsPass) {
  tick();
  send(touch({{0, {{1, 1, 10, 10}}}}));
  // With the down before it this makes 200 messages at one instant, which uses up the whole burst
  // without limiting one.
  for (int i = 1; i < 200; ++i) send(touch({{static_cast<std::uint64_t>(i), {{1, 2, 10, 10}}}}));
  EXPECT_EQ(relay.stats().rate_limited, 0u);
  // The message over the limit is not dropped whole: the lift of finger 1 passes, while the new
  // finger 2 is left out. Losing the lift would leave finger 1 down.
  send(touch({{200, {{1, 3, 10, 10}, {2, 1, 50, 50}}}}));
  EXPECT_EQ(relay.stats().rate_limited, 1u);
  EXPECT_EQ(log->touches().back(), (TouchCall{200, {contact(0, -990, 210, S::up, true)}}));
  EXPECT_EQ(relay.contacts_in_flight(), 0u);

  // A limited pen message keeps only its ups and leaves.
  send(pen({{201, 2, 1, 1}, {202, 5, 1, 1}}));
  EXPECT_EQ(relay.stats().rate_limited, 2u);
  // The leave gets past the limit, but no pen is present, so it produces no record.
  EXPECT_THAT(log->pens(), IsEmpty());

  // Tokens come back at 1000 a second.
  now += 5ms;
  // Five milliseconds bring back five tokens, so the sixth message is the third one limited.
  for (int i = 0; i < 6; ++i) send(touch({{300, {{9, 2, 1, 1}}}}));
  EXPECT_EQ(relay.stats().rate_limited, 3u);
  // Limited messages are counted as well: 200 + 1 + 6 touch messages. The pen message is not among
  // them.
  EXPECT_EQ(relay.stats().touch_messages, 207u);
}

TEST_F(InputRelayTest, TheBucketHoldsNoMoreThanTheBurst) {
  tick();
  // Ten seconds at 1000 a second would give 10,000 tokens, but the bucket stays at 200, so the
  // last of 201 messages is limited.
  now += 10s;
  for (int i = 0; i < 201; ++i) send(touch({{1, {{1, 2, 1, 1}}}}));
  EXPECT_EQ(relay.stats().rate_limited, 1u);
}

// ---- input mode -------------------------------------------------------------------------------

TEST_F(InputRelayTest, SwitchingOffLiftsEverythingThenDestroysTheDevicesAndOnMakesNewOnes) {
  tick();
  send(touch({{10, {{1, 1, 10, 10}, {2, 1, 20, 20}}}}));
  send(pen({{11, 2, 30, 30, 500, 10, 20, 30, 1}}));
  // Leaves only the calls made by the switch in the log, so their order can be checked as a whole.
  log->calls.clear();
  mode->set(InputMode::off);
  // Setting the mode does nothing by itself; the relay acts on it at the next tick.
  tick(50ms);
  // The relay makes the pen's up from its last state: time, place, tilt, rotation and barrel
  // button stay, and only the pressure goes to 0. The leave that follows is the same record with
  // another kind. The touch cancel carries time 0 instead.
  PenRecord up = with(pen_record(PenKind::up, 11, -970, 230), 10, 20, 30, true);
  PenRecord leave = up;
  leave.kind = PenKind::leave;
  EXPECT_THAT(
      log->calls,
      ElementsAre(Call{TouchCall{0, {contact(0, -990, 210, S::cancel, true), contact(1, -980, 220, S::cancel)}}},
                  Call{up}, Call{leave}, Call{Destroyed{1}}));
  EXPECT_FALSE(relay.has_injector());
  EXPECT_EQ(relay.contacts_in_flight(), 0u);

  send(touch({{20, {{3, 1, 1, 1}}}}));
  // Input that arrives while off is counted here and is not kept for later.
  EXPECT_EQ(relay.ignored_while_off(), 1u);

  mode->set(InputMode::on);
  tick(50ms);
  EXPECT_EQ(log->made, 2);
  EXPECT_EQ(log->live, 1);
  // The client hears of each change once: on at the first tick, then off, then on.
  EXPECT_THAT(control.statuses(), ElementsAre(true, false, true));
  EXPECT_THAT(lines_starting("input: touch and pen input is"),
              ElementsAre("input: touch and pen input is on (input mode on)",
                          "input: touch and pen input is off (input mode off)",
                          "input: touch and pen input is on (input mode on)"));
}

TEST_F(InputRelayTest, InputOffFromTheStartIsReportedToTheDeviceButNotLogged) {
  mode->set(InputMode::off);
  tick();
  tick(1s);
  // The first status is sent even when it is off, and the second tick does not repeat it. The
  // factory is left alone meanwhile.
  EXPECT_THAT(control.statuses(), ElementsAre(false));
  EXPECT_THAT(lines_starting("input: touch and pen input is"), IsEmpty());
  EXPECT_EQ(factory_calls, 0);
  mode->set(InputMode::on);
  tick(50ms);
  EXPECT_THAT(control.statuses(), ElementsAre(false, true));
  EXPECT_THAT(lines_starting("input: touch and pen input is"),
              ElementsAre("input: touch and pen input is on (input mode on)"));
}

TEST_F(InputRelayTest, AFailedStatusSendIsAbsorbed) {
  // The failed send counts as done: the next tick does not send it again, and the injector is made
  // all the same.
  control.fail_sends = true;
  tick();
  tick(50ms);
  EXPECT_THAT(control.statuses(), ElementsAre(true));  // sent once, not repeated
  EXPECT_TRUE(relay.has_injector());
}

TEST_F(InputRelayTest, TheLogModeWritesEachFrameAndRecord) {
  mode->set(InputMode::log);
  tick();
  // In log mode the relay writes lines itself and never asks the factory for devices.
  EXPECT_EQ(factory_calls, 0);
  // Under PLAIN, (100, 100) becomes (-900, 300) and (200, 300) becomes (-800, 500). The second
  // finger was sent without a size, and its line shows none.
  send(touch({{10, {{1, 1, 100, 100, 3000}}}, {20, {{1, 2, 100, 100}, {2, 1, 200, 300}}}}));
  send(pen({{5, 2, 100, 100, 100, -4550, 9000, 35999, 7}, {6, 3, 100, 100, 100, 0, 0, 0, 0}}));
  EXPECT_THAT(
      lines_starting("input: touch t="),
      ElementsAre("input: touch t=10 us, 1 contact: #0 down (-900, 300) size 3000 primary",
                  "input: touch t=20 us, 2 contacts: #0 move (-900, 300) size 3000 primary; #1 down (-800, 500)"));
  EXPECT_THAT(lines_starting("input: pen "),
              ElementsAre("input: pen down (-900, 300) t=5 us, pressure 100, tilt (-4550, 9000), rotation 35999, "
                          "buttons barrel+eraser+inverted",
                          "input: pen move (-900, 300) t=6 us, pressure 100, tilt (0, 0), rotation 0, buttons none"));

  // Leaving the log mode lifts through the log injector, then makes the device injector.
  lines.clear();
  mode->set(InputMode::on);
  tick(50ms);
  EXPECT_THAT(
      lines_starting("input: touch t="),
      ElementsAre("input: touch t=0 us, 2 contacts: #0 cancel (-900, 300) size 3000 primary; #1 cancel (-800, 500)"));
  // The lines were cleared before the switch, so these two are the pen's up and leave.
  EXPECT_EQ(lines_starting("input: pen ").size(), 2u);
  EXPECT_EQ(log->made, 1);
  EXPECT_THAT(control.statuses(), ElementsAre(true));  // available all along
}

// ---- injector creation and failures -----------------------------------------------------------

TEST_F(InputRelayTest, ACreationFailureIsLoggedOncePerTextAndRetriedAfterFiveSeconds) {
  factory_failure = "cannot create the synthetic touch device: Access is denied. (0x80070005)";
  // The failed creation is reported to the client as input off, and events sent now count as
  // ignored while off.
  tick();
  EXPECT_THAT(control.statuses(), ElementsAre(false));
  send(touch({{1, {{1, 1, 1, 1}}}}));
  send(pen({{1, 1, 1, 1}}));
  EXPECT_EQ(relay.ignored_while_off(), 2u);
  tick(1s);
  // The clock is now 4.9 s past the failure, just short of the retry, so the factory has still
  // been called once.
  tick(3900ms);
  EXPECT_EQ(factory_calls, 1);
  tick(100ms);  // five seconds after the failure
  EXPECT_EQ(factory_calls, 2);
  // The retry just made failed with the old text and wrote no second line. The new text gets its
  // own line at the retry five seconds later.
  factory_failure = "cannot create the synthetic pen device: The parameter is incorrect. (0x80070057)";
  tick(5s);
  EXPECT_THAT(lines_starting("input: cannot"),
              ElementsAre("input: cannot inject touch and pen input: cannot create the synthetic touch device: Access "
                          "is denied. (0x80070005)",
                          "input: cannot inject touch and pen input: cannot create the synthetic pen device: The "
                          "parameter is incorrect. (0x80070057)"));
  EXPECT_THAT(lines_starting("input: touch and pen input is"), IsEmpty());
  const InputReport report = relay.finish();
  // The report holds the latest failure, not the first.
  EXPECT_EQ(report.injector_error, factory_failure);
  EXPECT_EQ(report.ignored_while_off, 2u);
}

TEST_F(InputRelayTest, ASuccessAfterFailuresForgetsTheFailure) {
  factory_failure = "no devices";
  tick();
  factory_failure.reset();
  // Five seconds is the retry delay; a shorter step would not call the factory again.
  tick(5s);
  EXPECT_TRUE(relay.has_injector());
  EXPECT_THAT(control.statuses(), ElementsAre(false, true));
  // The earlier failure does not reach the report once a later creation has worked.
  EXPECT_EQ(relay.finish().injector_error, std::nullopt);
}

TEST_F(InputRelayTest, ARefusedLiftRecreatesTheDevices) {
  tick();
  send(touch({{1, {{1, 1, 10, 10}}}}));
  // Only touch calls that contain an up are refused, so the down already sent was accepted and the
  // finger is in the table when its lift fails.
  log->fail = [](const Call& c) -> std::optional<std::string> {
    const auto* t = std::get_if<TouchCall>(&c);
    if (t && std::any_of(t->contacts.begin(), t->contacts.end(),
                         [](const ContactRecord& r) { return r.state() == S::up; })) {
      return "touch injection failed: The parameter is incorrect. (0x80070057)";
    }
    return std::nullopt;
  };
  send(touch({{2, {{1, 3, 10, 10}}}}));
  // A refused lift may leave the finger down on the platform, so the devices are destroyed at once
  // and the contact is forgotten.
  EXPECT_EQ(log->live, 0);
  EXPECT_EQ(relay.contacts_in_flight(), 0u);
  EXPECT_THAT(lines_starting("input: the platform"),
              ElementsAre("input: the platform refused a lift; recreating its input devices"));
  // The new devices come at the next tick, without the five-second delay that follows a failed
  // creation. The client gets no status for the short gap.
  tick(50ms);
  EXPECT_EQ(log->made, 2);
  EXPECT_THAT(control.statuses(), ElementsAre(true));

  const InputReport report = relay.finish();
  // The refused lift is counted once, and its text is kept for the report and for the summary line
  // that finish() writes.
  EXPECT_EQ(report.stats.sink_errors, 1u);
  EXPECT_EQ(report.stats.first_sink_error, "touch injection failed: The parameter is incorrect. (0x80070057)");
  EXPECT_THAT(lines_starting("input: 1 input"),
              ElementsAre("input: 1 input calls failed, the first: touch injection failed: The parameter is incorrect. "
                          "(0x80070057)"));
}

TEST_F(InputRelayTest, AFailedMoveKeepsTheDevicesAndDropsTheRestOfTheMessage) {
  tick();
  send(touch({{1, {{1, 1, 10, 10}}}}));
  log->fail = [](const Call&) -> std::optional<std::string> { return "touch injection failed: busy"; };
  // The first sample fails and the second is not tried, so there is one error and not two.
  send(touch({{2, {{1, 2, 20, 20}}}, {3, {{1, 2, 30, 30}}}}));
  EXPECT_EQ(relay.stats().sink_errors, 1u);  // the second sample was dropped
  EXPECT_EQ(log->live, 1);
  log->fail = nullptr;
  // The failed move to (20, 20) did not change the table. The lift at (10, 10) is therefore where
  // the contact last was, and it gives a plain up with no move before it.
  send(touch({{4, {{1, 3, 10, 10}}}}));  // the table still holds the contact where it last went
  EXPECT_EQ(log->touches().back(), (TouchCall{4, {contact(0, -990, 210, S::up, true)}}));
}

TEST_F(InputRelayTest, ARefusedPenLeaveRecreatesTheDevices) {
  tick();
  send(pen({{1, 1, 10, 10}}));
  // The hover has already been accepted; only the leave is refused. For the pen a leave counts as
  // a lift, so its refusal also costs the devices.
  log->fail = [](const Call& c) -> std::optional<std::string> {
    const auto* p = std::get_if<PenRecord>(&c);
    if (p && p->kind == PenKind::leave) return "pen injection failed: gone";
    return std::nullopt;
  };
  send(pen({{2, 5, 10, 10}}));
  EXPECT_EQ(log->live, 0);
  // The pen is forgotten even though the platform refused its leave, so the next devices start
  // without it.
  EXPECT_EQ(relay.last_pen(), std::nullopt);
  EXPECT_EQ(relay.stats().pen_samples_applied, 2u);
}

// ---- the streamed monitor ---------------------------------------------------------------------

TEST_F(InputRelayTest, TheLocatorIsAskedAtMostEveryQuarterSecond) {
  tick();
  // At 100 ms the last answer is still used. The next tick brings the total to 250 ms, and the
  // locator is asked again.
  tick(100ms);
  EXPECT_EQ(located, 1);
  tick(150ms);
  EXPECT_EQ(located, 2);
}

TEST_F(InputRelayTest, AMovedMonitorLiftsEveryFingerAndWritesOneLine) {
  tick();
  send(touch({{1, {{1, 1, 10, 10}, {2, 1, 20, 20}}}}));
  log->calls.clear();
  // The locator is asked again here but gives the same rectangle, so the finger positions stay
  // valid and nothing is lifted.
  tick(250ms);  // unchanged
  EXPECT_THAT(log->calls, IsEmpty());
  monitor = MonitorRect{1920, 0, 1920, 1080};
  tick(250ms);
  // The cancels use the positions under the old rectangle, where the fingers were last injected.
  EXPECT_THAT(log->touches(),
              ElementsAre(TouchCall{0, {contact(0, -990, 210, S::cancel, true), contact(1, -980, 220, S::cancel)}}));
  tick(250ms);
  EXPECT_THAT(lines_starting("input: the stream maps"),
              ElementsAre("input: the stream maps to the desktop rectangle at (-1000, 200), 65535x65535 pixels",
                          "input: the stream maps to the desktop rectangle at (1920, 0), 1920x1080 pixels"));
  // The same id is sent again with a down. It was cancelled at the move, so it starts as a new
  // contact, mapped to the corner of the new rectangle.
  send(touch({{2, {{1, 1, 0, 0}}}}));
  EXPECT_EQ(log->touches().back(), (TouchCall{2, {contact(0, 1920, 0, S::down, true)}}));
}

TEST_F(InputRelayTest, AGoneMonitorDropsInputUntilItComesBack) {
  tick();
  send(pen({{1, 2, 10, 10}}));
  monitor.reset();
  tick(250ms);
  EXPECT_EQ(relay.mapping(), std::nullopt);
  // The pen was in contact, so losing the monitor has to end the contact before the pen can leave.
  EXPECT_EQ(log->pens().size(), 3u);  // down, then up and leave at the loss
  EXPECT_THAT(lines_starting("input: the streamed monitor"),
              ElementsAre("input: the streamed monitor is gone; input is dropped"));
  send(touch({{2, {{1, 1, 1, 1}}}}));
  send(pen({{3, 1, 1, 1}}));
  // The devices still exist, so this input counts as without a target and not as ignored while
  // off.
  EXPECT_EQ(relay.stats().without_target, 2u);
  EXPECT_EQ(log->touches().size(), 0u);
  tick(250ms);
  EXPECT_EQ(lines_starting("input: the streamed monitor").size(), 1u);  // said once
  // A returning monitor is found at the next tick that asks the locator, and input works again
  // without new devices being asked for here.
  monitor = PLAIN;
  tick(250ms);
  send(touch({{4, {{1, 1, 1, 1}}}}));
  EXPECT_EQ(log->touches().size(), 1u);
}

TEST_F(InputRelayTest, NoMonitorAtTheStartWritesNothing) {
  monitor.reset();
  tick();
  // The prefix covers both the mapping line and the line about a gone monitor, since a monitor
  // that was never there cannot be lost.
  EXPECT_THAT(lines_starting("input: the stream"), IsEmpty());
  send(touch({{1, {{1, 1, 1, 1}}}}));
  EXPECT_EQ(relay.stats().without_target, 1u);
}

// ---- capabilities, report and other messages --------------------------------------------------

TEST_F(InputRelayTest, TheClientsCapabilitiesAreDescribed) {
  struct Case {
    std::uint8_t contacts;
    std::uint8_t pen;
    std::uint16_t levels;
    const char* text;
  };
  // Pen bit 1 alone gives a plain pen and bit 2 adds pressure. The number of levels is written
  // only when it is not zero, as with 4096. One contact is written in the singular, and zero as no
  // touch screen.
  const Case cases[] = {
      {0, 0, 0, "no touch screen, no pen"},
      {1, 1, 0, "1 touch contact, a pen"},
      {5, 3, 0, "5 touch contacts, a pen with pressure"},
      {10, 0x7f, 4096,
       "10 touch contacts, a pen with pressure (4096 levels), tilt, hover, eraser, barrel button, rotation"},
      {2, 0x1 | 0x4 | 0x20, 0, "2 touch contacts, a pen with tilt, barrel button"},
  };
  for (const auto& c : cases) {
    lines.clear();
    // No tick has run here: capabilities are taken without an injector or a monitor.
    EXPECT_TRUE(send(decoded(caps_bytes(c.contacts, c.pen, c.levels))));
    EXPECT_THAT(lines, ElementsAre(std::string("input: the client reports ") + c.text));
  }
  // A later report replaces the earlier one, so this index has to name the last row.
  EXPECT_EQ(relay.finish().client_capabilities, cases[4].text);
}

TEST_F(InputRelayTest, OtherMessagesAreLeftToTheCaller) {
  tick();
  EXPECT_FALSE(send(protocol::Goodbye{}));
  EXPECT_FALSE(send(protocol::OrientationReport{}));
  EXPECT_FALSE(send(protocol::InputStatus{true}));
  // Messages left to the caller do not touch the counters.
  EXPECT_EQ(relay.stats(), InputStats{});
}

TEST_F(InputRelayTest, FinishLiftsEverythingAndReportsInOrder) {
  tick();
  send(touch({{1, {{1, 1, 1, 1}}}}));
  send(decoded(caps_bytes(10, 0, 0)));
  // No tick follows, so the devices made in the on mode are still there and receive the final
  // cancel, while the report already shows log.
  mode->set(InputMode::log);  // the report shows the mode at the end
  const InputReport report = relay.finish();
  EXPECT_EQ(log->touches().back(), (TouchCall{0, {contact(0, -999, 201, S::cancel, true)}}));
  EXPECT_EQ(log->live, 0);
  // Two frames were applied: the down and the cancel that finish() sends. Missing errors are
  // written as null, not as empty text.
  EXPECT_EQ(input_report_json(report),
            R"({"mode":"log","client_capabilities":"10 touch contacts, no pen","injector_error":null,)"
            R"("ignored_while_off":0,"stats":{"touch_messages":1,"pen_messages":0,"touch_frames_applied":2,)"
            R"("pen_samples_applied":0,"rate_limited":0,"ignored":0,"without_target":0,"sink_errors":0,)"
            R"("first_sink_error":null}})");
}

TEST(InputReportJson, TextsAreEscaped) {
  InputReport report;
  report.injector_error = "a \"quoted\"\\path\n\x01";
  EXPECT_THAT(input_report_json(report), testing::HasSubstr(R"("injector_error":"a \"quoted\"\\path\n\u0001")"));
}

// ---- bad input --------------------------------------------------------------------------------

TEST(InputRelayBadInput, TheDecoderRefusesWhatTheRelayCouldNotTrust) {
  struct Case {
    const char* what;
    base::Bytes bytes;
  };
  base::Bytes trailing = touch_bytes({{1, {{1, 1, 0, 0}}}});
  // The frame before this byte is complete, so the decoder has to check that nothing is left over.
  trailing.push_back(0);
  base::Bytes short_frame = touch_bytes({{1, {{1, 1, 0, 0}}}, {2, {{1, 2, 0, 0}}}});
  short_frame.resize(short_frame.size() - 10);
  // One more than the ten contacts that the relay tests send in a sample.
  std::vector<WireContact> eleven;
  for (std::uint8_t id = 0; id < 11; ++id) eleven.push_back({id, 1, 0, 0});
  // The limits are tried one step outside: tilt 9001 and rotation 36000 against the 9000 and 35999
  // that the log mode test sends, and touch phases 0 and 5 around the valid 1 to 4. Button value 2
  // fails because an eraser must also be inverted, as in 6 or 7.
  const Case cases[] = {
      {"the same id twice in a sample", touch_bytes({{1, {{3, 1, 0, 0}, {3, 2, 5, 5}}}})},
      {"touch phase 0", touch_bytes({{1, {{3, 0, 0, 0}}}})},
      {"touch phase 5", touch_bytes({{1, {{3, 5, 0, 0}}}})},
      {"eleven contacts in a sample", touch_bytes({{1, eleven}})},
      {"no contacts", touch_bytes({{1, {}}})},
      {"no samples", touch_bytes({})},
      {"times going back", touch_bytes({{10, {{1, 1, 0, 0}}}, {9, {{1, 2, 0, 0}}}})},
      {"a byte after the frame", trailing},
      {"a frame cut short", short_frame},
      {"pen phase 6", pen_bytes({{1, 6}})},
      {"pen tilt 9001", pen_bytes({{1, 1, 0, 0, 0, 9001}})},
      {"pen rotation 36000", pen_bytes({{1, 1, 0, 0, 0, 0, 0, 36000}})},
      {"eraser without inverted", pen_bytes({{1, 1, 0, 0, 0, 0, 0, 0, 2}})},
      {"pen buttons 8", pen_bytes({{1, 1, 0, 0, 0, 0, 0, 0, 8}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(protocol::decode_message(c.bytes).has_value()) << c.what;
}

TEST_F(InputRelayTest, FramesBuiltWithoutTheDecoderDoNotUpsetTheTable) {
  tick();
  // Thirty-three samples, one id twice in a sample and an empty sample, as no decoder would pass.
  protocol::TouchFrame frame;
  // This frame skips the decoder, so the relay has to keep its table right by itself. Each sample
  // puts finger 1 down at the far corner and lifts it at zero, all under one id.
  for (std::uint64_t t = 0; t < 33; ++t) {
    protocol::TouchSample s{
        t, {{1, protocol::TouchPhase::down, 65535, 65535, 65535}, {1, protocol::TouchPhase::up, 0, 0, 0}}};
    frame.samples.push_back(s);
  }
  // A sample without contacts must not lead to a frame without contacts, which the size check
  // below would catch.
  frame.samples.push_back({});
  send(frame);
  for (const auto& call : log->touches()) {
    EXPECT_EQ(call.contacts.size(), 1u);
    // The last column under PLAIN is 65534 - 1000 = 64534, so even a wire value of 65535 stays on
    // the monitor.
    EXPECT_LE(call.contacts[0].x, 64534);
  }
  // Each down was matched by the up in its own sample, so nothing is left in the table.
  EXPECT_EQ(relay.contacts_in_flight(), 0u);
}

}  // namespace
}  // namespace lumaro::host_core
