// The sources that usage analytics reads of the computer: today's date and the clock. Any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lumaro::desktop {

// "YYYY-MM-DD": today's local date, or the UTC date when the local one cannot be read.
std::string usage_today();

// Milliseconds since the UNIX epoch; 0 before 1970.
std::uint64_t usage_clock_ms(std::chrono::system_clock::time_point now);

}  // namespace lumaro::desktop
