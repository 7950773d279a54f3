/*
 * Assembles the relay's setup from the given parts and moves it into the relay. Handover and
 * devices go into the injector factory, so synthetic devices are created when that factory is
 * called, not while the setup is filled in.
 */
#include "lumaro/input/session_input.h"

#include "lumaro/input/synthetic_injector.h"

namespace lumaro::input {

host_core::InputRelay session_input_relay(std::shared_ptr<InputHandover> handover,
                                          std::shared_ptr<const host_core::InputModeSetting> mode,
                                          host_core::MonitorLocator locator, base::LineSink sink,
                                          std::shared_ptr<platform::pointer_input::PointerInputApi> devices) {
  host_core::InputRelaySetup setup;
  setup.mode = std::move(mode);
  setup.factory = synthetic_injector_factory(std::move(handover), std::move(devices));
  setup.locator = std::move(locator);
  setup.sink = sink ? std::move(sink) : host_core::stderr_line_sink();
  return host_core::InputRelay(std::move(setup));
}

}  // namespace lumaro::input
