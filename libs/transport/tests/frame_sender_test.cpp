/*
 * Drives a FrameSender through its frame, feedback and pointer calls and checks the datagrams it
 * puts out together with its counters. The fixture builds a sender on a fresh FakeSink and a clock
 * that moves when a test advances it, so ages, resend spacing and budget refills come out exact to
 * the nanosecond. A typical test sends frames, empties the sink, hands the sender a nack and
 * compares what was resent with the report. Expected numbers build on 1154 payload bytes a
 * fragment and on the default configuration unless a test sets its own. The last test runs the
 * three call paths from separate threads.
 */
#include "lumaro/transport/frame_sender.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fake_datagram_sink.h"
#include "lumaro/test_support/fake_clock.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using protocol::Fragment;
using protocol::Nack;
using protocol::NackRange;
using protocol::NackRanges;
using protocol::Parity;
using test::FakeSink;
using test::frame_bytes;
using test_support::FakeClock;

constexpr std::uint32_t kEpoch = 0x0A0B0C0D;
// Payload of a full fragment, 1154 bytes. A frame of n * kFull bytes therefore has n full
// fragments and no short last one, which keeps the budget sums below simple.
constexpr std::size_t kFull = MAX_FRAGMENT_PAYLOAD;

// The datagrams one sender put out, decoded (the views point into `raw`).
struct Sent {
  std::vector<base::Bytes> raw;
  std::vector<Fragment> fragments;
  std::vector<Parity> parity;
  std::vector<protocol::MediaDatagram> all;

  // The bytes are moved into raw before anything is decoded and raw is not changed afterwards, so
  // the views stay valid as long as this object. A copy of a Sent would still have views into the
  // original's bytes.
  explicit Sent(std::vector<base::Bytes> bytes) : raw(std::move(bytes)) {
    for (const auto& d : raw) {
      all.push_back(test::decoded(d));
      // The typed lists keep the order of sending within their type; the order between fragments
      // and parity can be read from all.
      if (const auto* f = std::get_if<Fragment>(&all.back())) fragments.push_back(*f);
      if (const auto* p = std::get_if<Parity>(&all.back())) parity.push_back(*p);
    }
  }
  std::vector<std::uint16_t> indices() const {
    std::vector<std::uint16_t> out;
    for (const auto& f : fragments) out.push_back(f.fragment_index);
    return out;
  }
};

// A test may call make more than once. Each call replaces sink, so sent and sink-> refer to the
// newest sender, while stats and clock carry on across all senders of the test.
class FrameSenderTest : public ::testing::Test {
 protected:
  std::unique_ptr<FrameSender> make(SenderConfig config = {}) {
    sink = std::make_shared<FakeSink>();
    return std::make_unique<FrameSender>(sink, kEpoch, start, std::move(config), clock.now_fn());
  }

  std::expected<void, TransportError> send(FrameSender& s, std::size_t n, bool keyframe = false,
                                           std::uint64_t pts = 0, std::uint8_t seed = 1) {
    // The frame loop is taken to begin at start, the same instant the sender was given.
    // KeepsTheFrameLoopStatistics calls send_frame directly to use a different one.
    return s.send_frame(EncodedFrame{frame_bytes(n, seed), pts, keyframe}, start, stats);
  }

  static Nack nack(std::uint32_t frame, NackRanges ranges) { return Nack{kEpoch, frame, ranges}; }

  // Empties the sink as well, so a second call returns just what was sent since the first.
  Sent sent() { return Sent(sink->take_sent()); }

  FakeClock clock{std::chrono::hours(1)};
  // Must stay below clock: members are initialised in declaration order, and this one reads the
  // clock.
  Instant start = clock.now();
  std::shared_ptr<FakeSink> sink;
  SendStats stats;
};

