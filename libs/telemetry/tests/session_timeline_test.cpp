/*
 * Checks the per-second records of EncodedTimeline: target means, encoded rates, where the records
 * end, the eight-hour limit and saturation. Each test feeds times and values in, calls finish() on
 * the moved timeline and compares the records. The numbers in an R are second, duration in ms,
 * frames, keyframes, bytes, encoded kbps, mean target and lowest target.
 */
#include "lumaro/telemetry/session_timeline.h"

#include <gtest/gtest.h>

namespace lumaro::telemetry {
namespace {

using namespace std::chrono_literals;
using R = TimelineRecord;

constexpr std::chrono::nanoseconds kEightHours = 8h;

// Second 2 has 8000 for its first half and 4000 for the other, so its mean is 6000 and its lowest
// 4000. The last record covers just 200 ms.
TEST(EncodedTimeline, TargetChangeInsideASecondAndPartialLastSecond) {
  EncodedTimeline t;
  t.record_target(0s, 8000);
  t.record_target(2500ms, 4000);
  const auto records = std::move(t).finish(3200ms);
  EXPECT_EQ(records, (std::vector<R>{
                         {0, 1000, 0, 0, 0, 0, 8000, 8000},
                         {1, 1000, 0, 0, 0, 0, 8000, 8000},
                         {2, 1000, 0, 0, 0, 0, 6000, 4000},
                         {3, 200, 0, 0, 0, 0, 4000, 4000},
                     }));
}

// In second 0, 125000 bytes are 1000000 bits over 1000 ms, which is 1000 kbps.
TEST(EncodedTimeline, FramesAndEncodedRate) {
  EncodedTimeline t;
  t.add_frame(100ms, 100000, true);
  t.add_frame(900ms, 25000, false);
  t.add_frame(2500ms, 1000, false);
  const auto records = std::move(t).finish(2750ms);
  EXPECT_EQ(records, (std::vector<R>{
                         {0, 1000, 2, 1, 125000, 1000, 0, 0},
                         {1, 1000, 0, 0, 0, 0, 0, 0},  // a second without frames or target
                         {2, 750, 1, 0, 1000, 11, 0, 0},  // 8000 bits in 750 ms: 10.67, rounded
                     }));
}

// The count depends on both the end and the latest data. An end at exactly 3 s gives three
// records, 500 us more gives a fourth of 1 ms, and a frame at 5.5 s stretches the list to six. A
// target from 1.5 s still leaves a record for second 0.
TEST(EncodedTimeline, WhereTheRecordsEnd) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds target_at;  // negative: no target
    std::chrono::nanoseconds frame_at;   // negative: no frame
    std::chrono::nanoseconds end;
    std::size_t records;
    std::uint32_t last_duration_ms;
  } cases[] = {
      {"ends at exactly 3 s", 0s, -1s, 3s, 3, 1000},
      {"ends just after 3 s", 0s, -1s, 3000500us, 4, 1},
      {"ends at 0, nothing recorded", -1s, -1s, 0s, 0, 0},
      {"ends at 0 with a frame at 0", -1s, 0s, 0s, 1, 1},
      {"frame after the end", -1s, 5500ms, 3s, 6, 1},
      {"target only from 1.5 s", 1500ms, -1s, 2s, 2, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedTimeline t;
    if (c.target_at >= 0s) t.record_target(c.target_at, 1000);
    if (c.frame_at >= 0s) t.add_frame(c.frame_at, 10, false);
    const auto records = std::move(t).finish(c.end);
    ASSERT_EQ(records.size(), c.records);
    // back() needs a record, and one case expects none.
    if (!records.empty()) {
      EXPECT_EQ(records.back().duration_ms, c.last_duration_ms);
    }
  }
}

// Seconds 3 to 5 lie past the end and get the minimum duration, so 10 bytes become 80 bits in 1
// ms, or 80 kbps.
TEST(EncodedTimeline, FramesPastTheEndAreOneMillisecondLong) {
  EncodedTimeline t;
  t.add_frame(5500ms, 10, true);
  const auto records = std::move(t).finish(3s);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[3], (R{3, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(records[5], (R{5, 1, 1, 1, 10, 80, 0, 0}));
}

TEST(EncodedTimeline, MeanAndLowestTarget) {
  EncodedTimeline t;
  t.record_target(0s, 2000);
  t.record_target(333333us, 1000);
  t.record_target(666666us, 2000);
  // Starts exactly at the next second, so 3000 does not affect record 0.
  t.record_target(1s, 3000);
  const auto records = std::move(t).finish(1500ms);
  ASSERT_EQ(records.size(), 2u);
  // (2000 x 333333 + 1000 x 333333 + 2000 x 333334) / 10^6 = 1666.667
  EXPECT_EQ(records[0].target_kbps, 1667u);
  EXPECT_EQ(records[0].lowest_target_kbps, 1000u);
  EXPECT_EQ(records[1].target_kbps, 3000u);
  EXPECT_EQ(records[1].duration_ms, 500u);
}

// The target of 1000 is replaced before any time is booked to it, so it does not show even as the
// lowest.
TEST(EncodedTimeline, ATargetSetEarlierThanTheCurrentOneStartsWithIt) {
  EncodedTimeline t;
  t.record_target(2s, 1000);
  t.record_target(1s, 2000);  // in force from 2 s, not 1 s
  t.record_target(-5s, 2000);  // a negative time is 0
  const auto records = std::move(t).finish(3s);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], (R{1, 1000, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(records[2].target_kbps, 2000u);
  EXPECT_EQ(records[2].lowest_target_kbps, 2000u);
}

TEST(EncodedTimeline, OnlyTheFirstEightHoursAreKept) {
  EncodedTimeline t;
  t.add_frame(kEightHours + 1s, 10, false);
  EXPECT_TRUE(t.buckets().empty());
  // The last microsecond inside the limit falls in bucket 28799, which creates the empty ones
  // before it.
  t.add_frame(kEightHours - 1us, 10, false);
  EXPECT_EQ(t.buckets().size(), EncodedTimeline::MAX_BUCKETS);

  EncodedTimeline spread;
  spread.record_target(0s, 500);
  // The target runs an hour past the limit, but its last record is still a full second.
  const auto records = std::move(spread).finish(kEightHours + 1h);
  ASSERT_EQ(records.size(), EncodedTimeline::MAX_BUCKETS);
  EXPECT_EQ(records.back(), (R{28799, 1000, 0, 0, 0, 0, 500, 500}));

  EncodedTimeline late_target;
  late_target.record_target(kEightHours + 1s, 500);
  EXPECT_TRUE(std::move(late_target).finish(kEightHours + 2s).empty());
}

TEST(EncodedTimeline, CountersSaturate) {
  EncodedTimeline t;
  // Adding 10 would pass the 64-bit maximum, so the byte count stops there, and the rate from it
  // is capped at 32 bits.
  t.add_frame(0s, UINT64_MAX - 1, false);
  t.add_frame(0s, 10, false);
  t.record_target(0s, UINT32_MAX);
  const auto records = std::move(t).finish(1s);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bytes, UINT64_MAX);
  EXPECT_EQ(records[0].encoded_kbps, UINT32_MAX);
  // Not capped: UINT32_MAX times 10^6 us fits in 64 bits, and dividing gives the target back
  // exactly.
  EXPECT_EQ(records[0].target_kbps, UINT32_MAX);
}

}  // namespace
}  // namespace lumaro::telemetry
