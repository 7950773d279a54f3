#include "lumaro/desktop/engine_services.h"

#include "lumaro/platform/usb_watcher.h"

namespace lumaro::desktop {

host_app::UsbWatcherBody usb_watcher_body(std::shared_ptr<platform::usb::UsbContext> bus,
                                          host_core::MonotonicClock* clock) {
  return [bus = std::move(bus), clock](std::uint64_t host_id, host_app::UsbWatcherHooks hooks,
                                       base::Receiver<std::string> requests, const std::atomic<bool>& stop) {
    auto keys = std::make_shared<platform::usb::KeyChannel>();
    platform::usb::UsbWatcherInputs inputs;
    inputs.settings = platform::usb::UsbWatcherSettings::make(host_id);
    inputs.bus = bus.get();
    inputs.streams = std::move(hooks.on_stream);
    inputs.log = std::move(hooks.log);
    inputs.report = std::move(hooks.on_devices);
    inputs.requests = keys;
    inputs.stop = &stop;
    inputs.clock = clock;
    platform::usb::UsbWatcherLoop loop(std::move(inputs));
    while (!stop.load()) {
      while (auto key = requests.try_recv()) (void)keys->send(std::move(*key));
      loop.scan();
      loop.wait();
    }
    keys->close();
  };
}

}  // namespace lumaro::desktop
