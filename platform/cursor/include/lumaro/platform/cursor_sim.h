// The simulated computer's cursor as a CursorReader.
#pragma once

#include <memory>

#include "lumaro/platform/cursor.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::cursor::sim {

std::shared_ptr<CursorReader> sim_cursor_reader(std::shared_ptr<platform::sim::SimComputer> computer);

}  // namespace lumaro::platform::cursor::sim