TEST_F(FrameSenderTest, CutsFramesIntoFragmentsOf1154Bytes) {
  struct Case {
    std::size_t bytes;
    // The count is the size divided by 1154, rounded up: 40000 bytes give 34 full fragments (39236
    // bytes) and one of 764. The largest frame is exactly 4096 x 1154 = 4726784 bytes.
    std::size_t fragments;
  } cases[] = {{1, 1}, {kFull, 1}, {kFull + 1, 2}, {2 * kFull, 2}, {40000, 35}, {MAX_FRAME_BYTES, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto s = make();
    const base::Bytes frame = frame_bytes(c.bytes);
    ASSERT_TRUE(s->send_frame(EncodedFrame{frame, 77, true}, start, stats));
    const Sent out = sent();
    ASSERT_EQ(out.fragments.size(), c.fragments);
    // The default parity mode is adaptive, and without a receiver report it adds no parity to
    // these frames.
    EXPECT_TRUE(out.parity.empty());
    base::Bytes joined;
    for (std::size_t i = 0; i < out.fragments.size(); ++i) {
      const Fragment& f = out.fragments[i];
      EXPECT_EQ(f.epoch, kEpoch);
      EXPECT_EQ(f.frame_number, 0u);
      EXPECT_TRUE(f.keyframe);
      EXPECT_EQ(f.presentation_time_us, 77u);
      EXPECT_EQ(f.fragment_index, i);
      EXPECT_EQ(f.fragment_count, c.fragments);
      // Joining in arrival order is enough to rebuild the frame, since the index check above has
      // shown that fragments arrive in ascending order.
      joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_EQ(joined, frame);
    const SenderReport r = s->report(clock.now());
    EXPECT_EQ(r.frames, 1u);
    EXPECT_EQ(r.fragments, c.fragments);
    EXPECT_EQ(r.payload_bytes, c.bytes);
  }
}

TEST_F(FrameSenderTest, RefusesEmptyAndOversizedFramesWithoutNumberingThem) {
  auto s = make();
  for (std::size_t n : {std::size_t{0}, std::size_t{MAX_FRAME_BYTES + 1}}) {
    auto r = send(*s, n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::frame_too_large(n, MAX_FRAME_BYTES));
  }
  EXPECT_EQ(send(*s, 0).error().text(), "frame of 0 bytes cannot be sent (1..=4726784)");
  // The cast compares the counter part of the report alone; the report's other fields, such as the
  // rate, are not zero on a fresh sender.
  EXPECT_EQ(static_cast<const SenderCounters&>(s->report(clock.now())), SenderCounters{});
  EXPECT_EQ(s->history_size(), 0u);
  EXPECT_EQ(sink->sent_count(), 0u);
  // The frame loop's statistics saw them all.
  EXPECT_EQ(stats.frames_encoded, 3u);
  // The empty frames add 0 bytes, so the sum is the size of the single oversized one.
  EXPECT_EQ(stats.encoded_bytes, MAX_FRAME_BYTES + 1);

  ASSERT_TRUE(send(*s, 10));
  // The first accepted frame still gets number 0. A refused frame that used up a number would look
  // like a lost frame to the receiver.
  EXPECT_EQ(sent().fragments.at(0).frame_number, 0u);
}

TEST_F(FrameSenderTest, NumbersFramesFromZeroInEverySession) {
  for (int session = 0; session < 2; ++session) {
    // The second pass makes a new sender, whose numbering must not carry on from the first.
    auto s = make();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(*s, 100, i == 0));
    const Sent out = sent();
    ASSERT_EQ(out.fragments.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out.fragments[i].frame_number, i);
      EXPECT_EQ(out.fragments[i].keyframe, i == 0);
    }
  }
}

