// The engine's USB watcher body over a USB bus: the platform's watcher loop with the engine's
// hooks, taking the engine's requests at every scan; and the desktop app's bus.
//
// The body runs on the engine's "usb-watcher" thread until the stop flag is set and then waits for
// the watcher's link threads. The bus and the clock must outlive every body made from them.
#pragma once

#include <memory>
#include <string>

#include "lumaro/host_app/service_threads.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/platform/usb.h"

namespace lumaro::desktop {

host_app::UsbWatcherBody usb_watcher_body(std::shared_ptr<platform::usb::UsbContext> bus,
                                          host_core::MonotonicClock* clock = nullptr);

// The bus the desktop app watches: the simulated computer's when LM_SIM_ROOT names one, else the
// computer's own through libusb; none when this build has no USB layer or libusb cannot start
// (`why` then says so).
std::shared_ptr<platform::usb::UsbContext> desktop_usb_bus(std::string* why = nullptr);

// The desktop app's USB watcher body over desktop_usb_bus; empty without a bus.
host_app::UsbWatcherBody desktop_usb_watcher();

}  // namespace lumaro::desktop
