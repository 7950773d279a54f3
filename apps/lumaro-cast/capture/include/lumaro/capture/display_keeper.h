// DisplayKeeper: keeps the displays and the system awake while a session streams. The state
// belongs to the calling thread, so both operations are called on the same thread.
//
// ExecutionStateKeeper does it through the power facility's thread execution state.
#pragma once

#include <expected>
#include <memory>

#include "lumaro/base/error.h"
#include "lumaro/platform/power.h"

namespace lumaro::capture {

class DisplayKeeper {
 public:
  virtual ~DisplayKeeper() = default;
  virtual std::expected<void, base::TextError> keep_displays_on() = 0;
  virtual void allow_displays_off() = 0;
};

class ExecutionStateKeeper final : public DisplayKeeper {
 public:
  explicit ExecutionStateKeeper(std::shared_ptr<platform::power::ExecutionState> state) : state_(std::move(state)) {}

  // "SetThreadExecutionState refused to keep the displays on" when the call answers 0.
  std::expected<void, base::TextError> keep_displays_on() override;
  void allow_displays_off() override;

 private:
  std::shared_ptr<platform::power::ExecutionState> state_;
};

}  // namespace lumaro::capture
