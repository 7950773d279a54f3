/*
 * Builds the engine's platform record in two layers: build_platform fills in texts and hooks, and
 * build_app_platform takes that record and wraps its configure hook in a longer one. Building
 * reads neither the environment nor DNS-SD; that waits until the configure hook runs, and the
 * keyring is opened when open_keys is called. The hooks own what they capture, so the record may
 * outlive the arguments it was built from.
 */
#include "lumaro/engine_platform/engine_platform.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "lumaro/base/panic.h"
#include "lumaro/engine_platform/host_keyring.h"
#include "lumaro/platform/dns_service_linux.h"

namespace lumaro::engine_platform {

std::shared_ptr<dns_sd::DnsSd> dns_sd_functions() {
  static std::once_flag once;
  static std::shared_ptr<dns_sd::DnsSd> functions;
  // Concurrent first callers wait here for the one opening. A null result is kept like any other,
  // so later calls do not try again.
  std::call_once(once, [] { functions = dns_sd::open_dns_sd(platform::dns_service::linux::open_dns_service_linux()); });
  return functions;
}

EnginePlatform build_platform(std::optional<std::filesystem::path> data_folder, SystemSources sources) {
  EnginePlatform p;
  p.firewall_hint = std::string(FIREWALL_HINT);
  p.usb_cable_hint = std::string(USB_CABLE_HINT);
  p.data_folder = std::move(data_folder);
  p.serve_args = embedded_serve_args;
  p.open_keys = [](const std::filesystem::path& folder, std::string host_name, std::uint64_t host_id,
                   const base::LineSink& log) {
    return open_host_keys(folder / HOST_KEYS_FILE_NAME, std::move(host_name), host_id, HOST_PAIRING_SETTINGS, log);
  };
  p.client_name = std::string(DEFAULT_CLIENT_NAME);
  p.configure = [sources = std::move(sources)](PlatformEngineSettings& config) {
    // Both settings are assigned on each run, also with nothing, so a language tag set earlier
    // does not survive an environment that names no language.
    config.dns_sd = sources.dns_sd ? sources.dns_sd() : dns_sd_functions();
    config.language_tag = host_language_tag(sources.environment ? sources.environment : system_environment());
  };
  p.library_folder_layout = false;
  return p;
}

EnginePlatform build_app_platform(std::optional<std::filesystem::path> data_folder, AppOptions options,
                                  SystemSources sources) {
  EnginePlatform p = build_platform(std::move(data_folder), std::move(sources));
  p.client_name = std::move(options.client_name);
  // The old hook is moved into inner before the new one is assigned to p.configure, so the wrapper
  // does not call itself.
  p.configure = [inner = std::move(p.configure), thread_setup = std::move(options.thread_setup),
                 cable_devices = std::move(options.cable_devices),
                 app = std::move(options.configure), loopback = options.loopback_test,
                 cable_streams = options.cable_streams](PlatformEngineSettings& config) {
    inner(config);
    // A null provider leaves the setting as it is, while the two flags below are written on each
    // run.
    if (thread_setup) config.thread_setup = thread_setup;
    if (cable_devices) config.cable_devices = cable_devices;
    config.loopback_only = loopback;
    // Loopback wins: loopback_test with cable_streams both true gives cable_streams false.
    config.cable_streams = cable_streams && !loopback;
    if (app) app(config);
  };
  return p;
}

cli::ServeArgs embedded_serve_args(const std::filesystem::path& metrics_folder) {
  // native() hands on the path's own bytes, so a folder name that is not UTF-8 stays unchanged.
  const std::array<std::string, 4> args{std::string(cli::PROGRAM_NAME), "serve", "--metrics-dir",
                                        metrics_folder.native()};
  auto parsed = cli::validate_cli(args);
  // The fixed list always parses to serve.
  if (!parsed || !std::holds_alternative<cli::ServeArgs>(parsed->command)) {
    base::panic("the embedded serve arguments do not parse to serve");
  }
  return std::get<cli::ServeArgs>(std::move(parsed->command));
}

}  // namespace lumaro::engine_platform
