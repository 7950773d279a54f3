/*
 * Checks how a parity mode is parsed, how a frame's fragments are split into groups, how loss
 * reports choose a group size, and how XOR parity rebuilds one missing fragment. The loss tests
 * pass in their own instants, counted from a fixed start, so expiry is exact and nothing sleeps.
 * The recovery tests build a frame, compute the parity of one group, withhold a fragment and
 * compare the rebuilt bytes with the original slice.
 */
#include "lumaro/transport/parity.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;

// Numbers may carry one plus sign and leading zeros, so "+7" and "007" both give 7. Spaces,
// trailing characters and other letter cases are refused.
TEST(ParityMode, Parse) {
  struct Case {
    const char* text;
    // No value means the text must be refused, with an error that quotes it.
    std::optional<ParityMode> want;
  } cases[] = {
      {"off", ParityMode::off()},
      {"auto", ParityMode::adaptive()},
      {"2", ParityMode::fixed(2)},
      {"63", ParityMode::fixed(63)},
      {"+7", ParityMode::fixed(7)},
      {"007", ParityMode::fixed(7)},
      {"1", std::nullopt},
      {"64", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-3", std::nullopt},
      {"++3", std::nullopt},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
      {"Auto", std::nullopt},
      {"OFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParityMode::parse(c.text);
    if (c.want) {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), fmt::format("`{}` is not auto, off or a group size from 2 to 63", c.text));
    }
  }
}

// A remainder of one fragment joins the group before it, since a group needs at least two: 33 by
// 16 gives 16 and 17, while 18 by 16 leaves 2, which stand alone. A frame of 0 or 1 fragments gets
// no group.
TEST(ParityGroups, Table) {
  using G = std::vector<ParityGroup>;
  struct Case {
    std::uint16_t count, size;
    G want;
  } cases[] = {
      {40, 16, {{0, 16}, {16, 16}, {32, 8}}},
      {33, 16, {{0, 16}, {16, 17}}},
      {17, 16, {{0, 17}}},
      {18, 16, {{0, 16}, {16, 2}}},
      {2, 16, {{0, 2}}},
      {1, 16, {}},
      {0, 16, {}},
      {5, 1, {{0, 2}, {2, 3}}},  // below 3 means 2
      {4, 0, {{0, 2}, {2, 2}}},
      {130, 100, {{0, 63}, {63, 63}, {126, 4}}},  // above 63 means 63
      {64, 63, {{0, 64}}},                        // a merged group may hold 64
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parity_groups(c.count, c.size), c.want) << c.count << " / " << c.size;
  }
}

TEST(ParityGroups, CoverEveryFragmentOnce) {
  for (std::uint16_t count : {2, 3, 63, 64, 65, 127, 4096}) {
    // 4096 by 63 reaches the upper bound: 65 groups would cover 4095, so the last one grows to 64.
    for (std::uint16_t size : {2, 4, 8, 16, 63}) {
      std::uint32_t next = 0;
      for (const ParityGroup& g : parity_groups(count, size)) {
        // Starting exactly where the previous group ended rules out both gaps and overlaps.
        EXPECT_EQ(g.first, next);
        EXPECT_GE(g.length, 2u);
        EXPECT_LE(g.length, 64u);
        next += g.length;
      }
      EXPECT_EQ(next, count) << count << " / " << size;
    }
  }
}

class LossHistoryTest : public ::testing::Test {
 protected:
  Instant at(std::chrono::milliseconds ms) const { return t0 + ms; }
  const Instant t0 = Instant{} + 100s;
};