TEST_F(FrameSenderTest, ParityFollowsTheLastFragmentGroupByGroup) {
  SenderConfig config;
  config.parity = ParityMode::fixed(16);
  auto s = make(config);
  // 39 full fragments and one of 100 bytes make 40, so groups of 16 cover 16, 16 and the remaining
  // 8.
  const base::Bytes frame = frame_bytes(39 * kFull + 100);
  ASSERT_TRUE(s->send_frame(EncodedFrame{frame, 5, false}, start, stats));
  const Sent out = sent();
  ASSERT_EQ(out.fragments.size(), 40u);
  ASSERT_EQ(out.parity.size(), 3u);
  // Parity only after every fragment.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_TRUE(std::holds_alternative<Fragment>(out.all[i]));
  const ParityGroup groups[] = {{0, 16}, {16, 16}, {32, 8}};
  for (std::size_t g = 0; g < 3; ++g) {
    const Parity& p = out.parity[g];
    // The expected parity is computed from the whole frame and the group's fragment range,
    // independent of what the sender sent.
    const ParityPayload want = fec_parity(frame, groups[g]);
    EXPECT_EQ(p.epoch, kEpoch);
    EXPECT_EQ(p.frame_number, 0u);
    EXPECT_EQ(p.fragment_count, 40u);
    EXPECT_EQ(p.first, groups[g].first);
    EXPECT_EQ(p.group_size, groups[g].length);
    EXPECT_EQ(p.length_parity, want.length_parity);
    EXPECT_TRUE(std::equal(p.payload.begin(), p.payload.end(), want.bytes.begin(), want.bytes.end()));
  }
  // A one-fragment frame never gets parity.
  ASSERT_TRUE(send(*s, kFull));
  EXPECT_TRUE(sent().parity.empty());

  const SenderReport r = s->report(clock.now());
  EXPECT_EQ(r.parity_datagrams, 3u);
  // A parity payload is as long as the longest fragment it covers. The last group ends in a
  // 100-byte fragment but also has full ones, so it too takes 1154 bytes.
  EXPECT_EQ(r.parity_bytes, 3 * kFull);
  EXPECT_EQ(r.frames_with_parity, 1u);
  EXPECT_EQ(r.frames, 2u);
}

TEST_F(FrameSenderTest, HistoryKeepsTheNewest120Frames) {
  auto s = make();
  // Frames 0 to 120 are sent, one more than the history holds, so frame 0 is dropped and frame 1
  // is now the oldest. At 2000 bytes each frame has two fragments.
  for (int i = 0; i < 121; ++i) ASSERT_TRUE(send(*s, 2000));
  EXPECT_EQ(s->history_size(), 120u);
  EXPECT_EQ(s->history_bytes(), 120u * 2000u);
  sink->take_sent();

  // A nack for a dropped frame is not an error. It counts as a nack and leaves the too-old,
  // over-budget and suppressed counters alone, as the sum below checks.
  auto gone = s->resend(nack(0, {{0, 2}}));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (ResendOutcome{0, 0}));
  const SenderReport after = s->report(clock.now());
  EXPECT_EQ(after.nacks, 1u);
  EXPECT_EQ(after.nacks_too_old + after.resends_over_budget + after.resends_suppressed + after.fragments_resent, 0u);
  EXPECT_EQ(sink->sent_count(), 0u);

  auto kept = s->resend(nack(1, {{0, 2}}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (ResendOutcome{1, 2}));
}

TEST_F(FrameSenderTest, HistoryStaysWithinItsByteLimit) {
  SenderConfig config;
  config.history_bytes = 5000;
  auto s = make(config);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(*s, 2000));
  // Three frames would take 6000 bytes, over the limit of 5000, so the oldest goes and 4000
  // remain.
  EXPECT_EQ(s->history_size(), 2u);
  EXPECT_EQ(s->history_bytes(), 4000u);
  // A frame larger than the limit cannot stay at all.
  ASSERT_TRUE(send(*s, 6000));
  EXPECT_EQ(s->history_size(), 0u);
  EXPECT_EQ(s->history_bytes(), 0u);
  sink->take_sent();
  ASSERT_TRUE(s->resend(nack(3, {{0, 1}})));
  EXPECT_EQ(sink->sent_count(), 0u);
}

