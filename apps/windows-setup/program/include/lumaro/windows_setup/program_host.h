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

std::unique_ptr<SetupHost> make_program_host();
UsageRoutine program_usage_routine();

// What main returns: `code`, or, while a usage send that the routine stopped waiting for is still
// running, the end of the process with `code` after its output is flushed and without the exit
// clean-up, which would tear down the TLS library under that send.
int end_program(int code);

}  // namespace lumaro::windows_setup
