// CivilDate: a Gregorian calendar date in the years 1 to 9999 without a date library.
//
// A CivilDate that exists is valid: every way to make one checks its parts and answers
// std::nullopt otherwise. Values are plain and thread-safe; `today_utc` and `today_local`
// read the clocks and never fail (they fall back as documented).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/base/error.h"  // fmt prints a CivilDate as its text()

namespace lumaro::host_core {

class CivilDate {
 public:
  std::uint16_t year() const { return year_; }
  std::uint8_t month() const { return month_; }
  std::uint8_t day() const { return day_; }

  // YYYY-MM-DD, each part zero-padded.
  std::string text() const;

  // By year, then month, then day (the member order).
  auto operator<=>(const CivilDate&) const = default;

 private:
  friend std::optional<CivilDate> make_date(std::uint16_t, std::uint8_t, std::uint8_t);
  CivilDate(std::uint16_t y, std::uint8_t m, std::uint8_t d) : year_(y), month_(m), day_(d) {}

  std::uint16_t year_;
  std::uint8_t month_;
  std::uint8_t day_;
};

bool is_leap_year(std::uint16_t year);
// 28 to 31; 0 for a month outside 1..12.
std::uint8_t days_in_month(std::uint16_t year, std::uint8_t month);

// Nothing when any part is out of range (year 1..9999, month 1..12, day within the month).
std::optional<CivilDate> make_date(std::uint16_t year, std::uint8_t month, std::uint8_t day);

// The date `days` days after 1970-01-01 (before it when negative); nothing outside 1..9999.
std::optional<CivilDate> civil_from_days(std::int64_t days);

// Exactly the ten ASCII bytes YYYY-MM-DD of a valid date, else nothing.
std::optional<CivilDate> parse_date(std::string_view text);

// UNIX seconds as "YYYY-MM-DDTHH:MM:SSZ" in UTC; a date past 9999-12-31 is written 9999-12-31
// (with the time of day of `unix_seconds`).
std::string format_utc_time(std::uint64_t unix_seconds);

// Today from the system clock in UTC; 1970-01-01 when the clock is out of range.
CivilDate today_utc();
// Today in the local time zone; today_utc() when the local date cannot be read.
CivilDate today_local();

}  // namespace lumaro::host_core
