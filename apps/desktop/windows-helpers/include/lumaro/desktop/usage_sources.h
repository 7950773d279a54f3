// The sources that usage analytics reads of the computer: today's date, the clock and the
// machine folder %ProgramData%\LumaroApp that the app shares with the setup helper. Pure
// functions of their inputs; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumaro::desktop {

// The local calendar time of a moment; nothing when it cannot be converted.
using LocalTime = std::function<std::optional<std::tm>(std::time_t)>;
LocalTime system_local_time();

// "YYYY-MM-DD": the local date of `now`, or the UTC date when the local one is not a valid date
// (no conversion, or a year, month or day out of range).
std::string usage_today(std::chrono::system_clock::time_point now, const LocalTime& local = system_local_time());

// Milliseconds since the UNIX epoch; 0 before 1970.
std::uint64_t usage_clock_ms(std::chrono::system_clock::time_point now);

}  // namespace lumaro::desktop
