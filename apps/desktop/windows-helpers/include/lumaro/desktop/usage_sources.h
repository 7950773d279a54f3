// The sources that usage analytics reads of the computer: today's date, the clock and the
// machine folder %ProgramData%\LumaroApp that the app shares with the setup helper. Pure
// functions of their inputs; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumaro::desktop {

// "YYYY-MM-DD": today's local date, or the UTC date when the local one cannot be read.
std::string usage_today();

// Milliseconds since the UNIX epoch; 0 before 1970.
std::uint64_t usage_clock_ms(std::chrono::system_clock::time_point now);

// %ProgramData%\LumaroApp as the setup helper resolves it: a Windows path lies on the simulated
// computer's drives (LM_SIM_ROOT), a path of this system is taken as it is; nothing when
// ProgramData is unset or empty.
std::optional<std::filesystem::path> usage_machine_folder(const std::optional<std::string>& program_data);

}  // namespace lumaro::desktop