// A nack comes from the network, so its ranges may be empty, overlap, run backwards or reach past
// the frame. The sender merges them into a set of fragments and resends each at most once, in
// ascending order.
TEST_F(FrameSenderTest, NackRangesAreCutAtTheFragmentCount) {
  struct Case {
    const char* name;
    NackRanges ranges;
    std::vector<std::uint16_t> resent;
  } cases[] = {
      {"reaching beyond the count", {{8, 5}}, {8, 9}},
      {"length 0", {{3, 0}}, {}},
      {"starting beyond the count", {{12, 2}}, {}},
      {"overlapping ranges", {{0, 2}, {1, 2}}, {0, 1, 2}},
      {"out of order", {{7, 1}, {2, 1}}, {2, 7}},
      {"end saturates", {{65535, 65535}}, {}},
      {"whole frame", {{0, 4096}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make();
    ASSERT_TRUE(send(*s, 10 * kFull));
    sink->take_sent();
    auto r = s->resend(nack(0, c.ranges));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fragments_resent, c.resent.size());
    const Sent out = sent();
    EXPECT_EQ(out.indices(), c.resent);
    for (const Fragment& f : out.fragments) {
      EXPECT_EQ(f.fragment_count, 10u);
      EXPECT_EQ(f.payload.size(), kFull);
    }
    EXPECT_EQ(s->report(clock.now()).fragments_resent, c.resent.size());
  }
}

TEST_F(FrameSenderTest, ResendsMatchTheFirstTransmission) {
  auto s = make();
  ASSERT_TRUE(send(*s, 2 * kFull + 10, true, 1234));
  const Sent first = sent();
  ASSERT_TRUE(s->resend(nack(0, {{2, 1}})));
  const Sent again = sent();
  ASSERT_EQ(again.raw.size(), 1u);
  // The whole datagram is compared, header included: a resent fragment carries the same keyframe
  // flag and timestamp as the first time and nothing that marks it as a repeat.
  EXPECT_EQ(again.raw[0], first.raw[2]);
}

TEST_F(FrameSenderTest, AFrameGetsAtMostFourResendRounds) {
  auto s = make();
  ASSERT_TRUE(send(*s, 3 * kFull));
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    auto r = s->resend(nack(0, {{0, 1}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fragments_resent, 1u);
    // 11 ms is past the default spacing of 10 ms, so suppression cannot be what stops the fifth
    // nack. Four steps make 44 ms, still well under the 200 ms age limit.
    clock.advance(11ms);
  }
  // Asks for fragments 1 and 2, which were never resent. The limit is therefore counted per frame
  // and not per fragment.
  auto fifth = s->resend(nack(0, {{1, 2}}));
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->fragments_resent, 0u);
  const SenderReport r = s->report(clock.now());
  EXPECT_EQ(r.nacks, 5u);
  EXPECT_EQ(r.fragments_resent, 4u);
  // A nack refused by the round limit shows up in nacks alone; none of the other refusal counters
  // moves.
  EXPECT_EQ(r.resends_suppressed + r.resends_over_budget + r.nacks_too_old, 0u);
}

TEST_F(FrameSenderTest, ANackThatResendsNothingUsesNoRound) {
  SenderConfig config;
  config.max_resend_rounds = 1;
  auto s = make(config);
  ASSERT_TRUE(send(*s, 3 * kFull));
  ASSERT_EQ(s->resend(nack(0, {{0, 1}}))->fragments_resent, 1u);
  // Within the spacing: suppressed, and the round limit is already reached anyway.
  EXPECT_EQ(s->resend(nack(0, {{1, 1}}))->fragments_resent, 0u);

  auto t = make(config);
  ASSERT_TRUE(send(*t, 3 * kFull));
  // The frame has fragments 0 to 2, so index 5 selects none. With a limit of one round, the next
  // nack would get nothing if this one had used it up.
  EXPECT_EQ(t->resend(nack(0, {{5, 1}}))->fragments_resent, 0u);  // marks nothing
  EXPECT_EQ(t->resend(nack(0, {{0, 1}}))->fragments_resent, 1u);
}

TEST_F(FrameSenderTest, RepeatedResendsWithinTheSpacingAreSuppressed) {
  // The spacing is 10 ms without a round-trip time, else half of it within 5..250 ms.
  struct Case {
    std::uint32_t rtt_us;
    // Half of 40 ms is 20 ms. Half of 4 ms is 2 ms, raised to 5; half of 1 s is 500 ms, lowered to
    // 250.
    std::chrono::nanoseconds spacing;
  } cases[] = {{0, 10ms}, {40000, 20ms}, {4000, 5ms}, {1000000, 250ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt_us);
    auto s = make();
    protocol::ReceiverReport report{kEpoch, 1, 1, 100000, 0, 0, 0, 0, 0, 0, c.rtt_us, 1000};
    sink->deliver(report);
    // The report must be applied before the first resend, because the sender learns the round-trip
    // time from it.
    ASSERT_EQ(s->poll_feedback(0ns)->kind, FeedbackEvent::Kind::ReportApplied);
    ASSERT_TRUE(send(*s, 4 * kFull));
    sink->take_sent();

    EXPECT_EQ(s->resend(nack(0, {{1, 2}}))->fragments_resent, 2u);
    clock.advance(c.spacing - 1ns);
    // Spacing is kept per fragment: 1 went out a nanosecond too recently and is suppressed, while
    // 3 goes out in the same nack.
    EXPECT_EQ(s->resend(nack(0, {{1, 1}, {3, 1}}))->fragments_resent, 1u);  // 3 is resent for the first time
    EXPECT_EQ(s->report(clock.now()).resends_suppressed, 1u);
    clock.advance(1ns);
    // Exactly the spacing has passed since fragment 1 was resent, which is enough. The suppressed
    // request in between did not start the wait again.
    EXPECT_EQ(s->resend(nack(0, {{1, 1}}))->fragments_resent, 1u);
    EXPECT_EQ(sent().indices(), (std::vector<std::uint16_t>{1, 2, 3, 1}));
  }
}

TEST_F(FrameSenderTest, AnExhaustedBudgetSkipsFullFragmentsButResendsAShortLastOne) {
  SenderConfig config;
  config.resend_budget_percent = 0;  // no refill: the budget stays at its floor of 19200 bytes
  auto s = make(config);
  // A refill share of 0 would give a cap of 0, so the floor decides. The balance starts full.
  EXPECT_DOUBLE_EQ(s->resend_budget(), 19200.0);
  ASSERT_TRUE(send(*s, 20 * kFull + 100));
  sink->take_sent();

  auto r = s->resend(nack(0, {{0, 21}}));
  ASSERT_TRUE(r);
  // 16 full fragments cost 16 x 1176 = 18816 bytes; the 384 left fit the last (100 + 22).
  EXPECT_EQ(r->fragments_resent, 17u);
  std::vector<std::uint16_t> want(16);
  for (std::uint16_t i = 0; i < 16; ++i) want[i] = i;
  want.push_back(20);
  EXPECT_EQ(sent().indices(), want);
  const SenderReport report = s->report(clock.now());
  // Fragments 16 to 19 did not fit. The sender skips them and goes on, so the smaller fragment 20
  // still gets its turn; 384 - 122 leaves 262 bytes.
  EXPECT_EQ(report.resends_over_budget, 4u);
  EXPECT_DOUBLE_EQ(s->resend_budget(), 19200.0 - 16 * 1176 - 122);
}

TEST_F(FrameSenderTest, TheBudgetRefillsAtItsShareOfTheTarget) {
  // 25 % of 8000 kbit/s is 250000 bytes per second; the cap is 0.2 s of that, 50000 bytes.
  auto s = make();
  EXPECT_DOUBLE_EQ(s->resend_budget(), 50000.0);
  ASSERT_TRUE(send(*s, 45 * kFull));
  // 42 fragments at 1176 bytes, payload plus 22, leave 608 of the 50000.
  ASSERT_EQ(s->resend(nack(0, {{0, 42}}))->fragments_resent, 42u);  // 49392 bytes
  EXPECT_DOUBLE_EQ(s->resend_budget(), 50000.0 - 42 * 1176);
  clock.advance(10ms);  // + 2500 bytes
  auto r = s->resend(nack(0, {{42, 3}}));
  // 608 + 2500 = 3108 bytes pay for two fragments (2352). The 756 left are too few for the third,
  // which counts as over budget.
  EXPECT_EQ(r->fragments_resent, 2u);
  EXPECT_EQ(s->report(clock.now()).resends_over_budget, 1u);
  clock.advance(5s);
  // The refill happens inside resend, so some nack is needed to bring the balance up to date. Five
  // seconds would add 1250000 bytes, and the cap holds it at 50000.
  ASSERT_TRUE(s->resend(nack(7, {{0, 1}})));  // unknown frame: only the refill
  EXPECT_DOUBLE_EQ(s->resend_budget(), 50000.0);
}

TEST_F(FrameSenderTest, NacksPastTheAgeLimitAreTooOld) {
  // 150 ms frame timeout + 50 ms standing in for the unknown round-trip time.
  auto s = make();
  ASSERT_TRUE(send(*s, 100));
  ASSERT_TRUE(send(*s, 100));
  clock.advance(200ms);
  // An age of exactly the limit is still accepted. The second nack goes to a different frame, so
  // its refusal cannot come from the resend spacing of the first.
  EXPECT_EQ(s->resend(nack(0, {{0, 1}}))->fragments_resent, 1u);
  clock.advance(1ns);
  EXPECT_EQ(s->resend(nack(1, {{0, 1}}))->fragments_resent, 0u);
  const SenderReport r = s->report(clock.now());
  EXPECT_EQ(r.nacks, 2u);
  EXPECT_EQ(r.nacks_too_old, 1u);
}

TEST_F(FrameSenderTest, ASendFailureStopsTheFrameWhichStaysForResends) {
  SenderConfig config;
  config.parity = ParityMode::fixed(2);
  auto s = make(config);
  sink->fail_after(2, TransportError::io(5, "boom"));
  auto r = send(*s, 5 * kFull);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::io(5, "boom"));
  SenderReport report = s->report(clock.now());
  EXPECT_EQ(report.frames, 1u);
  // Two fragments got out before the failure, while payload_bytes counts the whole frame as soon
  // as it is taken on.
  EXPECT_EQ(report.fragments, 2u);
  EXPECT_EQ(report.payload_bytes, 5 * kFull);
  EXPECT_EQ(report.parity_datagrams, 0u);
  // A frame that failed leaves no send latency sample, so aborted sends do not distort the timing.
  EXPECT_EQ(stats.send_latency.samples().size(), 0u);

  sink->heal();
  sink->take_sent();
  // Fragments 2 to 4 never reached the sink the first time. The frame entered the history
  // regardless, so a nack can still fetch them.
  EXPECT_EQ(s->resend(nack(0, {{0, 5}}))->fragments_resent, 5u);

  // Every fragment out, the first parity datagram fails: no parity is counted.
  sink->fail_after(5, TransportError::closed());
  ASSERT_FALSE(send(*s, 5 * kFull));
  report = s->report(clock.now());
  // 2 from the first frame and all 5 of the second.
  EXPECT_EQ(report.fragments, 7u);
  EXPECT_EQ(report.parity_datagrams, 0u);
  EXPECT_EQ(report.frames_with_parity, 0u);

  // A failing resend is returned; the budget it took is not given back.
  sink->fail_after(1, TransportError::closed());
  // The clock does not move in this test, so no refill blurs the difference measured below.
  const double before = s->resend_budget();
  auto failed = s->resend(nack(1, {{0, 3}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), TransportError::closed());
  // 5 earlier resends and the one that passed before the failure. The budget is charged for all
  // three fragments before the first is sent.
  EXPECT_EQ(s->report(clock.now()).fragments_resent, 6u);
  EXPECT_DOUBLE_EQ(s->resend_budget(), before - 3 * 1176);
}

TEST_F(FrameSenderTest, NoDeviceAddressYetIsNotAFailure) {
  auto s = make();
  // Cleared first so that the check below proves the sender set it. Once a device appears it needs
  // a keyframe to start from, as the frames before it went nowhere.
  stats.keyframe_pending = false;
  sink->fail_after(0, TransportError::no_client_address());
  ASSERT_TRUE(send(*s, 3000));
  EXPECT_EQ(stats.frames_without_peer, 1u);
  EXPECT_TRUE(stats.keyframe_pending);
  const SenderReport r = s->report(clock.now());
  EXPECT_EQ(r.frames, 1u);
  // No fragment left, yet the frame counts, takes its number and stays in the history.
  EXPECT_EQ(r.fragments, 0u);
  EXPECT_EQ(s->history_size(), 1u);
}

struct RecordingStats : SendStats {
  std::vector<std::pair<std::uint64_t, bool>> handed;
  // Replaces the base hook, so the test sees the raw timestamp of each frame handed over, even of
  // one that is then refused.
  void record_encoder_latency(std::uint64_t pts_us, bool keyframe) override { handed.emplace_back(pts_us, keyframe); }
};

TEST_F(FrameSenderTest, KeepsTheFrameLoopStatistics) {
  auto s = make();
  RecordingStats rs;
  // The loop starts a second after the sender, to tell the two time bases apart: latencies are
  // measured against start, the timeline against loop_start.
  const Instant loop_start = start + 1s;
  clock.advance(2500ms);  // 1.5 s into the loop, media clock 2500000 us
  ASSERT_TRUE(s->send_frame(EncodedFrame{frame_bytes(5000), 2'496'000, true}, loop_start, rs));
  ASSERT_TRUE(s->send_frame(EncodedFrame{frame_bytes(700), 2'600'000, false}, loop_start, rs));  // pts ahead
  // An empty frame is refused, but the encoder did produce it. It counts in frames, encode latency
  // and timeline, and gets no host or send latency.
  ASSERT_FALSE(s->send_frame(EncodedFrame{{}, 2'000'000, false}, loop_start, rs));

  EXPECT_EQ(rs.frames_encoded, 3u);
  EXPECT_EQ(rs.keyframes, 1u);
  EXPECT_EQ(rs.encoded_bytes, 5700u);
  EXPECT_EQ(rs.handed, (std::vector<std::pair<std::uint64_t, bool>>{{2'496'000, true}, {2'600'000, false}, {2'000'000, false}}));
  // Media clock minus timestamp: 2500000 - 2496000 = 4000 us. The second timestamp is 100000 us
  // ahead and gives 0 instead of wrapping below zero; the refused frame gives 500000.
  EXPECT_EQ(std::vector<std::uint64_t>(rs.encode_latency.samples().begin(), rs.encode_latency.samples().end()),
            (std::vector<std::uint64_t>{4000, 0, 500000}));
  EXPECT_EQ(std::vector<std::uint64_t>(rs.host_latency.samples().begin(), rs.host_latency.samples().end()),
            (std::vector<std::uint64_t>{4000, 0}));
  EXPECT_EQ(rs.send_latency.samples().size(), 2u);
  ASSERT_EQ(rs.timeline.buckets().size(), 2u);
  // 1.5 s into the loop falls in the second bucket, and the first one is there but empty.
  EXPECT_EQ(rs.timeline.buckets()[1].frames, 3u);
  EXPECT_EQ(rs.timeline.buckets()[1].keyframes, 1u);
  EXPECT_EQ(rs.timeline.buckets()[1].bytes, 5700u);
}

TEST_F(FrameSenderTest, SendsPointerDatagramsUnderTheSessionEpoch) {
  auto s = make();
  protocol::PointerUpdate p{999, 7, 123456, true, 3, 100, 200};
  ASSERT_TRUE(s->send_pointer(p));
  const Sent out = sent();
  ASSERT_EQ(out.all.size(), 1u);
  // The caller's 999 is replaced by the sender's epoch, and the other fields arrive unchanged.
  p.epoch = kEpoch;
  EXPECT_EQ(std::get<protocol::PointerUpdate>(out.all[0]), p);
  sink->fail_after(0, TransportError::closed());
  EXPECT_FALSE(s->send_pointer(p));
  // Still 1: a pointer datagram that failed to go out is not counted.
  EXPECT_EQ(s->report(clock.now()).pointer_datagrams, 1u);
}

TEST_F(FrameSenderTest, StartsFromTheConfiguredLimits) {
  SenderConfig config;
  config.limits = BitrateLimits::for_stream(1000, 20000, 1920, 1080);
  auto s = make(config);
  EXPECT_EQ(s->target_kbps(), 18000u);
  EXPECT_EQ(s->frame_rate_divisor(), 1u);
  // The timeline already has the starting rate at time 0, before a frame is sent or feedback
  // arrives.
  EXPECT_EQ(s->bitrate_timeline(), (std::vector<BitrateTimelineEntry>{{0, 18000, 1}}));
  EXPECT_EQ(s->report(clock.now()).rate.start_kbps, 18000u);
  EXPECT_EQ(s->frame_timeout(), 150ms);
  EXPECT_FALSE(s->round_trip_time());
  EXPECT_FALSE(s->last_feedback());
  EXPECT_FALSE(s->latest_display_report().seen);
  EXPECT_FALSE(s->keyframe_requested());
}

TEST(SenderConfig, Defaults) {
  const SenderConfig c;
  EXPECT_EQ(c.keyframe_interval, 500ms);
  EXPECT_EQ(c.history_frames, 120u);
  EXPECT_EQ(c.history_bytes, 33554432u);
  EXPECT_EQ(c.parity, ParityMode::adaptive());
  EXPECT_EQ(c.max_resend_rounds, 4u);
  // Other tests rely on these defaults: the 50000-byte budget cap follows from the 8000 kbit/s
  // here and the 25 percent below.
  EXPECT_EQ(c.limits, (BitrateLimits{1000, 20000, 8000}));
  EXPECT_EQ(c.resend_budget_percent, 25u);
}

// The frame loop, the feedback thread and the pointer path at once: nothing deadlocks, every
// nack is counted, and the counters add up.
TEST_F(FrameSenderTest, SendsFramesWhileFeedbackResendsAndPointersFlow) {
  auto s = make();
  constexpr int kFrames = 300;
  std::atomic<bool> done{false};
  std::thread feedback([&] {
    std::uint32_t k = 0;
    // Ends when the frames are done, with a bound on the rounds so that the thread stops in any
    // case.
    for (int i = 0; i < 20000 && !done.load(); ++i) {
      // Cycles through frames 0 to 199, so some nacks ask for frames not yet sent. Those must be
      // answered without an error as well.
      sink->deliver(protocol::Nack{kEpoch, k++ % 200, {{0, 2}}});
      auto e = s->poll_feedback(0ns);
      ASSERT_TRUE(e);
    }
  });
  std::thread pointer([&] {
    for (std::uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(s->send_pointer(protocol::PointerUpdate{0, i, i, true, 1, 2, 3}));
  });
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(send(*s, 3 * kFull, i % 60 == 0));
    clock.advance(1ms);
  }
  done = true;
  // Both threads must have ended before the report is read, or the counters could still move
  // between the report and the sink's count.
  feedback.join();
  pointer.join();
  const SenderReport r = s->report(clock.now());
  EXPECT_EQ(r.frames, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(r.fragments, 3u * kFrames);
  EXPECT_EQ(r.pointer_datagrams, 500u);
  // Each successful send is accounted for by one of the three counters. There is no term for
  // parity, so the sum also requires that the adaptive default sent none.
  EXPECT_EQ(sink->sent_count(), r.fragments + r.fragments_resent + r.pointer_datagrams);
}

}  // namespace
}  // namespace lumaro::transport
