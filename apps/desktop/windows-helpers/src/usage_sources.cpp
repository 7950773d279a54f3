/*
 * Gives today's date as text and turns a clock reading into whole milliseconds, with a reading
 * before the epoch clamped to 0.
 */
#include "lumaro/desktop/usage_sources.h"

#include "lumaro/host_core/civil_date.h"

namespace lumaro::desktop {

std::string usage_today() { return host_core::today_local().text(); }

std::uint64_t usage_clock_ms(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace lumaro::desktop
