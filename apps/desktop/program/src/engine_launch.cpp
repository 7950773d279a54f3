/*
 * Builds the desktop app's engine and hands it to the Shell. start_engine_thread times the work
 * and calls create_engine, which gathers the start options and passes configure_engine along as a
 * callback for the engine start to run on its configuration. The serve starter and the engine
 * options share one time origin and one input mode object, and the keyring travels from the
 * callback to the account start through a shared holder. The order matters: the engine starts,
 * then the account start runs, and only then is the engine offered to the Shell's slot, which may
 * refuse it.
 */
#include "lumaro/desktop/engine_launch.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "lumaro/base/log.h"
#include "lumaro/cast_machine/machine.h"
#include "lumaro/desktop/app_records.h"
#include "lumaro/desktop/windows_helpers.h"
#include "lumaro/engine_host/host_log_route.h"
#include "lumaro/engine_host/serve_starter.h"
#include "lumaro/engine_platform/engine_platform.h"
#include "lumaro/engine_platform/host_keyring.h"
#include "lumaro/host_app/engine_config.h"
#include "lumaro/host_app/engine_start.h"
#include "lumaro/host_app/ui_records.h"
#include "lumaro/host_app/ui_view.h"

namespace lumaro::desktop {
namespace {

// The cast drops the fraction: 1999 microseconds count as 1 ms.
long long whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

void configure_engine(host_app::EngineConfig& config, const engine_platform::EnginePlatform& platform,
                      const EngineSystem& system) {
  engine_platform::PlatformEngineSettings configured;
  // A platform without a configure step leaves the settings at their defaults, which are then
  // copied below like any others.
  if (platform.configure) platform.configure(configured);
  config.dns_sd = configured.dns_sd;
  config.discovery.language = configured.language_tag;
  config.cable_streams = configured.cable_streams;
  // This has to follow the general copies above, because it overrides one of them: cable streams
  // set to true there end up false here. Loopback also wins over a supplied network monitor, which
  // is then ignored.
  if (configured.loopback_only) {
    // Port 0 lets the system pick a free port, so no fixed port has to be available.
    config.listen = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
    config.mux_listen.reset();
    config.discovery.bind = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
    // A list that is set but empty differs from an unset one: unset keeps the broadcast targets,
    // empty means no device is searched for.
    config.discovery_targets = std::vector<sockaddr_storage>{};
    config.cable_streams = false;
  } else if (system.network_monitor) {
    config.network_watcher = network_watcher_factory(system.network_monitor);
  }
  if (system.registry) {
    // The callback holds its own reference to the registry, so it may outlive `system`. It reads
    // the records at each call, so devices recorded after this step are still found.
    config.cable_setup_records = [registry = system.registry] { return read_cable_set_up_devices(*registry); };
  }
}

std::expected<std::unique_ptr<host_app::Engine>, std::string> create_engine(const std::shared_ptr<Shell>& shell,
                                                                          const AccountStartHook& account_start,
                                                                          const EngineSystem& system) {
  const AppFolders& folders = shell->folders();
  engine_platform::AppOptions app;
  app.client_name = "desktop app";
  app.loopback_test = false;
  app.cable_streams = true;
  const engine_platform::EnginePlatform platform =
      engine_platform::build_app_platform(std::nullopt, std::move(app), system.sources);

  // One moment serves both the starter and the engine's media origin below, so the two count time
  // from the same zero.
  const auto origin = host_core::system_clock().now();
  const cli::ServeArgs serve_args = platform.serve_args(folders.metrics);
  // The starter and the engine options receive the same object, so a mode changed through one is
  // seen by the other.
  auto input_mode = std::make_shared<host_core::InputModeSetting>(serve::input_mode_of(serve_args.input));
  auto starter = std::make_shared<engine_host::ServeStarter>(
      serve_args, origin, input_mode,
      system.serve_environment ? system.serve_environment : engine_host::EnvironmentSource(cast_machine::machine_environment));

  host_app::EngineStartOptions options;
  options.config = host_app::EngineConfig::make(host_app::discovery_defaults(), nullptr);
  options.config.firewall_hint = platform.firewall_hint;
  options.config.usb_prompt_hint = platform.usb_cable_hint;
  options.version = std::string(APP_VERSION);
  options.client_text = platform.client_name;
  options.open_keys = platform.open_keys;
  // The account service starts only once the engine runs, with the keyring the configuration
  // step saw (the host keys are open by then).
  auto keyring = std::make_shared<std::shared_ptr<transport::Keyring>>();
  // Platform and system are captured by copy, so the callback does not depend on this function's
  // arguments. The holder is shared instead, so the keyring stored here can be read after the
  // start returns.
  options.configure = [platform, system, keyring](host_app::EngineConfig& config) {
    configure_engine(config, platform, system);
    *keyring = config.keyring;
  };
  options.usb_watcher = system.usb_watcher;
  // The raw pointer must be taken before the next line moves the starter away, or it would be
  // null. keep_alive then owns the object this pointer refers to.
  options.platform = starter.get();
  options.keep_alive = std::move(starter);
  // The host's log lines go to the engine log until the engine stops.
  options.hook = [](host_app::Engine& engine) { return std::make_shared<engine_host::HostLogRoute>(engine); };
  options.data_folder = folders.data;
  options.observer = engine_observer(shell);
  options.media_origin = origin;
  options.input_mode = input_mode;
  auto handle = host_app::start_engine(std::move(options));
  if (!handle) return std::unexpected(handle.error());
  // Runs before the engine is in the Shell's slot, so the hook must work from the keyring it is
  // given and not expect an installed engine.
  if (account_start) account_start(*keyring);
  return std::unique_ptr<host_app::Engine>(std::move(*handle));
}

void start_engine_thread(const std::shared_ptr<Shell>& shell, const AccountStartHook& account_start,
                         const EngineSystem& system) {
  const auto began = std::chrono::steady_clock::now();
  auto engine = create_engine(shell, account_start, system);
  if (!engine) {
    // The log line carries the prefix, while the last argument is the bare error text.
    fail_engine_start(*shell, "app: the engine did not start: " + engine.error(), engine.error());
    return;
  }
  // A returned engine means the slot was already closed. Ownership is back here, so this thread
  // has to stop the engine, and no "engine up" line is logged.
  if (auto refused = shell->install_engine(std::move(*engine))) {
    refused->stop();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // The first time counts from this thread's start, the second from the Shell's: a thread that
  // begins 300 ms after the Shell and needs 900 ms logs 900 and 1200. The program test waits for
  // the words "app: engine up in ".
  shell->log("app: engine up in " + std::to_string(whole_ms(now - began)) + " ms (" +
             std::to_string(whole_ms(now - shell->started_at())) + " ms after start)");
}

}  // namespace lumaro::desktop
