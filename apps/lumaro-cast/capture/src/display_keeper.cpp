/*
 * Asks Windows to keep the displays and the system awake until the request is withdrawn.
 */
#include "lumaro/capture/display_keeper.h"

namespace lumaro::capture {

std::expected<void, base::TextError> ExecutionStateKeeper::keep_displays_on() {
  if (state_->set_thread_execution_state(platform::power::ES_CONTINUOUS | platform::power::ES_DISPLAY_REQUIRED |
                                         platform::power::ES_SYSTEM_REQUIRED) == 0) {
    return std::unexpected(base::TextError{"SetThreadExecutionState refused to keep the displays on"});
  }
  return {};
}

// Execution state belongs to the calling thread, so this clears only requests made on the same
// one.
void ExecutionStateKeeper::allow_displays_off() { state_->set_thread_execution_state(platform::power::ES_CONTINUOUS); }

}  // namespace lumaro::capture
