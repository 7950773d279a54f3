// The runners of lumaro-cast that inspect or exercise the display side without serving a device:
// list-monitors, list-encoders, virtual-display status and virtual-display add.
//
// Results go to the output's `out` sink (standard output); the pool's set-up lines go through
// host_log and a failed Enter watch to `err` (standard error). Every runner gives success or the
// HostError the program's exit code comes from, with no output of its own after a failure.
// `env` must hold the device interfaces, and the display configuration when a driver is there.
// Threads: the runners run on the calling thread; `add` watches standard input on a "stdin"
// thread that shares only the stop flag and is joined before the runner returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/capture/graphics_device.h"
#include "lumaro/cast_keys/pairing_commands.h"
#include "lumaro/cast_program/stop_flag.h"
#include "lumaro/cli/cli.h"
#include "lumaro/serve/host_error.h"
#include "lumaro/serve/serve_host.h"
#include "lumaro/vdd/vdd_settings.h"

namespace lumaro::cast_program {

using cast_keys::CommandOutput;
using cast_keys::CommandResult;

// "{index}: {gdi name}  {w}x{h} at ({left}, {top})  on {adapter}", or the no-monitor line.
std::vector<std::string> monitor_lines(const std::vector<capture::MonitorOutput>& monitors);

// The outside driver's part of `virtual-display status`: where the settings come from, whether
// the file broke off, the counts and one line per mode.
std::vector<std::string> vdd_status_lines(const vdd::VddSettings& settings, std::string_view settings_source);

// The checks of `add`: width even and 640..7680, height even and 480..4320, refresh
// 24000..240000 mHz; the Failed text otherwise.
std::expected<void, serve::HostError> check_display_request(std::uint32_t width, std::uint32_t height,
                                                            std::uint64_t refresh_mhz);

CommandResult list_monitors_command(const CommandOutput& output = CommandOutput::standard());
CommandResult list_encoders_command(const cli::ListEncodersArgs& args,
                                    const CommandOutput& output = CommandOutput::standard());
CommandResult virtual_display_status_command(const cli::StatusArgs& args, const serve::ServeEnvironment& env,
                                             const CommandOutput& output = CommandOutput::standard());
// Keeps the monitor until a line arrives on standard input or `stop` is set.
CommandResult virtual_display_add_command(const cli::AddDisplayArgs& args, const StopFlag& stop,
                                          const serve::ServeEnvironment& env,
                                          const CommandOutput& output = CommandOutput::standard());

}  // namespace lumaro::cast_program
