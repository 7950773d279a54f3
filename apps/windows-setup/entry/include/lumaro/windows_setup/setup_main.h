// The entry of `lumaro-setup`: parse, the gates before every changing step (elevation, the
// install folder, the global setup mutex), the step, the printed report and the exit code
// (0 done, 1 failed, 2 argument or folder error, 3 done but needs a restart, 4 not elevated).
//
// Steps never print; the report is printed after the step has returned. The host supplies the
// system and trust tables and the Windows facilities of the gates; the usage routine runs the
// `usage` subcommand. One thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumaro/windows_setup/setup_cli.h"
#include "lumaro/windows_setup/setup_host.h"

namespace lumaro::windows_setup {

inline constexpr std::uint32_t setup_mutex_wait_ms = 600000;

// The installer usage event routine: nothing or the refusal text.
using UsageRoutine = std::function<SetupResult<void>(const UsageCommand& command)>;

// `arguments` are the process's arguments without the program name.
int setup_main(std::span<const std::string> arguments, SetupHost& host, const UsageRoutine& usage, std::ostream& out,
               std::ostream& err);

// Where a step that only reads looks when this program runs outside the simulated computer.
inline constexpr std::string_view default_install_folder = "C:\\Program Files\\Lumaro";

// The --app-dir value, or this program's folder; the folder must be absolute.
SetupResult<std::string> resolve_app_folder(SetupHost& host, const std::optional<std::string>& app_dir);

// A held setup mutex, released (and closed) by release_setup_mutex.
struct SetupMutexHold {
  std::uint64_t handle = 0;
};
SetupResult<SetupMutexHold> take_setup_mutex(SetupHost& host, std::uint32_t wait_ms);
void release_setup_mutex(SetupHost& host, SetupMutexHold hold);

// Whether two absolute paths name the same folder: the drive letter without regard to case,
// every other component exactly, repeated separators and "." ignored.
bool same_folder(std::string_view a, std::string_view b);

// An absolute folder in one form: "." and empty components dropped, ".." folded (never above the
// drive or UNC share), no trailing separator except a drive's root. Any other text unchanged.
std::string normalise_folder(std::string_view folder);

}  // namespace lumaro::windows_setup
