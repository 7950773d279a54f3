#include "lumaro/input/session_input.h"

#include "lumaro/input/monitor_locator.h"
#include "lumaro/input/synthetic_injector.h"

namespace lumaro::input {

host_core::InputRelay session_input_relay(std::shared_ptr<InputHandover> handover,
                                          std::shared_ptr<const host_core::InputModeSetting> mode,
                                          std::u16string monitor_device_name, base::LineSink sink) {
  host_core::InputRelaySetup setup;
  setup.mode = std::move(mode);
  setup.factory = synthetic_injector_factory(std::move(handover));
  setup.locator = monitor_locator(std::move(monitor_device_name));
  setup.sink = sink ? std::move(sink) : host_core::stderr_line_sink();
  return host_core::InputRelay(std::move(setup));
}

}  // namespace lumaro::input
