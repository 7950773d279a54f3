// The engine's start inside the desktop app: the host keys of the data folder, the in-process
// serve host and the engine threads, with the Shell's observer; and the body of the thread
// "engine-start" that puts the started engine into the Shell's slot.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lumaro/desktop/shell.h"
#include "lumaro/engine_platform/engine_platform.h"
#include "lumaro/platform/network_monitor.h"
#include "lumaro/platform/registry.h"
#include "lumaro/host_app/engine.h"
#include "lumaro/host_app/engine_config.h"
#include "lumaro/host_app/service_threads.h"
#include "lumaro/serve/serve_host.h"

namespace lumaro::desktop {

// The account start the engine runs once it has started, with the host keyring.
using AccountStartHook = std::function<void(std::shared_ptr<transport::Keyring> keyring)>;

// What the engine start takes from the computer besides the Shell's folders.
struct EngineSystem {
  std::shared_ptr<platform::registry::Registry> registry;  // the cable set-up records; none: no records
  // The network monitor the watcher polls; empty: no "network-watch" thread.
  std::function<std::unique_ptr<platform::network_monitor::NetworkMonitor>()> network_monitor;
  engine_platform::SystemSources sources;  // DNS-SD and the environment; empty: the system's
  // The in-process serve host's facilities, made on the host start's thread; empty: the
  // computer's (cast_machine::machine_environment).
  std::function<serve::ServeEnvironment()> serve_environment;
  // The body of the host's "usb-watcher" thread; empty: no USB watcher.
  host_app::UsbWatcherBody usb_watcher;
};

// The desktop app's steps on a new engine configuration, in this order: DNS-SD when the system
// has it, the user's language for discovery, cable streams as the platform sets them, the network
// watcher (none for a loopback test platform, which keeps the engine's listeners, discovery and
// search to 127.0.0.1), the cable set-up records.
void configure_engine(host_app::EngineConfig& config, const engine_platform::EnginePlatform& platform,
                      const EngineSystem& system);

// The engine over the Shell's folders, described to the engine as the desktop app: the host keys
// of the data folder, DNS-SD when the system has it, the user's language, the network watcher,
// the cable set-up records, and the in-process serve host with the computer's facilities, its
// input mode from the serve options, and the host services (discovery responder, DNS-SD
// advertisement, cable watchers) as the configuration sets them. The account start runs once the
// engine runs, with its keyring; a start that fails never runs it. The error's text on failure
// ("KIVO is already running" when another process holds the data folder).
[[nodiscard]] std::expected<std::unique_ptr<host_app::Engine>, std::string> create_engine(
    const std::shared_ptr<Shell>& shell, const AccountStartHook& account_start, const EngineSystem& system);

// create_engine, then Shell::install_engine; an engine the closed slot refuses is stopped. A
// failed start closes the slot, logs "app: the engine did not start: <error>" and sends the
// failed state.
void start_engine_thread(const std::shared_ptr<Shell>& shell, const AccountStartHook& account_start,
                         const EngineSystem& system);

}  // namespace lumaro::desktop
