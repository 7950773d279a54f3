/*
 * Adapts the simulated computer to the ExecutionState interface: the adapter shares ownership of
 * the computer and passes the flags on unchanged, so the previous state or the 0 of a failed call
 * comes straight from the simulation.
 */
#include "lumaro/platform/power_sim.h"

using namespace lumaro::platform::sim;

namespace lumaro::platform::power::sim {

namespace {

class SimExecutionState final : public ExecutionState {
 public:
  explicit SimExecutionState(std::shared_ptr<SimComputer> computer) : computer_(std::move(computer)) {}
  std::uint32_t set_thread_execution_state(std::uint32_t flags) override {
    return computer_->set_thread_execution_state(flags);
  }

 private:
  std::shared_ptr<SimComputer> computer_;
};

}  // namespace

std::shared_ptr<ExecutionState> sim_execution_state(std::shared_ptr<SimComputer> computer) {
  return std::make_shared<SimExecutionState>(std::move(computer));
}

}  // namespace lumaro::platform::power::sim
