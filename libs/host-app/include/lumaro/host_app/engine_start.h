// start_engine: the engine's start inside an embedding program. Takes the instance lock and the
// engine log of the data folder, reads settings.ini, then starts "engine" (the streaming host:
// host_core::start_host with the engine's hooks, event sink and session observer) and "host-app"
// (the app thread), and answers the EngineHandle that drives them.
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
#include "lumaro/host_core/host_server.h"
#include "lumaro/host_core/input_mode.h"

namespace lumaro::host_app {

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.ini";
inline constexpr std::string_view LOCK_FILE_NAME = "instance.lock";
inline constexpr std::string_view LOGS_FOLDER_NAME = "logs";

struct EngineStartOptions {
  EngineConfig config;  // settings_path is set to the data folder's settings.ini
  std::shared_ptr<transport::PairingWindow> pairing;
  host_core::PlatformStarter* platform = nullptr;  // the host's serve entry; outlives the engine
  host_core::HostServerConfig server;
  host_core::HostServices* services = nullptr;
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

std::expected<std::unique_ptr<EngineHandle>, std::string> start_engine(EngineStartOptions options);

// The host core's orientation hooks over the shared registry.
class RegistryOrientationHooks final : public host_core::OrientationHooks {
 public:
  explicit RegistryOrientationHooks(std::shared_ptr<SharedOrientation> shared) : shared_(std::move(shared)) {}
  host_core::SessionOrientation orientation_for(const host_core::SecuredClient& client) override;
  void register_session(const host_core::SecuredClient&, std::shared_ptr<host_core::OrientationRequest>) override {}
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
