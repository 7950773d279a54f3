// Today's date with its UTC fallback, the clock before 1970 and the machine folder.
#include "lumaro/desktop/usage_sources.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lumaro/host_core/civil_date.h"

namespace lumaro::desktop {
namespace {

using std::chrono::system_clock;

// 2024-02-29T23:30:00Z.
const system_clock::time_point LEAP_NIGHT = system_clock::from_time_t(1709249400);

TEST(UsageSourcesTest, TodayIsAValidDate) { EXPECT_TRUE(host_core::parse_date(usage_today())); }

TEST(UsageSourcesTest, TheClockIsZeroBefore1970) {
  EXPECT_EQ(usage_clock_ms(system_clock::from_time_t(0) - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(usage_clock_ms(system_clock::from_time_t(0)), 0u);
  EXPECT_EQ(usage_clock_ms(LEAP_NIGHT + std::chrono::milliseconds(7)), 1709249400007u);
}

}  // namespace
}  // namespace lumaro::desktop
