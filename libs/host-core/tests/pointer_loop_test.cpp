/*
 * Runs the pointer loop on a fake clock, so that instants and counts come out the same on each
 * run. A source hands over samples and moves the clock by sleeping on it; the loop turns the
 * samples into shape messages and position datagrams, and a recorder behind both senders keeps
 * these in one list. The tests then compare that list and the returned report with numbers worked
 * out by hand. Source, recorder and stop test hold references to the same clock, so it has to be
 * built before them and outlive them. The last test swaps the script for the real test pointer and
 * also passes each position through the datagram codec.
 */
#include "lumaro/host_core/pointer_loop.h"

#include <chrono>
#include <deque>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/host_core/test_pointer.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/test_support/fake_clock.h"

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using protocol::PointerShapeChunk;
using test_support::FakeClock;

constexpr PictureSize FULL_HD{1920, 1080};
const Instant T0{};

// Gives scripted samples at their instants, sleeping on the fake clock like a real source.
class ScriptedSource final : public PointerSource {
 public:
  struct Entry {
    Instant at;
    PointerSample sample;
  };

  ScriptedSource(FakeClock& clock, std::vector<Entry> script) : clock_(clock), script_(script.begin(), script.end()) {}

  PictureSize size() const override { return FULL_HD; }
  // Waits for the front entry or for the timeout, whichever comes first. An entry due exactly at
  // the deadline is still given: called at 4 ms with 20 ms to wait, it returns an entry for 24 ms,
  // while one for 25 ms gives nullopt and leaves the clock at 24 ms.
  std::optional<PointerSample> next_sample(Duration timeout) override {
    ++calls;
    EXPECT_EQ(timeout, 20ms);
    const Instant give_up = clock_.now() + timeout;
    if (script_.empty() || script_.front().at > give_up) {
      // Sleeping through the whole wait is what moves time on once the script is empty. Without it
      // a stop test that reads this clock would never come true and the loop would not end.
      clock_.sleep_until(give_up);
      return std::nullopt;
    }
    clock_.sleep_until(script_.front().at);
    // The sample has to be moved out before pop_front destroys the entry that holds it.
    PointerSample s = std::move(script_.front().sample);
    script_.pop_front();
    return s;
  }

  int calls = 0;

 private:
  FakeClock& clock_;
  // Only the front entry is looked at, so the script must be given in order of time.
  std::deque<Entry> script_;
};

// Everything the loop sent, in order, with the instant it was sent at.
struct Recorder {
  // Messages and datagrams share one list because their order relative to each other is under
  // test; two lists would lose it.
  struct Sent {
    std::variant<PointerShapeChunk, PointerPosition> what;
    Instant at;
  };

  explicit Recorder(FakeClock& clock) : clock(clock) {}

  // The returned sender keeps a pointer to this recorder, so the recorder must outlive it. It
  // records first and then answers `ok`, so a send that reports failure still appears in `sent`.
  PointerMessageSender messages(bool ok = true) {
    return [this, ok](const PointerShapeChunk& m) {
      sent.push_back({m, clock.now()});
      return ok;
    };
  }
  PointerDatagramSender datagrams(bool ok = true) {
    return [this, ok](const PointerPosition& p) {
      sent.push_back({p, clock.now()});
      return ok;
    };
  }
  std::vector<PointerPosition> positions() const {
    std::vector<PointerPosition> out;
    for (const auto& s : sent) {
      if (const auto* p = std::get_if<PointerPosition>(&s.what)) out.push_back(*p);
    }
    return out;
  }

  FakeClock& clock;
  std::vector<Sent> sent;
};

// Every byte is 200, so two squares with the same side are equal by value although they are
// separate objects.
SharedPointerShape square(std::uint32_t side) {
  PointerShape s;
  s.width = side;
  s.height = side;
  s.pixels.assign(std::size_t{side} * side * 4, 200);
  return std::make_shared<const PointerShape>(std::move(s));
}

PointerSample at(std::int32_t x, std::int32_t y, SharedPointerShape shape, std::uint64_t time_us = 0) {
  return {time_us, x, y, std::move(shape), true};
}

// The clock is captured by reference, to be read afresh at each call, and the end by value.
// Reaching the end exactly already counts as a stop.
PointerStopTest until(FakeClock& clock, Instant end) {
  return [&clock, end] { return clock.now() >= end; };
}

TEST(PointerLoop, AsksTheStopTestBeforeEveryPass) {
  FakeClock clock(T0);
  // A sample is due at once, so a loop that read the source before asking the stop test would show
  // a call and a sent shape.
  ScriptedSource source(clock, {{T0, at(1, 1, square(4))}});
  Recorder recorder(clock);
  const PointerReport report =
      run_pointer_loop(source, PointerTracker(FULL_HD), [] { return true; }, recorder.messages(),
                       recorder.datagrams(), clock);
  EXPECT_EQ(source.calls, 0);
  EXPECT_TRUE(recorder.sent.empty());
  EXPECT_EQ(report, PointerReport{});
  EXPECT_TRUE(report.on_device);
}

