/*
 * Converts between day counts, Unix seconds, clock readings, ten-character text and calendar
 * dates. The conversions meet in make_date, which admits only days that exist in years 1 to 9999.
 * Parsing and day conversion answer nullopt for input outside that range, whereas format_utc_time
 * and the two today functions fall back to another date, so their callers get a value whatever the
 * input or clock says.
 */
#include "lumaro/host_core/civil_date.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace lumaro::host_core {

std::string CivilDate::text() const { return fmt::format("{:04}-{:02}-{:02}", year_, month_, day_); }

bool is_leap_year(std::uint16_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

std::uint8_t days_in_month(std::uint16_t year, std::uint8_t month) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap_year(year) ? 29 : 28;
    default: return 0;
  }
}

std::optional<CivilDate> make_date(std::uint16_t year, std::uint8_t month, std::uint8_t day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return CivilDate(year, month, day);
}

namespace {

// Floor division for a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Division truncates toward zero, so a negative inexact quotient must drop by one: -1 / 146097
  // gives 0 and becomes -1. Without this, day counts before the first era would yield a negative
  // doe.
  std::int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

}  // namespace

// Howard Hinnant's civil-from-days, counted from 1970-01-01.
std::optional<CivilDate> civil_from_days(std::int64_t days) {
  std::int64_t z = 0;
  // Moves the origin to 1 March of year 0, so that a leap day falls at the end of a counted year.
  // For days = 0, z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives 1
  // January 1970.
  if (__builtin_add_overflow(days, std::int64_t{719468}, &z)) return std::nullopt;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                   // 0..146096
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // 0..365, from March
  const std::int64_t mp = (5 * doy + 2) / 153;                                 // 0..11
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Must precede the narrowing casts: year 65537 would wrap to 1 and pass make_date.
  if (year < 1 || year > 9999) return std::nullopt;
  return make_date(static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                   static_cast<std::uint8_t>(day));
}

std::string format_utc_time(std::uint64_t unix_seconds) {
  constexpr std::uint64_t DAY = 86400;
  const std::uint64_t seconds = unix_seconds % DAY;
  std::optional<CivilDate> date = civil_from_days(static_cast<std::int64_t>(unix_seconds / DAY));
  // Beyond year 9999 the date stays at the last day while the time of day still follows the input.
  if (!date) date = make_date(9999, 12, 31);
  return fmt::format("{}T{:02}:{:02}:{:02}Z", date->text(), seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::optional<CivilDate> parse_date(std::string_view text) {
  // The fixed length keeps every index below within the text.
  if (text.size() != 10) return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
  };
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = digits(0, 4);
  const auto month = digits(5, 2);
  const auto day = digits(8, 2);
  if (!year || !month || !day) return std::nullopt;
  // Four digits fit 16 bits and two fit 8, so nothing is cut off here. A well-formed but
  // impossible date such as 2023-02-29 is refused by make_date.
  return make_date(static_cast<std::uint16_t>(*year), static_cast<std::uint8_t>(*month),
                   static_cast<std::uint8_t>(*day));
}

CivilDate today_utc() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) seconds = 0;
  if (auto date = civil_from_days(seconds / 86400)) return *date;
  return *make_date(1970, 1, 1);
}

CivilDate today_local() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) != nullptr) {
    // tm_year counts from 1900 and tm_mon from 0. Both are range-checked before being narrowed.
    const long year = static_cast<long>(local.tm_year) + 1900;
    const int month = local.tm_mon + 1;
    if (year >= 1 && year <= 9999 && month >= 1 && month <= 12 && local.tm_mday >= 1 &&
        local.tm_mday <= 31) {
      if (auto date = make_date(static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                                static_cast<std::uint8_t>(local.tm_mday))) {
        return *date;
      }
    }
  }
  return today_utc();
}

}  // namespace lumaro::host_core
