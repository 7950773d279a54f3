#include "lumaro/console_serve/serve_command.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "lumaro/cast_keys/pairing_commands.h"
#include "lumaro/console_serve/orientation_policy.h"
#include "lumaro/engine_platform/engine_platform.h"
#include "lumaro/base/thread.h"
#include "lumaro/host_core/host_advertisement.h"
#include "lumaro/platform/usb_watcher.h"
#ifdef LUMARO_HAVE_LIBUSB
#include "lumaro/platform/usb_linux.h"
#endif
#include "lumaro/serve/host_log.h"
#include "lumaro/transport/discovery.h"
#include "lumaro/usb_host/usb_serial.h"

namespace lumaro::console_serve {

namespace {

using serve::HostError;

#ifndef LUMARO_HAVE_LIBUSB
constexpr std::string_view NO_LIBUSB = "this build has no USB layer (libusb-1.0)";
#endif

// The running watcher: its stop flag and its thread, stopped and joined when dropped.
class UsbWatcherHandle final : public host_core::ServiceHandle {
 public:
  explicit UsbWatcherHandle(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  ~UsbWatcherHandle() override {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::jthread& thread() { return thread_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::jthread thread_;
};

HostError listen_error(const host_core::ListenError& error) {
  if (error.kind == host_core::ListenError::Kind::NoTransport) return HostError::failed(error.text());
  return HostError::cannot_listen(host_core::socket_address_text(error.address), fmt::format("{}", error.error));
}

std::optional<sockaddr_storage> local_of(const std::optional<host_core::Listener>& listener) {
  if (!listener) return std::nullopt;
  return listener->local;
}

// Whether the host streams virtual monitors and its pool holds any now.
bool holds_virtual_monitors(serve::ServeHost& host) {
  return host.with_source([](serve::HostSource& source) {
    const auto* virtual_source = std::get_if<std::unique_ptr<serve::VirtualSource>>(&source.value);
    if (virtual_source == nullptr || !*virtual_source) return false;
    return !(*virtual_source)->pool->in_use().empty() || !(*virtual_source)->lease.kept().empty();
  });
}

}  // namespace

std::optional<host_core::DeviceVideoSettings> FrameRatePolicy::settings_for(const host_core::SecuredClient&) {
  if (governor_) return std::nullopt;
  return host_core::DeviceVideoSettings{host_core::CodecChoice::automatic(), host_core::FrameRateChoice::fixed(max_fps_),
                                        std::nullopt};
}

std::string frame_rate_text(bool device_governor, std::uint32_t max_fps) {
  if (device_governor) {
    return fmt::format("frame rate: each panel's rate up to {} fps, lowered to 60 and 30 while a device drops frames",
                       max_fps);
  }
  return fmt::format("frame rate: each panel's rate up to {} fps, fixed (no device governor)", max_fps);
}

std::string orientation_line(cli::OrientationChoice orientation, bool follow_rotation) {
  const std::string_view follow = follow_rotation ? ", following each device's rotation" : "";
  switch (orientation) {
    case cli::OrientationChoice::Landscape: return fmt::format("orientation: every device in landscape{}", follow);
    case cli::OrientationChoice::Portrait:
      return fmt::format("orientation: every device in portrait{} (mirroring a landscape monitor letterboxes it)",
                         follow);
    case cli::OrientationChoice::Ask: break;
  }
  return fmt::format("orientation: asked here for each device{}", follow);
}

std::vector<std::string> listening_lines(const std::optional<sockaddr_storage>& network,
                                         const std::optional<sockaddr_storage>& stream,
                                         const std::optional<sockaddr_storage>& discovery,
                                         const std::optional<transport::HostRecord>& record) {
  std::vector<std::string> lines;
  if (network) {
    lines.push_back(fmt::format("host: listening on {} (network: TCP control, UDP video)",
                                host_core::socket_address_text(*network)));
  }
  if (stream) {
    lines.push_back(fmt::format("host: listening on {} (stream: control and video over one TCP connection)",
                                host_core::socket_address_text(*stream)));
  }
  if (discovery && record) {
    lines.push_back(fmt::format("host: answering discovery on {} (UDP) as \"{}\" (id {:016x})",
                                host_core::socket_address_text(*discovery), record->name, record->host_id));
  }
  return lines;
}

std::vector<std::string> usb_serial_filter(const std::vector<std::string>& serials) {
  std::vector<std::string> kept;
  for (const std::string& serial : serials) {
    if (std::ranges::none_of(kept, [&](const std::string& k) { return usb_host::equal_ignoring_ascii_case(k, serial); })) kept.push_back(serial);
  }
  return kept;
}

std::string usb_target_text(const std::vector<std::string>& filter) {
  if (filter.empty()) return "every Android device";
  if (filter.size() == 1) return fmt::format("only the Android device with USB serial {}", filter.front());
  return fmt::format("only the Android devices with USB serial {}", fmt::join(filter, " or "));
}

UsbWatcherSettings UsbWatcherSettings::make(std::string_view host_name, const std::vector<std::string>& usb_devices) {
  return UsbWatcherSettings{transport::DiscoveryConfig::for_name(host_name).host_id, usb_serial_filter(usb_devices)};
}

std::expected<std::unique_ptr<host_core::ServiceHandle>, std::string> spawn_usb_watcher(
    const UsbWatcherSettings& settings, std::shared_ptr<host_core::CableClientChannel> clients,
    std::shared_ptr<platform::usb::UsbContext> bus, base::LineSink log, host_core::MonotonicClock* clock) {
  if (!bus) {
#ifdef LUMARO_HAVE_LIBUSB
    auto context = platform::usb::linux::make_linux_usb_context();
    if (!context) return std::unexpected(context.error().text());
    bus = std::move(*context);
#else
    return std::unexpected(std::string(NO_LIBUSB));
#endif
  }
  platform::usb::UsbWatcherInputs inputs;
  inputs.settings = platform::usb::UsbWatcherSettings::make(settings.host_id);
  if (!settings.serials.empty()) inputs.settings.serials = settings.serials;
  inputs.bus = bus.get();
  inputs.streams = [clients](const std::string& name, transport::MuxStream stream) {
    host_core::ClientConnection connection;
    connection.peer = name;
    connection.transport = host_core::CableStream{std::move(stream), false};
    connection.kind = host_core::ClientKind::Usb;
    return clients->send(std::move(connection));
  };
  inputs.log = log ? std::move(log) : base::stderr_line_sink();
  inputs.clock = clock;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  inputs.stop = stop.get();
  auto handle = std::make_unique<UsbWatcherHandle>(stop);
  auto thread = base::start_thread("usb-watcher", [inputs = std::move(inputs), bus, stop]() mutable {
    platform::usb::run_usb_watcher(std::move(inputs));
  });
  if (!thread) return std::unexpected(thread.error().text());
  handle->thread() = std::move(*thread);
  return handle;
}

std::expected<std::unique_ptr<host_core::ServiceHandle>, std::string> spawn_usbmux_watcher(
    const usbmux::UsbmuxSettings& settings, std::shared_ptr<host_core::CableClientChannel> clients,
    base::LineSink log) {
  // The console has nobody to pick a device: each one is dialled when it is first reported.
  auto requests = std::make_shared<usbmux::UsbmuxRequests>();
  auto on_devices = [requests, seen = std::set<std::string>()](const std::vector<usbmux::UsbmuxDeviceRow>& rows) mutable {
    std::set<std::string> now;
    for (const auto& row : rows) {
      if (!seen.contains(row.id)) requests->send(row.id);
      now.insert(row.id);
    }
    seen = std::move(now);
  };
  auto watcher = usbmux::start_usbmux_watcher(settings, std::move(clients), std::move(log), on_devices, requests);
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  return std::unique_ptr<host_core::ServiceHandle>(std::move(*watcher));
}

namespace {

// The usbmux watcher beside the USB watcher, only when the server takes cable streams.
std::unique_ptr<host_core::ServiceHandle> start_usbmux_for_serve(const host_core::HostServer& server,
                                                                 const ServeConsole& console, const base::LineSink& err) {
  if (!server.cable) return nullptr;
  usbmux::UsbmuxSettings settings;
  if (console.usbmux_service) settings.service_address = *console.usbmux_service;
  auto watcher = spawn_usbmux_watcher(settings, server.cable, err);
  if (watcher) return std::move(*watcher);
  base::Logger(err).log("host: no iPad or iPhone cable: cannot start the usbmux watcher: {}", watcher.error());
  return nullptr;
}

}  // namespace

CommandResult run_server_until_stopped(host_core::HostServer& server, host_core::HostPlatform& host,
                                       const std::atomic<bool>& stop, const base::LineSink& log) {
  auto served = host_core::serve_until_stopped(server, host, stop, log);
  if (served) return {};
  if (served.error().kind == host_core::ServeError::Kind::ThreadStart) {
    return std::unexpected(HostError::failed(fmt::format("cannot start a thread: {}", served.error().text)));
  }
  return std::unexpected(HostError::failed(std::move(served.error().text)));
}

CommandResult run_serve_command(const cli::ServeArgs& args, const std::atomic<bool>& stop,
                                const serve::ServeEnvironment& env, const ServeConsole& console) {
  const base::LineSink err = console.err ? console.err : base::stderr_line_sink();
  const base::Logger log(err);
  const std::string host_name = console.host_name.empty() ? transport::computer_host_name() : console.host_name;

  // 1. The host.
  auto input_mode = std::make_shared<host_core::InputModeSetting>(serve::input_mode_of(args.input));
  const host_core::Instant origin = (env.clock != nullptr ? *env.clock : host_core::system_clock()).now();
  auto host = serve::serve_setup(args, origin, input_mode, env);
  if (!host) return std::unexpected(std::move(host.error()));

  // 2. Discovery.
  std::optional<transport::DiscoveryConfig> discovery;
  if (cli::is_on(args.discovery)) {
    discovery = transport::DiscoveryConfig::for_name(host_name);
    discovery->language = engine_platform::host_language_tag(
        console.environment ? console.environment : engine_platform::system_environment());
    if (console.discovery_bind) discovery->bind = *console.discovery_bind;
  }

  // 3. The keyring; pairing events are printed from now on.
  auto window = cast_keys::open_serve_keys(args.keys.keys_file, args.pairing_code, args.usb_confirm, err);
  if (!window) return std::unexpected(std::move(window.error()));

  // 4. The listeners.
  host_core::HostServerConfig config;
  config.network_listen = args.listen.to_sockaddr();
  config.stream_listen.reset();
  if (args.mux_listen) config.stream_listen = args.mux_listen->to_sockaddr();
  config.cable_clients = cli::is_on(args.usb);
  config.discovery = discovery;
  config.timeouts = console.timeouts;
  auto server = host_core::open_listeners(config, *window, console.timeouts);
  if (!server) return std::unexpected(listen_error(server.error()));

  // 5. The orientation and frame-rate policies. The questions outlive the server's use of them.
  const bool follow = cli::is_on(args.follow_rotation);
  OrientationQuestions questions(console.input ? console.input : fd_line_input(STDIN_FILENO), err);
  std::shared_ptr<OrientationPolicy> orientation;
  switch (args.orientation) {
    case cli::OrientationChoice::Ask: orientation = OrientationPolicy::asking(follow, questions.hook()); break;
    case cli::OrientationChoice::Portrait: orientation = OrientationPolicy::fixed(Orientation::portrait, follow); break;
    case cli::OrientationChoice::Landscape:
      orientation = OrientationPolicy::fixed(Orientation::landscape, follow);
      break;
  }
  (*server)->orientation = orientation;
  (*server)->device_settings = std::make_shared<FrameRatePolicy>(cli::is_on(args.device_governor), args.max_fps);

  // 6.-8. What the host will do.
  log.log("host: {}", orientation_line(args.orientation, follow));
  log.log("host: {}", frame_rate_text(cli::is_on(args.device_governor), args.max_fps));
  const host_core::ListenerAddresses listeners = (*server)->listener_addresses();
  std::optional<sockaddr_storage> responder;
  std::optional<transport::HostRecord> record;
  if ((*server)->discovery && (*server)->discovery_config) {
    if (auto local = (*server)->discovery->local_address()) responder = *local;
    record = transport::host_record_for_listeners(*(*server)->discovery_config, listeners.network, listeners.stream);
  }
  for (const std::string& line : listening_lines(local_of((*server)->network), local_of((*server)->stream),
                                                 responder, record)) {
    log.line(line);
  }

  // 9. DNS-SD, only with a host record to announce.
  std::unique_ptr<dns_sd::DnsSdRegistration> advertisement;
  if (record) {
    auto functions = console.dns_sd ? console.dns_sd() : engine_platform::dns_sd_functions();
    if (functions) {
      advertisement = host_core::advertise_host(functions, **server, err);
    } else {
      log.line(fmt::format("host: not advertised over Bonjour: {}", engine_platform::NO_DNS_SD_TEXT));
    }
  }

  // 10. USB.
  std::unique_ptr<host_core::ServiceHandle> usb_watcher;
  if ((*server)->cable) {
    const UsbWatcherSettings settings = UsbWatcherSettings::make(host_name, args.usb_devices);
    auto watcher = spawn_usb_watcher(settings, (*server)->cable, console.usb, err, console.usb_clock);
    if (watcher) {
      usb_watcher = std::move(*watcher);
      log.log("host: watching USB for {} (Android Open Accessory)", usb_target_text(settings.serials));
    } else {
      log.log("host: USB is off: cannot start watching USB: {}", watcher.error());
    }
  }
  std::unique_ptr<host_core::ServiceHandle> usbmux_watcher = start_usbmux_for_serve(**server, console, err);

  // 11. Serving.
  CommandResult result = run_server_until_stopped(**server, **host, stop, err);
  questions.stop();

  // 12.-13. The virtual monitors go with the host.
  const bool had_monitors = holds_virtual_monitors(**host);
  host->reset();
  if (had_monitors) serve::host_log("host: removed the virtual monitors");
  log.line("host: stopped");

  // 14.
  usbmux_watcher.reset();
  usb_watcher.reset();
  advertisement.reset();
  server->reset();
  return result;
}

}  // namespace lumaro::console_serve
