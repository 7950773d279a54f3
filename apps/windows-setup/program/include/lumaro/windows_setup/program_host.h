// What the lumaro-setup program hands its entry: the host of this computer and the installer
// usage event routine.
#pragma once

#include <memory>

#include "lumaro/windows_setup/setup_host.h"
#include "lumaro/windows_setup/setup_main.h"

namespace lumaro::windows_setup {

std::unique_ptr<SetupHost> make_program_host();
UsageRoutine program_usage_routine();

}  // namespace lumaro::windows_setup
