// This Linux computer as lumaro-cast sees it: the desktop it shows, its encoders, and the
// ServeEnvironment of its facilities.
//
// The desktop is the X server that DISPLAY names when it answers, else the simulated computer
// (LM_SIM_ROOT). Virtual monitors always live on the simulated computer: the own display driver
// is the root's driver daemon and the display configuration is the simulated computer's, so with
// the X desktop the X monitors can be mirrored but a virtual monitor is not one of them. There is
// no outside Virtual Display Driver on this computer.
//
// start_machine runs once per process at program start, on the main thread; machine_environment
// may be called after it from any thread and follows its desktop choice (the simulated computer
// when start_machine has not run).
#pragma once

#include "lumaro/serve/serve_host.h"

namespace lumaro::cast_machine {

// Chooses the desktop (the graphics layer's adapters follow it from now on), logs
// "host: desktop: {}" through host_log, and installs libavcodec's encoders as the transforms.
void start_machine();

// The device I/O of the simulated computer's driver daemon, its display configuration, the
// pointer of the chosen desktop (none when the X pointer cannot be read), its keep-awake state,
// and the pool's standard timings.
serve::ServeEnvironment machine_environment();

}  // namespace lumaro::cast_machine
