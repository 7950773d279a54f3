#include "lumaro/cast_machine/machine.h"

#include <fmt/format.h>

#include <mutex>

#include "lumaro/idd/idd_sim_root.h"
#include "lumaro/platform/cursor_linux.h"
#include "lumaro/platform/cursor_sim.h"
#include "lumaro/platform/device_io_sim.h"
#include "lumaro/platform/display_config_sim.h"
#include "lumaro/platform/graphics_linux.h"
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/platform/power_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/serve/host_log.h"

namespace lumaro::cast_machine {

namespace graphics = platform::graphics::linux;

namespace {

struct Choice {
  std::mutex mutex;
  graphics::DesktopBackend backend;  // guarded by mutex
};

Choice& choice() {
  static Choice c;
  return c;
}

graphics::DesktopBackend chosen_backend() {
  std::lock_guard lock(choice().mutex);
  return choice().backend;
}

}  // namespace

void start_machine() {
  graphics::DesktopBackend backend = graphics::desktop_backend();
  graphics::use_desktop_backend(backend);
  serve::host_log(fmt::format("host: desktop: {}", backend.text));
  {
    std::lock_guard lock(choice().mutex);
    choice().backend = std::move(backend);
  }
  platform::media_foundation::linux::install_libavcodec_encoders();
}

serve::ServeEnvironment machine_environment() {
  const auto computer = platform::sim::SimComputer::current();
  const graphics::DesktopBackend backend = chosen_backend();
  serve::ServeEnvironment env;
  if (backend.kind == graphics::DesktopKind::XServer) {
    // No display driver offers its interface, and no display configuration stands for the X
    // server's monitors.
    env.device_io = std::make_shared<platform::device_io::sim::SimDeviceIo>();
    auto reader = platform::cursor::linux::open_x11_cursor_reader(backend.display);
    if (reader) env.cursor = std::move(*reader);
  } else {
    env.device_io = idd::sim_root_device_io();
    env.display = platform::display_config::sim::sim_display_config(computer);
    env.cursor = platform::cursor::sim::sim_cursor_reader(computer);
  }
  env.power = platform::power::sim::sim_execution_state(computer);
  env.pool = virtual_monitor::PoolSettings{};
  return env;
}

}  // namespace lumaro::cast_machine
