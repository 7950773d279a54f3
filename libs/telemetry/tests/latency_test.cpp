/*
 * Checks SampleRing through its summaries, its storage order and its JSON text, including
 * capacities 0 and 1 and samples whose sum exceeds 64 bits.
 */
#include "lumaro/telemetry/latency.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace lumaro::telemetry {
namespace {

// Both ends are included, and last must not be below first.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> v(last - first + 1);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(SampleRing, Summaries) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> samples;
    LatencySummary want;
  } cases[] = {
      {"one sample", {500}, {1, 500.0, 500, 500, 500, 500}},
      {"1 to 100", range(1, 100), {100, 50.5, 50, 95, 99, 100}},
      {"1 to 10", range(1, 10), {10, 5.5, 5, 10, 10, 10}},
      {"unsorted", {30, 10, 20}, {3, 20.0, 20, 30, 30, 30}},
      {"1 to 200", range(1, 200), {200, 100.5, 100, 190, 198, 200}},
      {"longer than a short sort, reversed", {25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       {25, 13.0, 13, 24, 25, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than every case, so nothing is overwritten.
    SampleRing ring(216000);
    for (std::uint64_t v : c.samples) ring.push(v);
    const auto got = ring.summary();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SampleRing, EmptyHasNoSummary) {
  SampleRing ring(216000);
  EXPECT_FALSE(ring.summary().has_value());
  EXPECT_EQ(latency_summary_json(ring.summary()), "null");
}

TEST(SampleRing, SummaryJsonKeepsTheKeyOrder) {
  EXPECT_EQ(latency_summary_json(LatencySummary{10, 5.5, 5, 10, 10, 12}),
            R"({"count":10,"mean_us":5.5,"p50_us":5,"p95_us":10,"p99_us":10,"max_us":12})");
}

TEST(SampleRing, FullRingReplacesTheOldest) {
  SampleRing ring(3);
  for (std::uint64_t v : {1, 2, 3, 4, 5}) ring.push(v);
  // 4 and 5 took the places of 1 and 2, so the oldest sample, 3, now stands last.
  EXPECT_EQ(std::vector<std::uint64_t>(ring.samples().begin(), ring.samples().end()),
            (std::vector<std::uint64_t>{4, 5, 3}));
  EXPECT_EQ(ring.summary(), (LatencySummary{3, 4.0, 4, 5, 5, 5}));
  // The summary leaves the storage order alone.
  EXPECT_EQ(ring.samples()[0], 4u);
}

// The cursor wraps back to 0 after each replacement, so 9 overwrites 7 in the single slot.
TEST(SampleRing, CapacityOneKeepsTheLatest) {
  SampleRing ring(1);
  ring.push(7);
  ring.push(9);
  EXPECT_EQ(ring.summary(), (LatencySummary{1, 9.0, 9, 9, 9, 9}));
}

// A ring that may keep nothing drops every sample instead of failing.
TEST(SampleRing, CapacityZeroKeepsNothing) {
  SampleRing ring(0);
  for (std::uint64_t v : {1, 2, 3}) ring.push(v);
  EXPECT_TRUE(ring.samples().empty());
  EXPECT_FALSE(ring.summary().has_value());
}

TEST(SampleRing, MeanOfLargeSamples) {
  SampleRing ring(4);
  // Four samples of 2^62 add up to 2^64, one more than 64 bits can hold; an integer sum would wrap
  // to 0 and give a mean of 0.
  const std::uint64_t big = std::uint64_t{1} << 62;
  for (int i = 0; i < 4; ++i) ring.push(big);
  const auto s = ring.summary();
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(s->mean_us, static_cast<double>(big));
  EXPECT_EQ(s->max_us, big);
}

}  // namespace
}  // namespace lumaro::telemetry
