// Today's date with its UTC fallback, the clock before 1970 and the machine folder.
#include "lumaro/desktop/usage_sources.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumaro::desktop {
namespace {

using std::chrono::system_clock;

// 2024-02-29T23:30:00Z.
const system_clock::time_point LEAP_NIGHT = system_clock::from_time_t(1709249400);

LocalTime shifted(int year, int month, int day) {
  return [=](std::time_t) -> std::optional<std::tm> {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return t;
  };
}

TEST(UsageSourcesTest, TodayIsTheLocalDateElseTheUtcDate) {
  EXPECT_EQ(usage_today(LEAP_NIGHT, shifted(2024, 3, 1)), "2024-03-01");
  EXPECT_EQ(usage_today(LEAP_NIGHT, shifted(2024, 2, 29)), "2024-02-29");
  const LocalTime none = [](std::time_t) -> std::optional<std::tm> { return std::nullopt; };
  for (const LocalTime& broken : {none, shifted(2023, 2, 29), shifted(2024, 13, 1), shifted(2024, 4, 31),
                                  shifted(2024, 1, 0), shifted(10000, 1, 1), LocalTime()}) {
    EXPECT_EQ(usage_today(LEAP_NIGHT, broken), "2024-02-29");
  }
  EXPECT_EQ(usage_today(LEAP_NIGHT).size(), 10u);
}

TEST(UsageSourcesTest, TheClockIsZeroBefore1970) {
  EXPECT_EQ(usage_clock_ms(system_clock::from_time_t(0) - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(usage_clock_ms(system_clock::from_time_t(0)), 0u);
  EXPECT_EQ(usage_clock_ms(LEAP_NIGHT + std::chrono::milliseconds(7)), 1709249400007u);
}

}  // namespace
}  // namespace lumaro::desktop
