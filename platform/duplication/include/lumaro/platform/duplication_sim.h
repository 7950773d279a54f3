// What only the simulated duplication layer offers: the duplication of a simulated monitor
// (made by the simulated outputs of lm_graphics_sim) and the simulated performance counter.
//
// A simulated duplication takes, at each acquisition, one event of its monitor's script
// (SimComputer::script) and reports what changed since its last frame; a new duplication
// reports the current image, pointer and shape first. Waiting uses the computer's clock.
#pragma once

#include <cstdint>
#include <memory>

#include "lumaro/platform/duplication.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::duplication::sim {

// A duplication of the ticket's monitor that makes its desktop images on `device` in
// `image_format` (87, or 24 for a 10-bit desktop).
graphics::ComPtr<DxgiOutputDuplication> make_sim_duplication(std::shared_ptr<platform::sim::SimComputer> computer,
                                                             platform::sim::DuplicationTicket ticket,
                                                             graphics::ComPtr<graphics::D3dDevice> device,
                                                             std::uint32_t image_format);

// The computer's performance counter at 10 MHz. An injected "QueryPerformanceFrequency" fault
// makes the frequency unreadable.
std::shared_ptr<PerformanceCounter> sim_performance_counter(std::shared_ptr<platform::sim::SimComputer> computer);

}  // namespace lumaro::platform::duplication::sim