// The steps are 0.5 % for size 16, 2 % for size 8 and 5 % for size 4, each bound included. Fewer
// than 20 expected fragments are too few to judge, even if all were lost.
TEST_F(LossHistoryTest, OneReport) {
  struct Case {
    const char* name;
    std::uint32_t expected, lost;
    bool suppress;
    ParityDecision want;
  } cases[] = {
      {"19 expected, all lost", 19, 19, false, {}},
      {"0.4 %", 1000, 4, false, {}},
      {"0.5 %", 1000, 5, false, {true, 16}},
      {"1.9 %", 1000, 19, false, {true, 16}},
      {"2 %", 100, 2, false, {true, 8}},
      {"3 %", 100, 3, false, {true, 8}},
      {"5 %", 100, 5, false, {true, 4}},
      {"100 %", 20, 20, false, {true, 4}},
      {"suppressed", 100, 50, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new history for each case, or a stronger level from an earlier case would still be in
    // force.
    LossHistory h(ParityMode::adaptive());
    h.on_report(c.expected, c.lost, c.suppress, t0);
    EXPECT_EQ(h.decide(t0), c.want);
  }
}

// With these modes a report is not even stored, and the decision is the same before and after
// heavy loss.
TEST_F(LossHistoryTest, OffAndFixedIgnoreReports) {
  LossHistory off(ParityMode::off());
  off.on_report(100, 50, false, t0);
  EXPECT_EQ(off.size(), 0u);
  EXPECT_EQ(off.decide(t0), ParityDecision{});

  LossHistory fixed(ParityMode::fixed(5));
  EXPECT_EQ(fixed.decide(t0), (ParityDecision{true, 5}));
  fixed.on_report(100, 50, false, t0);
  EXPECT_EQ(fixed.size(), 0u);
  EXPECT_EQ(fixed.decide(t0), (ParityDecision{true, 5}));
}

// A level holds for 5 s from its report, end excluded: the one from 0 ms counts at 4999 ms but not
// at 5000 ms. While levels overlap the smallest group size wins, not the newest report.
TEST_F(LossHistoryTest, StrongestLevelInForceUntilItExpires) {
  LossHistory h(ParityMode::adaptive());
  EXPECT_EQ(h.decide(t0), ParityDecision{});
  h.on_report(100, 6, false, at(0ms));      // size 4 until 5 s
  h.on_report(1000, 10, false, at(1000ms));  // size 16 until 6 s
  struct Case {
    std::chrono::milliseconds t;
    ParityDecision want;
  } cases[] = {
      {1000ms, {true, 4}}, {4999ms, {true, 4}}, {5000ms, {true, 16}}, {5999ms, {true, 16}}, {6000ms, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.decide(at(c.t)), c.want) << c.t.count();
  EXPECT_EQ(h.size(), 2u);  // deciding removes nothing
  // 1 % loss gives size 16 again. Both earlier entries have expired by 6000 ms, so only this one
  // is left.
  h.on_report(100, 1, false, at(6000ms));
  EXPECT_EQ(h.size(), 1u);  // a report drops what has expired
  EXPECT_EQ(h.decide(at(6000ms)), (ParityDecision{true, 16}));
}

TEST_F(LossHistoryTest, SixtyFifthEntryPushesOutTheOldest) {
  LossHistory h(ParityMode::adaptive());
  h.on_report(100, 6, false, at(0ms));
  // One entry of size 4 and 63 of size 16 fill the history to its 64 places.
  for (int i = 1; i <= 63; ++i) h.on_report(1000, 10, false, at(std::chrono::milliseconds(i)));
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.decide(at(100ms)), (ParityDecision{true, 4}));
  h.on_report(1000, 10, false, at(64ms));
  EXPECT_EQ(h.size(), 64u);
  // At 100 ms nothing has expired, so the change from 4 to 16 can only come from the first entry
  // being pushed out.
  EXPECT_EQ(h.decide(at(100ms)), (ParityDecision{true, 16}));
}

// A frame of `fragments` fragments with no two alike, the last one `last` bytes long.
base::Bytes make_frame(std::size_t fragments, std::size_t last) {
  // All fragments but the last are full, so `fragments` must be at least 1.
  base::Bytes frame((fragments - 1) * MAX_FRAGMENT_PAYLOAD + last);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // i * 131 alone repeats every 256 bytes; the fragment index and the shifted offset vary the
    // pattern.
    frame[i] = static_cast<std::uint8_t>((i * 131 + i / MAX_FRAGMENT_PAYLOAD * 7 + 1) ^ (i >> 9));
  }
  return frame;
}

