/*
 * Chooses the desktop at program start and builds the serving environment that fits it.
 * start_machine hands the choice to the graphics layer, logs it, stores it under a mutex and then
 * installs the encoders. machine_environment reads a copy of the stored choice and takes either
 * the X server's facilities or the simulated computer's. Power state, pool settings and the
 * outside driver are set the same way for both.
 */
#include "lumaro/cast_machine/machine.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "lumaro/base/mutex.h"
#include "lumaro/engine_platform/user_environment.h"
#include "lumaro/idd/idd_sim_root.h"
#include "lumaro/platform/cursor_linux.h"
#include "lumaro/platform/cursor_sim.h"
#include "lumaro/platform/device_io_sim.h"
#include "lumaro/platform/display_config_sim.h"
#include "lumaro/platform/graphics_linux.h"
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/platform/named_pipe_sim.h"
#include "lumaro/platform/pointer_input_linux.h"
#include "lumaro/platform/pointer_input_sim.h"
#include "lumaro/platform/power_sim.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/serve/host_log.h"
#include "lumaro/vdd/vdd_device.h"

namespace lumaro::cast_machine {

namespace graphics = platform::graphics::linux;

namespace {

struct Choice {
  base::Mutex mutex;
  graphics::DesktopBackend backend GUARDED_BY(mutex);
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
Choice& choice() {
  static Choice c;
  return c;
}

// Returns a copy, so the lock is not held while the caller opens devices.
graphics::DesktopBackend chosen_backend() {
  base::MutexLock lock(choice().mutex);
  return choice().backend;
}

// The outside display driver as the simulated computer in `root` has it: its pipe, its registry
// and its files; the host's own files in the user's app folder.
vdd::VddSystem outside_driver_system(const std::string& root) {
  vdd::VddSystem system;
  system.registry = platform::registry::sim::file_registry(root);
  system.pipes = std::make_shared<platform::named_pipe::sim::UnixPipes>(root);
  // Captures the root by value, because the function outlives this call inside `system`.
  system.local_path = [root](std::string_view windows_path) {
    return std::filesystem::path(platform::sim::sim_windows_path(root, windows_path));
  };
  system.app_folder = engine_platform::data_folder();
  return system;
}

}  // namespace

void start_machine(DesktopChoice desktop) {
  graphics::DesktopBackend backend;
  const char* root = std::getenv("LM_SIM_ROOT");
  // An unset variable and an empty one count alike; both fall through to the usual choice.
  if (desktop == DesktopChoice::sim_root_first && root && *root) {
    // Only the text is set. The kind keeps its default, which machine_environment treats as the
    // simulated computer.
    backend.text = fmt::format("the simulated computer at {} (LM_SIM_ROOT)", root);
  } else {
    backend = graphics::desktop_backend();
  }
  graphics::use_desktop_backend(backend);
  serve::host_log(fmt::format("host: desktop: {}", backend.text));
  {
    base::MutexLock lock(choice().mutex);
    // The move comes last because the graphics layer and the log line still need the value.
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
    // A reader that cannot be opened leaves the cursor unset and is not an error.
    if (reader) env.cursor = std::move(*reader);
    env.pointer_input = platform::pointer_input::linux::x11_pointer_input(backend.display);
  } else {
    env.device_io = idd::sim_root_device_io();
    env.display = platform::display_config::sim::sim_display_config(computer);
    env.cursor = platform::cursor::sim::sim_cursor_reader(computer);
    env.pointer_input = platform::pointer_input::sim::sim_pointer_input();
  }
  env.power = platform::power::sim::sim_execution_state(computer);
  env.pool = virtual_monitor::PoolSettings{};
  // `computer` may be null or have an empty root; then the general simulated root path is used.
  const std::string root = computer && !computer->root().empty() ? computer->root() : platform::sim::sim_root_path();
  // Nothing is opened here. Each call of the function builds the driver's system anew from its own
  // copy of the root.
  env.open_outside = [root] { return vdd::open_vdd(outside_driver_system(root)); };
  return env;
}

}  // namespace lumaro::cast_machine