TEST(PointerLoop, ShapeMessagesGoBeforeTheirDatagram) {
  FakeClock clock(T0);
  // The sides differ, so the second sample brings a new shape and needs its own message. After it
  // the source waits until 24 ms, past the 10 ms end and far too early for a repeat.
  ScriptedSource source(clock, {{T0, at(1, 1, square(64))}, {T0 + 4ms, at(2, 1, square(16))}});
  Recorder recorder(clock);
  const PointerReport report = run_pointer_loop(source, PointerTracker(FULL_HD), until(clock, T0 + 10ms),
                                                recorder.messages(), recorder.datagrams(), clock);
  // 64 x 64: five chunks; then its datagram; 16 x 16: one chunk; then its datagram.
  ASSERT_EQ(recorder.sent.size(), 8u);
  std::vector<std::uint16_t> ids;
  for (std::size_t i = 0; i < recorder.sent.size(); ++i) {
    const bool datagram = i == 5 || i == 7;
    ASSERT_EQ(std::holds_alternative<PointerPosition>(recorder.sent[i].what), datagram) << i;
    ids.push_back(datagram ? std::get<PointerPosition>(recorder.sent[i].what).shape_id
                           : std::get<PointerShapeChunk>(recorder.sent[i].what).shape_id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0, 0, 0, 0, 0, 0, 1, 1}));
  // 64 * 64 * 4 is 16384 bytes; four full chunks of 4032 bytes take 16128 and leave 256 for the
  // fifth.
  EXPECT_EQ(std::get<PointerShapeChunk>(recorder.sent[4].what).data.size(), 256u);
  EXPECT_EQ(report.shapes_sent, 2u);
  EXPECT_EQ(report.shape_messages, 6u);
  EXPECT_EQ(report.positions_sent, 2u);
  EXPECT_EQ(report.samples, 2u);
}

TEST(PointerLoop, AStillPointerIsRepeatedEvery250ms) {
  FakeClock clock(T0);
  // The second sample differs only in its time and in holding a new but equal shape object, and
  // neither calls for a datagram. From 5 ms on the waits end at 25, 45 ms and so on, so the first
  // end at or past 250 ms is 265; the next repeats follow at 525 and 785 ms.
  ScriptedSource source(clock, {{T0, at(100, 100, square(4), 42)}, {T0 + 5ms, at(100, 100, square(4), 47)}});
  Recorder recorder(clock);
  const PointerReport report = run_pointer_loop(source, PointerTracker(FULL_HD), until(clock, T0 + 1s),
                                                recorder.messages(), recorder.datagrams(), clock);
  const auto positions = recorder.positions();
  ASSERT_EQ(positions.size(), 4u);  // the change at 0, repeats near 250, 500 and 750 ms
  Instant previous = T0;
  std::uint32_t sequence = 0;
  for (const auto& s : recorder.sent) {
    const auto* p = std::get_if<PointerPosition>(&s.what);
    if (!p) continue;
    EXPECT_EQ(p->sequence, sequence++);
    EXPECT_EQ(p->time_us, 42u);  // the first sample's time; the equal second one changed nothing
    EXPECT_EQ(p->x, positions[0].x);
    if (p->sequence > 0) {
      EXPECT_GE(s.at - previous, 250ms);
      // A due repeat can go out only after next_sample has returned, so it may be late by up to
      // one timeout, but not by a whole one.
      EXPECT_LT(s.at - previous, 250ms + POINTER_SAMPLE_TIMEOUT);
    }
    previous = s.at;
  }
  EXPECT_EQ(report.positions_sent, 4u);
  EXPECT_EQ(report.repeats, 3u);
  EXPECT_EQ(report.samples, 2u);
}

TEST(PointerLoop, FailedSendsAreCountedAndTheLoopGoesOn) {
  FakeClock clock(T0);
  ScriptedSource source(clock, {{T0, at(100, 100, square(64))}});
  Recorder recorder(clock);
  int chunk = 0;
  const PointerMessageSender record_chunk = recorder.messages();
  // Records each chunk before failing the second one, so the list shows that the three chunks
  // after the failure were still tried.
  const PointerMessageSender second_fails = [&](const PointerShapeChunk& m) {
    record_chunk(m);
    return ++chunk != 2;
  };
  const PointerReport report = run_pointer_loop(source, PointerTracker(FULL_HD), until(clock, T0 + 300ms),
                                                second_fails, recorder.datagrams(false), clock);
  // All five chunks were tried, then the datagram, then one repeat, both failing.
  ASSERT_EQ(recorder.sent.size(), 7u);
  EXPECT_EQ(std::get<PointerShapeChunk>(recorder.sent[4].what).offset, 4u * 4032u);
  // The repeat has number 1, so the failed datagram before it used up number 0.
  EXPECT_EQ(std::get<PointerPosition>(recorder.sent[6].what).sequence, 1u);
  // One failed chunk and two failed datagrams. The failures do not lower positions_sent below,
  // which counts both datagrams as tried.
  EXPECT_EQ(report.send_errors, 3u);
  EXPECT_EQ(report.repeats, 1u);
  EXPECT_EQ(report.positions_sent, 2u);
}

