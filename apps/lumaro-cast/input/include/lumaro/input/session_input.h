// The input relay of one session of the Windows host: synthetic devices on the desktop's
// pointer-input facility (the simulated computer's when none is given) behind the host's
// InputHandover, the streamed monitor's locator, the host's shared input mode, and the given
// line sink (standard error when none is given). The relay then belongs to the session's input
// thread.
#pragma once

#include <memory>
#include <string>

#include "lumaro/base/log.h"
#include "lumaro/host_core/input_mode.h"
#include "lumaro/host_core/input_relay.h"
#include "lumaro/input/input_handover.h"
#include "lumaro/platform/pointer_input.h"

namespace lumaro::input {

host_core::InputRelay session_input_relay(std::shared_ptr<InputHandover> handover,
                                          std::shared_ptr<const host_core::InputModeSetting> mode,
                                          host_core::MonitorLocator locator, base::LineSink sink = {},
                                          std::shared_ptr<platform::pointer_input::PointerInputApi> devices = nullptr);

}  // namespace lumaro::input
