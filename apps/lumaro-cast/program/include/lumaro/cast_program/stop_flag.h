// The stop flag of the runners that end on Ctrl+C (serve, virtual-display add, pair): one
// boolean in a shared cell, false at start, set once and never reset.
//
// install_stop_flag makes SIGINT, SIGTERM and SIGHUP (the console's Ctrl+C, closing and
// shut-down) handled events of the process: their handler only wakes a dedicated waiting thread,
// which exchanges the flag with true and, the first time, writes "host: stopping (Ctrl+C)" to
// standard error. That thread waits for events until the process ends (it is detached and holds
// only the flag and its wake-up pipe). One registration per process; a later one takes the
// events over. Programs started after it get the signals' default handling again.
#pragma once

#include <atomic>
#include <expected>
#include <memory>

#include "lumaro/serve/host_error.h"

namespace lumaro::cast_program {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The flag, or Failed with "cannot handle Ctrl+C: {}".
std::expected<StopFlag, serve::HostError> install_stop_flag();

}  // namespace lumaro::cast_program
