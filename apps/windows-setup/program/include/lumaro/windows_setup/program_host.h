// What the lumaro-setup program hands its entry: the host of this computer and the installer
// usage event routine.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lumaro/windows_setup/setup_host.h"
#include "lumaro/windows_setup/setup_main.h"

namespace lumaro::windows_setup {

// %ProgramData%\LumaroApp: a Windows path is placed on the sandbox computer's drives, a path of
// this system is taken as it is; nothing when ProgramData is unset or empty.
std::optional<std::filesystem::path> installer_machine_folder(const std::optional<std::string>& program_data);

std::unique_ptr<SetupHost> make_program_host();
UsageRoutine program_usage_routine();

}  // namespace lumaro::windows_setup