// The view borrows from `frame`, which must outlive it. `i` must be a fragment of the frame, or
// the subtraction below wraps around.
base::ByteView fragment(const base::Bytes& frame, std::size_t i) {
  const std::size_t begin = i * MAX_FRAGMENT_PAYLOAD;
  return base::ByteView(frame).subspan(begin, std::min(MAX_FRAGMENT_PAYLOAD, frame.size() - begin));
}

TEST(FecParity, ShortLastFragmentOnlyTouchesItsOwnLength) {
  const base::Bytes frame = make_frame(3, 100);
  const ParityPayload p = fec_parity(frame, {0, 3});
  // The two full lengths cancel out, which leaves 100.
  EXPECT_EQ(p.length_parity, 1154 ^ 1154 ^ 100);
  for (std::size_t b = 0; b < MAX_FRAGMENT_PAYLOAD; ++b) {
    std::uint8_t want = fragment(frame, 0)[b] ^ fragment(frame, 1)[b];
    // Past its end the short fragment counts as zeros, and XOR with zero changes nothing.
    if (b < 100) want ^= fragment(frame, 2)[b];
    ASSERT_EQ(p.bytes[b], want) << b;
  }
}

TEST(FecParity, GroupInsideALargerFrame) {
  const base::Bytes frame = make_frame(10, 1154);
  // The group is given as first fragment and length, so this covers fragments 4 and 5. Their equal
  // lengths cancel to a length parity of 0.
  const ParityPayload p = fec_parity(frame, {4, 2});
  EXPECT_EQ(p.length_parity, 0);
  for (std::size_t b = 0; b < MAX_FRAGMENT_PAYLOAD; ++b) {
    ASSERT_EQ(p.bytes[b], fragment(frame, 4)[b] ^ fragment(frame, 5)[b]) << b;
  }
}

// Every group size the wire allows: drop each fragment in turn and rebuild it from the others.
TEST(RecoverFragment, EveryGroupSizeEveryMissingFragment) {
  for (std::size_t size = 2; size <= 64; ++size) {
    // Sizes divisible by 3 get a full last fragment, the others one of 1 to 1153 bytes. Size 2
    // gives 1 + 194 = 195.
    const std::size_t last = size % 3 == 0 ? MAX_FRAGMENT_PAYLOAD : 1 + (size * 97) % (MAX_FRAGMENT_PAYLOAD - 1);
    const base::Bytes frame = make_frame(size, last);
    const ParityPayload p = fec_parity(frame, {0, static_cast<std::uint16_t>(size)});
    for (std::size_t missing = 0; missing < size; ++missing) {
      std::vector<base::ByteView> others;
      for (std::size_t i = 0; i < size; ++i) {
        if (i != missing) others.push_back(fragment(frame, i));
      }
      std::reverse(others.begin(), others.end());  // order does not matter
      // Only the length parity tells how long the missing fragment was, which matters when it is
      // the short last one.
      const auto got = recover_fragment(p.bytes, p.length_parity, others);
      ASSERT_TRUE(got.has_value()) << size << " / " << missing << ": " << got.error().text();
      const base::ByteView want = fragment(frame, missing);
      ASSERT_TRUE(std::ranges::equal(*got, want)) << size << " / " << missing;
    }
  }
}

