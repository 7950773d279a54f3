// The power facility: a thread's request to keep the system and the displays awake
// (SetThreadExecutionState). The state belongs to the calling thread.
//
// Implementation: lm_power_sim (kept per thread by the simulated computer; an injected
// "SetThreadExecutionState" fault makes the call answer 0).
#pragma once

#include <cstdint>
#include <memory>

namespace lumaro::platform::power {

inline constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr std::uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr std::uint32_t ES_CONTINUOUS = 0x80000000;

class ExecutionState {
 public:
  virtual ~ExecutionState() = default;
  // The previous state, or 0 when the call failed.
  virtual std::uint32_t set_thread_execution_state(std::uint32_t flags) = 0;
};

}  // namespace lumaro::platform::power
