/*
 * Checks the civil date functions at the edges of their range, from 0001-01-01 to 9999-12-31. Most
 * tests run a table of inputs and compare either the presence of a result or its text, so a
 * failure names the row that broke. The functions also check each other: parsed dates are written
 * back as text, and a walk over the whole calendar compares civil_from_days with days_in_month.
 */
#include "lumaro/host_core/civil_date.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <fmt/format.h>

namespace lumaro::host_core {
namespace {

// The parts are ints so that failure messages print numbers; a std::uint8_t would be streamed as a
// character.
struct DateCase {
  int year, month, day;
  bool valid;
};

TEST(CivilDate, MakeDateChecksEveryPart) {
  // 2000 is a leap year because 400 divides it; 1900 is not, since 100 divides it but 400 does
  // not.
  const DateCase cases[] = {
      {2024, 2, 29, true},  {2000, 2, 29, true},   {2023, 2, 29, false}, {1900, 2, 29, false},
      {2000, 2, 30, false}, {0, 1, 1, false},      {10000, 1, 1, false}, {9999, 12, 31, true},
      {1, 1, 1, true},      {2024, 0, 1, false},   {2024, 13, 1, false}, {2024, 1, 0, false},
      {2024, 1, 31, true},  {2024, 4, 31, false},  {2024, 4, 30, true},  {2024, 6, 31, false},
      {2024, 9, 31, false}, {2024, 11, 31, false}, {2024, 12, 31, true}, {2024, 12, 32, false},
  };
  for (const auto& c : cases) {
    // The casts must not change a bad value into a good one. 10000 fits in 16 bits and 13 or 32 in
    // 8, but a month of 257 would arrive as 1.
    const auto date = make_date(static_cast<std::uint16_t>(c.year), static_cast<std::uint8_t>(c.month),
                                static_cast<std::uint8_t>(c.day));
    EXPECT_EQ(date.has_value(), c.valid) << c.year << "-" << c.month << "-" << c.day;
    if (date) {
      EXPECT_EQ(date->year(), c.year);
      EXPECT_EQ(date->month(), c.month);
      EXPECT_EQ(date->day(), c.day);
    }
  }
}

TEST(CivilDate, FromDays) {
  struct Case {
    std::int64_t days;
    const char* text;
  };
  // 19723 is 54 years of 365 days (19710) plus the 13 leap days from 1972 to 2020. Adding 31 + 28
  // gives 19782, the leap day of 2024.
  const Case cases[] = {
      {0, "1970-01-01"},       {-1, "1969-12-31"},      {19723, "2024-01-01"},
      {19782, "2024-02-29"},   {19783, "2024-03-01"},   {11016, "2000-02-29"},
      {-719162, "0001-01-01"}, {2932896, "9999-12-31"},
  };
  for (const auto& c : cases) {
    const auto date = civil_from_days(c.days);
    ASSERT_TRUE(date) << c.days;
    EXPECT_EQ(date->text(), c.text) << c.days;
  }
  // One day past either end gives no date. With the two extreme values, an offset added before the
  // range check could overflow.
  EXPECT_FALSE(civil_from_days(-719163));
  EXPECT_FALSE(civil_from_days(2932897));
  EXPECT_FALSE(civil_from_days(INT64_MAX));
  EXPECT_FALSE(civil_from_days(INT64_MIN));
}

// Every day of the calendar follows the one before it.
TEST(CivilDate, ConsecutiveDaysWalkTheWholeCalendar) {
  auto previous = *civil_from_days(-719162);
  for (std::int64_t days = -719161; days <= 2932896; ++days) {
    const auto date = civil_from_days(days);
    // The expected date comes from carrying by hand: after 2023-12-31 the day becomes 32, so it
    // turns to 1 and the month to 13, which turns to 1 in 2024.
    int y = previous.year(), m = previous.month(), d = previous.day() + 1;
    if (d > days_in_month(previous.year(), previous.month())) d = 1, ++m;
    if (m > 12) m = 1, ++y;
    // FAIL leaves the test at the first wrong day, so one error does not repeat over more than 3.6
    // million days.
    if (!date || date->year() != y || date->month() != m || date->day() != d) {
      FAIL() << days << " after " << previous.text();
    }
    previous = *date;
  }
  EXPECT_EQ(previous.text(), "9999-12-31");
}

TEST(CivilDate, Parse) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Several bad rows, such as "2024-01-5 " and the one ending in a two-byte character, are exactly
  // ten bytes long, so a length check alone would not reject them.
  const Case cases[] = {
      {"2024-01-05", true},  {"0001-01-01", true},   {"9999-12-31", true},  {"2024-02-29", true},
      {"2023-02-29", false}, {"2024-1-05", false},   {"2024-01-05 ", false}, {"2024/01/05", false},
      {"2024-13-01", false}, {"0000-01-01", false},  {"2024-00-10", false}, {"2024-01-00", false},
      {"", false},           {"+024-01-05", false},  {"2024-0a-05", false}, {"2024-01-5 ", false},
      {"2024-01-\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    const auto date = parse_date(c.text);
    EXPECT_EQ(date.has_value(), c.valid) << c.text;
    if (date) {
      EXPECT_EQ(date->text(), c.text);
    }
  }
}

TEST(CivilDate, TextAndOrder) {
  EXPECT_EQ(make_date(2024, 3, 9)->text(), "2024-03-09");
  EXPECT_EQ(make_date(7, 1, 2)->text(), "0007-01-02");
  EXPECT_EQ(fmt::format("{}", *make_date(2024, 12, 31)), "2024-12-31");
  EXPECT_LT(*make_date(2023, 12, 31), *make_date(2024, 1, 1));
  // The earlier date has the larger day here, so the month must be compared before the day.
  EXPECT_LT(*make_date(2024, 1, 31), *make_date(2024, 2, 1));
  EXPECT_LT(*make_date(2024, 2, 1), *make_date(2024, 2, 2));
  EXPECT_EQ(*make_date(2024, 2, 2), *parse_date("2024-02-02"));
}

TEST(CivilDate, TodayIsAPlausibleDate) {
  const auto utc = today_utc();
  const auto local = today_local();
  EXPECT_GE(utc.year(), 2024);
  // The local date is at most a day away from the UTC date.
  const auto earliest = civil_from_days(0);
  ASSERT_TRUE(earliest);
  EXPECT_LE(*earliest, local);
  // The years may differ by one around New Year: UTC can still be at 2024-12-31 when the local
  // date is 2025-01-01.
  EXPECT_LE(local.year(), utc.year() + 1);
  EXPECT_GE(local.year() + 1, utc.year());
}

TEST(CivilDate, FormatUtcTimeWritesTheUtcInstantAndClampsTheDate) {
  // Only the date is clamped; the time of day is still the seconds modulo 86400. UINT64_MAX leaves
  // 25215, which is 07:00:15.
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1709210096, "2024-02-29T12:34:56Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "9999-12-31T00:00:00Z"},  // 10000-01-01 is past the calendar
      {UINT64_MAX, "9999-12-31T07:00:15Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_time(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace lumaro::host_core
