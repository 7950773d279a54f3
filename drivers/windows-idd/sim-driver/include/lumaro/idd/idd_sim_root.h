// The display driver's device interface on the simulated computer at a root folder: the device
// I/O that the hosts' default entry points use. Handles reach the root's lumaro-sim-driver
// program, started on first use: LM_SIM_DRIVER names it, else the one beside this program, else
// the one of this build. The interface is offered while the root's device tree holds the
// driver's device (platform::setup_api::display_driver_offered).
#pragma once

#include <memory>
#include <string>

#include "lumaro/platform/device_io.h"

namespace lumaro::idd {

// The interface path of the root driver program's one device, as the simulated class extension names it.
inline constexpr std::u16string_view kSimInterfacePath = u"\\\\?\\ROOT#DISPLAY#0000";

// The root's device I/O; `root` empty: sim_root_path().
std::shared_ptr<platform::device_io::DeviceIo> sim_root_device_io(std::string root = {});

// Where the driver program is found.
std::string sim_driver_program();

}  // namespace lumaro::idd
