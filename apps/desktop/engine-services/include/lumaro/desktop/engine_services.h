// The engine's USB watcher body over a USB bus: the platform's watcher loop with the engine's
// hooks, taking the engine's requests at every scan.
//
// The body runs on the engine's "usb-watcher" thread until the stop flag is set and then waits for
// the watcher's link threads. The bus and the clock must outlive every body made from them.
#pragma once

#include <memory>

#include "lumaro/host_app/service_threads.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/platform/usb.h"

namespace lumaro::desktop {

host_app::UsbWatcherBody usb_watcher_body(std::shared_ptr<platform::usb::UsbContext> bus,
                                          host_core::MonotonicClock* clock = nullptr);

}  // namespace lumaro::desktop
