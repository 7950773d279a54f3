// This Linux computer as lumaro-cast sees it: the desktop it shows, its encoders, and the
// ServeEnvironment of its facilities.
//
// The desktop is the X server that DISPLAY names when it answers, else the simulated computer
// (LM_SIM_ROOT). The desktop app, whose window needs DISPLAY, shows the simulated computer
// whenever LM_SIM_ROOT names one. On the simulated computer the own display driver is the root's driver daemon
// and the display configuration is the computer's. An X server's monitors can only be mirrored:
// no display driver can add a monitor to it (the own driver counts as not installed) and there is
// no display configuration. There is no outside Virtual Display Driver on this computer.
//
// start_machine runs once per process at program start, on the main thread; machine_environment
// may be called after it from any thread and follows its desktop choice (the simulated computer
// when start_machine has not run).
#pragma once

#include <cstdint>

#include "lumaro/serve/serve_host.h"

namespace lumaro::cast_machine {

enum class DesktopChoice : std::uint8_t {
  display_first,     // the X server DISPLAY names when it answers, else the simulated computer
  sim_root_first,    // the simulated computer when LM_SIM_ROOT is set and not empty, else as above
};

// Chooses the desktop (the graphics layer's adapters follow it from now on), logs
// "host: desktop: {}" through host_log, and installs libavcodec's encoders as the transforms.
void start_machine(DesktopChoice choice = DesktopChoice::display_first);

// For the simulated computer: the device I/O of its driver daemon, its display configuration, its
// pointer and its synthetic pointer devices; for an X desktop: device I/O without drivers, the X
// pointer (none when it cannot be read) and touch and pen as the X pointer (XTEST). Both: the simulated computer's keep-awake state and the pool's standard timings.
serve::ServeEnvironment machine_environment();

}  // namespace lumaro::cast_machine
