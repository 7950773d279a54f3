#include "lumaro/desktop/usage_sources.h"

#include <fmt/format.h>

namespace lumaro::desktop {
namespace {

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid_date(const std::tm& t) {
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = t.tm_year + 1900;
  if (year < 1 || year > 9999 || t.tm_mon < 0 || t.tm_mon > 11) return false;
  const int days = DAYS[t.tm_mon] + (t.tm_mon == 1 && leap_year(year) ? 1 : 0);
  return t.tm_mday >= 1 && t.tm_mday <= days;
}

}  // namespace

LocalTime system_local_time() {
  return [](std::time_t moment) -> std::optional<std::tm> {
    std::tm local{};
    if (!localtime_r(&moment, &local)) return std::nullopt;
    return local;
  };
}

std::string usage_today(std::chrono::system_clock::time_point now, const LocalTime& local) {
  const std::time_t moment = std::chrono::system_clock::to_time_t(now);
  std::optional<std::tm> date = local ? local(moment) : std::nullopt;
  if (!date || !valid_date(*date)) {
    std::tm utc{};
    date = gmtime_r(&moment, &utc) ? std::optional(utc) : std::nullopt;
  }
  if (!date) return "1970-01-01";
  return fmt::format("{:04}-{:02}-{:02}", date->tm_year + 1900, date->tm_mon + 1, date->tm_mday);
}

std::uint64_t usage_clock_ms(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace lumaro::desktop
