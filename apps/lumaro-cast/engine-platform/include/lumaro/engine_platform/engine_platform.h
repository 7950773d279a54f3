// EnginePlatform: what an embedding app hands the host app engine so that the engine runs the
// serve host in its own process: the hint texts it shows for network and cable problems, the
// client's name, an optional data folder, the folder-layout flag, and three hooks (the serve
// options of the in-process host, the opening of the host's keyring, and the steps that adjust
// the engine's configuration).
//
// The record owns its texts and hooks; the hooks keep what they capture. Nothing here starts a
// thread; the engine calls the hooks from its start-up. Nothing fails but for exhausted memory,
// except open_keys, which gives the keyring's error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/cli/cli.h"
#include "lumaro/dns_sd/dns_sd.h"
#include "lumaro/engine_platform/user_environment.h"
#include "lumaro/transport/pairing_window.h"

namespace lumaro::engine_platform {

inline constexpr std::string_view FIREWALL_HINT =
    "Allow KIVO through Windows Firewall: set this network to Private (Settings > Network & internet > the "
    "connection > Private network). If it already is, run the KIVO installer again to restore its firewall rules.";
inline constexpr std::string_view USB_CABLE_HINT =
    "Unlock the device and accept the prompt on it. On Windows the cable also needs USB debugging on, no other "
    "program using it (stop adb with adb kill-server), and the USB accessory driver, which the KIVO installer adds.";
inline constexpr std::string_view DEFAULT_CLIENT_NAME = "WinUI app";

// Held while a thread is prepared; dropping it undoes the preparation.
class ThreadGuard {
 public:
  virtual ~ThreadGuard() = default;
};

// Prepares the calling thread for the engine's work (the desktop app initialises COM there).
class ThreadSetupProvider {
 public:
  virtual ~ThreadSetupProvider() = default;
  virtual std::unique_ptr<ThreadGuard> prepare_thread() = 0;
};

// Lists the USB devices bound to the accessory driver, as the setup helper recorded them.
class CableDeviceProvider {
 public:
  virtual ~CableDeviceProvider() = default;
  virtual std::vector<std::string> bound_devices() = 0;
};

// The platform's engine settings that the configure steps set; all unset by default. The app copies
// them into its engine's own configuration.
struct PlatformEngineSettings {
  std::optional<std::string> language_tag;  // sent in discovery's host information record
  std::shared_ptr<dns_sd::DnsSd> dns_sd;
  std::shared_ptr<ThreadSetupProvider> thread_setup;
  std::shared_ptr<CableDeviceProvider> cable_devices;
  // Off: no sessions over cables.
  bool cable_streams = true;
  // A loopback test engine: it listens on 127.0.0.1 with system-chosen ports, has no stream
  // listener, answers discovery on 127.0.0.1 with a system-chosen port, searches no addresses,
  // has no sessions over cables and no network watcher.
  bool loopback_only = false;
};
using ServeArgsHook = std::function<cli::ServeArgs(const std::filesystem::path& metrics_folder)>;
using OpenKeysHook = std::function<std::expected<std::shared_ptr<transport::PairingWindow>, std::string>(
    const std::filesystem::path& data_folder, std::string host_name, std::uint64_t host_id,
    const base::LineSink& log)>;
using ConfigureHook = std::function<void(PlatformEngineSettings&)>;

struct EnginePlatform {
  std::string firewall_hint;
  std::string usb_cable_hint;
  std::optional<std::filesystem::path> data_folder;  // none: the engine's default folder
  ServeArgsHook serve_args;
  OpenKeysHook open_keys;
  std::string client_name;
  ConfigureHook configure;
  bool library_folder_layout = false;
};

// What the embedding app adds; the desktop app gives all three providers and hooks, with the
// loopback test off and cable streams on.
struct AppOptions {
  std::string client_name;
  std::shared_ptr<ThreadSetupProvider> thread_setup;
  std::shared_ptr<CableDeviceProvider> cable_devices;
  ConfigureHook configure;
  bool loopback_test = false;  // on: the configure steps keep the engine to loopback (loopback_only)
  bool cable_streams = true;   // off: the configure steps turn cable streams off
};

// Where the configure steps read the system: the DNS service functions (loaded once per process)
// and the environment for the language tag. Tests replace them.
struct SystemSources {
  std::function<std::shared_ptr<dns_sd::DnsSd>()> dns_sd;  // empty: the system's functions
  EnvLookup environment;                                  // empty: system_environment()
};

// The system's DNS service functions, loaded on first use and shared; none without a daemon.
std::shared_ptr<dns_sd::DnsSd> dns_sd_functions();
// Why dns_sd_functions gives none on this computer.
inline constexpr std::string_view NO_DNS_SD_TEXT = "this computer has no DNS-SD (avahi-daemon does not answer)";

// Configure steps: the DNS-SD backend (or none), then the host language tag (or none).
EnginePlatform build_platform(std::optional<std::filesystem::path> data_folder, SystemSources sources = {});
// build_platform's record with the options' client name, and configure steps added after its
// own: the thread set-up provider, the cable-device provider, the loopback test and cable
// streams flags, then the app's own hook.
EnginePlatform build_app_platform(std::optional<std::filesystem::path> data_folder, AppOptions options,
                                  SystemSources sources = {});

// What `lumaro-cast serve --metrics-dir <folder>` parses to; the folder goes through as a path.
cli::ServeArgs embedded_serve_args(const std::filesystem::path& metrics_folder);

}  // namespace lumaro::engine_platform