TEST(RecoverFragment, EachGroupOfAFrame) {
  const base::Bytes frame = make_frame(40, 1);
  // Rounds up: 39 full fragments and 1 byte are 45007 bytes, which gives 40.
  const auto count = static_cast<std::uint16_t>((frame.size() + MAX_FRAGMENT_PAYLOAD - 1) / MAX_FRAGMENT_PAYLOAD);
  for (const ParityGroup& g : parity_groups(count, 16)) {
    const ParityPayload p = fec_parity(frame, g);
    const std::size_t missing = g.first + g.length - 1;  // the frame's 1-byte last fragment, in the last group
    std::vector<base::ByteView> others;
    for (std::size_t i = g.first; i < missing; ++i) others.push_back(fragment(frame, i));
    std::array<std::uint8_t, MAX_FRAGMENT_PAYLOAD> out{};
    // This overload writes into the caller's buffer and returns the length; only that many leading
    // bytes are the fragment.
    const auto length = recover_fragment(p.bytes, p.length_parity, others, out);
    ASSERT_TRUE(length.has_value()) << g.first;
    const base::ByteView want = fragment(frame, missing);
    ASSERT_EQ(*length, want.size());
    EXPECT_TRUE(std::ranges::equal(std::span(out).first(*length), want)) << g.first;
  }
}

TEST(RecoverFragment, RefusesWhatCannotBeAGroup) {
  const base::Bytes frame = make_frame(3, 500);
  const ParityPayload p = fec_parity(frame, {0, 3});
  // Fragment 1 is the missing one, so the lengths at hand are 1154 and 500.
  const std::vector<base::ByteView> others = {fragment(frame, 0), fragment(frame, 2)};

  const base::ByteView short_parity(p.bytes.data(), MAX_FRAGMENT_PAYLOAD - 1);
  EXPECT_EQ(recover_fragment(short_parity, p.length_parity, others).error(),
            (RecoveryError{RecoveryError::Kind::ParitySize, 1153}));

  const base::Bytes too_long(MAX_FRAGMENT_PAYLOAD + 1);
  const std::vector<base::ByteView> with_long = {fragment(frame, 0), too_long};
  EXPECT_EQ(recover_fragment(p.bytes, p.length_parity, with_long).error(),
            (RecoveryError{RecoveryError::Kind::FragmentSize, 1155}));
  const std::vector<base::ByteView> with_empty = {fragment(frame, 0), base::ByteView{}};
  EXPECT_EQ(recover_fragment(p.bytes, p.length_parity, with_empty).error().kind, RecoveryError::Kind::FragmentSize);

  // Lengths that give 0 or more than 1154.
  EXPECT_EQ(recover_fragment(p.bytes, 1154 ^ 500, others).error(),
            (RecoveryError{RecoveryError::Kind::RecoveredLength, 0}));
  EXPECT_EQ(recover_fragment(p.bytes, 1154 ^ 500 ^ 2000, others).error(),
            (RecoveryError{RecoveryError::Kind::RecoveredLength, 2000}));

  // Rebuilding the 500-byte fragment from a damaged parity: the bytes past its length are not
  // zero padding.
  ParityPayload damaged = p;
  // Fragment 2 ends at byte 500, so byte 600 must cancel to zero when it is rebuilt. The flipped
  // bit leaves a 1 there.
  damaged.bytes[600] ^= 1;
  const std::vector<base::ByteView> full = {fragment(frame, 0), fragment(frame, 1)};
  // The intact parity succeeds with the same fragments, so the failure below comes from the
  // flipped bit alone.
  ASSERT_TRUE(recover_fragment(p.bytes, p.length_parity, full).has_value());
  const auto mismatch = recover_fragment(damaged.bytes, damaged.length_parity, full);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, RecoveryError::Kind::Mismatch);
  EXPECT_EQ(mismatch.error().text(), "parity does not match the group's fragments");
  EXPECT_EQ((RecoveryError{RecoveryError::Kind::ParitySize, 1153}).text(), "parity payload of 1153 bytes is not 1154 bytes");
}

}  // namespace
}  // namespace lumaro::transport