// The test pointer's media-clock position as the device receives it.
PointerPosition expected_position(std::uint64_t t_us) {
  // Works out the scaled position apart from the tracker, so the two can be compared. Off the
  // picture, visibility and coordinates keep their defaults; the caller fills in the sequence
  // number.
  const PicturePoint p = test_pointer_position(t_us, FULL_HD.width, FULL_HD.height);
  PointerPosition want;
  want.time_us = t_us;
  if (p.x >= 0 && p.x < 1920 && p.y >= 0 && p.y < 1080) {
    want.visible = true;
    // Adding the divisor less one makes the division round up: 1284 * 65535 / 1920 is about
    // 43826.5 and gives 43827.
    want.x = static_cast<std::uint16_t>((std::uint64_t(p.x) * 65535 + 1919) / 1920);
    want.y = static_cast<std::uint16_t>((std::uint64_t(p.y) * 65535 + 1079) / 1080);
  }
  return want;
}

TEST(PointerLoop, TestPointerEndToEnd) {
  FakeClock clock(T0);
  TestPointer pointer(FULL_HD.width, FULL_HD.height, T0, clock);
  Recorder recorder(clock);
  // The run goes 100 ms past the 4 s cycle, so that it also sees the pointer come back.
  const PointerReport report = run_pointer_loop(pointer, PointerTracker(pointer.size()), until(clock, T0 + 4100ms),
                                                recorder.messages(), recorder.datagrams(), clock);

  // The arrow (24 x 38 at 1080 rows: 3648 bytes) comes first, in one chunk, and never again.
  ASSERT_GE(recorder.sent.size(), 2u);
  const auto* chunk = std::get_if<PointerShapeChunk>(&recorder.sent[0].what);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->shape_id, 0);
  EXPECT_EQ(chunk->width, 24);
  EXPECT_EQ(chunk->height, 38);
  EXPECT_EQ(chunk->hot_x, 0);
  EXPECT_EQ(chunk->desktop_width, 1920);
  EXPECT_EQ(chunk->desktop_height, 1080);
  EXPECT_EQ(chunk->offset, 0u);
  EXPECT_EQ(chunk->data, pointer.shape()->pixels);
  base::Bytes wire;
  EXPECT_TRUE(protocol::encode_message(*chunk, wire).has_value());

  // Then positions only, numbered without gaps, each where the test pointer was at its time.
  const auto positions = recorder.positions();
  // Everything after the first entry is a position, which rules out a second shape message.
  ASSERT_EQ(positions.size(), recorder.sent.size() - 1);
  std::size_t hidden = 0;
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const PointerPosition& p = positions[i];
    ASSERT_EQ(p.sequence, i);
    PointerPosition want = expected_position(p.time_us);
    want.sequence = p.sequence;
    EXPECT_EQ(p, want) << "at " << p.time_us << " us";
    if (!p.visible) ++hidden;
    // A repeat carries the time of the sample it came from, so two neighbours with equal times
    // mean a repeat.
    if (i > 0 && p.time_us == positions[i - 1].time_us) ++repeats;
    ASSERT_TRUE(protocol::encode_datagram(pointer_update(p), wire).has_value());
    const auto back = protocol::decode_datagram(wire);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<protocol::PointerUpdate>(*back), pointer_update(p));
  }
  EXPECT_EQ(positions.front().time_us, 0u);
  EXPECT_EQ(positions.front().x, 43827);  // (1284, 540)
  EXPECT_EQ(positions.front().y, 32768);

  // The last 0.4 s of the cycle the pointer is off the picture: one hidden datagram at 3.6 s and
  // one repeat 250 ms later; at 4.0 s it comes back at the start of the circle.
  EXPECT_EQ(hidden, 2u);
  EXPECT_EQ(repeats, 1u);
  std::size_t first_hidden = 0;
  while (positions[first_hidden].visible) ++first_hidden;
  EXPECT_EQ(positions[first_hidden].time_us, 3600000u);
  EXPECT_EQ(positions[first_hidden + 1].time_us, 3600000u);
  EXPECT_EQ(positions[first_hidden + 2].time_us, 4000000u);
  EXPECT_EQ(positions[first_hidden + 2].x, 43827);

  EXPECT_EQ(report.shapes_sent, 1u);
  EXPECT_EQ(report.shape_messages, 1u);
  EXPECT_EQ(report.shapes_reused, 0u);
  EXPECT_EQ(report.positions_sent, positions.size());
  EXPECT_EQ(report.repeats, 1u);
  EXPECT_EQ(report.send_errors, 0u);
  // Both ends count: the pass begun at 4098 ms sleeps until 4100 ms and still delivers its sample,
  // as the stop test is asked only before the next pass.
  EXPECT_EQ(report.samples, 4100u / 2 + 1);  // a sample every 2 ms from 0 to 4.1 s
  EXPECT_TRUE(report.on_device);
}

}  // namespace
}  // namespace lumaro::host_core
