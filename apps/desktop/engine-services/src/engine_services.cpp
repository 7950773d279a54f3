/*
 * Runs the platform's USB watcher loop for the engine and chooses the bus that it watches. The
 * body moves the engine's hooks into the loop's inputs, then passes on waiting requests, scans and
 * waits in turn until the stop flag is set. The desktop variant gives an empty body when there is
 * no bus.
 */
#include "lumaro/desktop/engine_services.h"

#include <cstdlib>

#include "lumaro/platform/usb_sim_root.h"
#include "lumaro/platform/usb_watcher.h"
#ifdef LUMARO_HAVE_LIBUSB
#include "lumaro/platform/usb_linux.h"
#endif

namespace lumaro::desktop {

host_app::UsbWatcherBody usb_watcher_body(std::shared_ptr<platform::usb::UsbContext> bus,
                                          host_core::MonotonicClock* clock) {
  return [bus = std::move(bus), clock](std::uint64_t host_id, host_app::UsbWatcherHooks hooks,
                                       base::Receiver<std::string> requests, const std::atomic<bool>& stop) {
    auto keys = std::make_shared<platform::usb::KeyChannel>();
    platform::usb::UsbWatcherInputs inputs;
    inputs.settings = platform::usb::UsbWatcherSettings::make(host_id);
    inputs.settings.switch_on_request = true;  // a phone switches when the user connects it
    // Only a raw pointer goes into the inputs; the shared_ptr captured by the lambda keeps the bus
    // alive while the loop runs.
    inputs.bus = bus.get();
    inputs.streams = std::move(hooks.on_stream);
    inputs.log = std::move(hooks.log);
    inputs.report = std::move(hooks.on_devices);
    inputs.requests = keys;
    inputs.stop = &stop;
    inputs.clock = clock;
    platform::usb::UsbWatcherLoop loop(std::move(inputs));
    // Requests are drained before the scan so that it can already act on them. The flag is read
    // once a round, so a stop during a scan takes effect after the wait.
    while (!stop.load()) {
      while (auto key = requests.try_recv()) (void)keys->send(std::move(*key));
      loop.scan();
      loop.wait();
    }
    keys->close();
  };
}

std::shared_ptr<platform::usb::UsbContext> desktop_usb_bus(std::string* why) {
  // A variable that is set but empty counts as not set.
  if (const char* root = std::getenv("LM_SIM_ROOT"); root && *root) {
    return std::make_shared<platform::usb::sim::SimRootUsbContext>(root);
  }
#ifdef LUMARO_HAVE_LIBUSB
  auto context = platform::usb::linux::make_linux_usb_context();
  if (context) return std::shared_ptr<platform::usb::UsbContext>(std::move(*context));
  if (why) *why = context.error().text();
#else
  if (why) *why = "this build has no USB layer (libusb-1.0)";
#endif
  return nullptr;
}

host_app::UsbWatcherBody desktop_usb_watcher() {
  auto bus = desktop_usb_bus();
  if (!bus) return {};
  return usb_watcher_body(std::move(bus));
}

}  // namespace lumaro::desktop
