// start_engine: the engine's start inside an embedding program, in this order: the instance
// lock of the data folder, the engine log and the "started" line, the host keys (open_keys, with
// the engine log as their log sink), the configuration step (configure), settings.ini, the
// pairing hook, then the threads "engine" (the streaming host: host_core::start_host with the
// engine's hooks, services, event sink and session observer), "device-search", "network-watch"
// (with a network watcher) and "host-app" (the app thread). Answers the EngineHandle that drives
// them.
//
// Errors: the lock's text ("KIVO is already running" while another engine holds it; nothing is
// written then but the lock file), "cannot open the log: {}", "cannot open the keys: {}" (also
// logged as "app: cannot open the keys: {}") and "cannot start: {}" for a thread that cannot
// start (also logged as "app: cannot start: {}"). The configuration step runs only once the keys
// are open, so it never runs for a start that fails before.
//
// The embedding program's observer gets every update on the app thread; log lines are also
// written to the engine log before the observer sees them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "lumaro/host_app/engine.h"
#include "lumaro/host_app/host_app.h"
#include "lumaro/host_app/service_threads.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/host_core/input_mode.h"

namespace lumaro::host_app {

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.ini";
inline constexpr std::string_view LOCK_FILE_NAME = "instance.lock";
inline constexpr std::string_view LOGS_FOLDER_NAME = "logs";

// Opens the host keys of the data folder for the host name and id of the discovery settings;
// the error's text otherwise.
using OpenKeys = std::function<std::expected<std::shared_ptr<transport::PairingWindow>, std::string>(
    const std::filesystem::path& data_folder, const std::string& host_name, std::uint64_t host_id,
    const base::LineSink& log)>;

struct EngineStartOptions {
  // keyring and settings_path are set by the start (the keyring of the opened keys, the data
  // folder's settings.ini) before `configure` sees it.
  EngineConfig config;
  std::string version;                     // the program's, in "app: Lumaro {version} started ({client})"
  std::string client_text{"desktop app"};  // the client in that line
  OpenKeys open_keys;                       // empty: `pairing` as given
  std::shared_ptr<transport::PairingWindow> pairing;
  std::function<void(EngineConfig&)> configure;     // the embedding app's configuration step
  host_core::PlatformStarter* platform = nullptr;  // the host's serve entry; outlives the engine
  // Owned by the handle from the start on and freed once its app thread has ended (on a failed
  // start, when the start returns): what `platform` points into, such as the serve starter.
  std::shared_ptr<void> keep_alive;
  // Made with the started handle, which holds what it answers until stop drops it, before the
  // engine's threads end: a hook into the engine, such as the route of the host's log lines.
  std::function<std::shared_ptr<void>(Engine& engine)> hook;
  std::optional<host_core::HostServerConfig> server;  // none: host_server_config of the configuration
  // None: EngineHostServices over the configuration, with `usb_watcher` as its USB watcher body.
  host_core::HostServices* services = nullptr;
  UsbWatcherBody usb_watcher;  // empty: no USB watcher
  std::filesystem::path data_folder;
  EngineObserver observer;
  host_core::MonotonicClock* clock = nullptr;  // none: the system clock
  WallClock wall_clock;                        // empty: the system clock
  host_core::Instant media_origin{};           // the host's session media clock origin
  InviteStarter start_invite;                  // empty: invite_device on an "invite" thread
  // The host's input mode: set to off while touch and pen input is turned off, back to its
  // mode at the start otherwise. None: the engine keeps only its own flag.
  std::shared_ptr<host_core::InputModeSetting> input_mode;
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(10);
  // Starts the service threads with the app thread's sender in place of the default ones
  // ("device-search" on the configured targets, "network-watch" when a watcher is offered); the
  // handles stop their threads when dropped, which the app thread does as it shuts down.
  std::function<std::vector<std::shared_ptr<void>>(const CommandSender&)> start_services;
  std::function<void()> wake_search;  // with start_services: the search's wake (Refresh and shutdown)
};

// "invite": the invitation of `request` through `invite` (empty: the network's), setting the
// request's finished flag as it ends, also when the invitation ends by an exception, which is
// dropped. Nothing when the thread cannot start.
std::optional<std::jthread> start_invite_worker(InviteRequest request, std::chrono::nanoseconds timeout,
                                                InviteFunction invite = {});

// The streaming host's listeners and services as the configuration sets them: the control
// listener on `listen`, the stream listener on `mux_listen`, the cable channel with
// `cable_streams`, the discovery responder with `discovery` when `discovery_enabled`, the DNS-SD
// advertisement with `dns_sd`, the usbmux watcher with `usbmux` and `cable_streams`.
host_core::HostServerConfig host_server_config(const EngineConfig& config);

std::expected<std::unique_ptr<EngineHandle>, std::string> start_engine(EngineStartOptions options);

// The host core's orientation hooks over the shared registry.
class RegistryOrientationHooks final : public host_core::OrientationHooks {
 public:
  explicit RegistryOrientationHooks(std::shared_ptr<SharedOrientation> shared) : shared_(std::move(shared)) {}
  host_core::SessionOrientation orientation_for(const host_core::SecuredClient& client) override;
  void register_session(const host_core::SecuredClient&, std::shared_ptr<host_core::OrientationRequest>) override {}
  std::optional<protocol::Orientation> device_rotated(const transport::PublicKey& device,
                                                      protocol::Orientation reported) override;
  void set_mirroring(bool mirroring) override;

 private:
  std::shared_ptr<SharedOrientation> shared_;
};

// The host core's device-settings hooks over the stream preferences.
class PreferenceSettingsHooks final : public host_core::DeviceSettingsHooks {
 public:
  explicit PreferenceSettingsHooks(std::shared_ptr<SharedStreamPreferences> preferences)
      : preferences_(std::move(preferences)) {}
  std::optional<host_core::DeviceVideoSettings> settings_for(const host_core::SecuredClient& client) override;

 private:
  std::shared_ptr<SharedStreamPreferences> preferences_;
};

// A host report as the app thread's command.
EngineCommand engine_command_of(host_core::EngineCommand report);

}  // namespace lumaro::host_app
