// The display configuration of the simulated computer.
//
// Each monitor is a display target on its adapter (target id, EDID ids and friendly name from
// its MonitorSpec); each adapter has SimComputer's number of sources, whose GDI name is the
// device name of the attached monitor that shows it. QueryDisplayConfig lists the active paths first
// (one per attached monitor with a source, each with its source mode, shared by clones, and its
// target mode), then one inactive path for every other source of each monitor's adapter.
// SetDisplayConfig checks the supplied paths and modes as the system does (ERROR_INVALID_PARAMETER
// for a path or mode that names nothing, two active paths to one target, or no active path;
// ERROR_GEN_FAILURE for a target mode that a monitor with accepts_target_mode false refuses);
// applying moves, attaches and detaches the monitors at once (SimComputer::place_monitors) and
// records the flags under "SetDisplayConfig" (as "0x6a0").
//
// Injectable failures (SimComputer::inject_fault), by call: "GetDisplayConfigBufferSizes",
// "QueryDisplayConfig", "DisplayConfigGetDeviceInfo.target_name",
// "DisplayConfigGetDeviceInfo.source_name" (code 0: succeeds with an empty name),
// "SetDisplayConfig", "EnumDisplaySettingsExW" (any code: the call answers false).
#pragma once

#include <memory>

#include "lumaro/platform/display_config.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::display_config::sim {

std::shared_ptr<DisplayConfigApi> sim_display_config(std::shared_ptr<platform::sim::SimComputer> computer);

}  // namespace lumaro::platform::display_config::sim
