// The simulated computer's execution state as an ExecutionState.
#pragma once

#include <memory>

#include "lumaro/platform/power.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::power::sim {

std::shared_ptr<ExecutionState> sim_execution_state(std::shared_ptr<platform::sim::SimComputer> computer);

}  // namespace lumaro::platform::power::sim
