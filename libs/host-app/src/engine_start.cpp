#include "lumaro/host_app/engine_start.h"

#include <fmt/format.h>

#include "lumaro/base/thread.h"
#include "lumaro/host_app/observe.h"
#include "lumaro/host_app/service_threads.h"
#include "lumaro/transport/device_search.h"

namespace lumaro::host_app {
namespace {

// The pairing hook: every pairing event becomes a pairing step.
void post_pairing_steps(transport::PairingWindow& pairing, const std::shared_ptr<EngineSink>& sink) {
  pairing.set_observer([sink](const transport::PairingEvent& e) {
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, transport::pairing_event::CodeShown>) {
            sink->post(command::Pairing{pairing_step::CodeShown{ev.device_name, std::string(ev.code.as_str())}});
          } else if constexpr (std::is_same_v<T, transport::pairing_event::CodeClosed>) {
            sink->post(command::Pairing{pairing_step::WindowClosed{}});
          } else if constexpr (std::is_same_v<T, transport::pairing_event::Paired>) {
            sink->post(command::Pairing{pairing_step::Paired{ev.record.name, ev.record.key}});
          } else if constexpr (std::is_same_v<T, transport::pairing_event::WrongCode>) {
            sink->post(command::Pairing{pairing_step::WrongCode{ev.device_name, ev.tries_left}});
          } else {
            sink->post(command::Pairing{pairing_step::KeyChanged{ev.device_name, ev.new_key, ev.stored_key}});
          }
        },
        e);
  });
}

// The engine log in `logs`, with the "started" line written.
std::expected<std::shared_ptr<EngineLog>, std::string> open_started_log(const EngineStartOptions& options,
                                                                         const std::filesystem::path& logs) {
  auto log = options.wall_clock ? open_engine_log(logs, options.wall_clock) : open_engine_log(logs);
  if (!log) return std::unexpected(fmt::format("cannot open the log: {}", log.error().text()));
  std::shared_ptr<EngineLog> engine_log = *log;
  engine_log->write_line(fmt::format("app: Lumaro {} started ({})", options.version, options.client_text));
  return engine_log;
}

// With open_keys: the host keys, which log to the engine log, become the pairing.
std::expected<void, std::string> open_host_keys(EngineStartOptions& options, const std::shared_ptr<EngineLog>& engine_log) {
  if (!options.open_keys) return {};
  const auto& discovery = options.config.discovery;
  auto keys = options.open_keys(options.data_folder, discovery.name, discovery.host_id,
                                [engine_log](std::string_view line) { engine_log->write_line(line); });
  if (!keys) {
    engine_log->write_line("app: cannot open the keys: " + keys.error());
    return std::unexpected("cannot open the keys: " + keys.error());
  }
  options.pairing = std::move(*keys);
  return {};
}

// The configuration step over the keys' keyring and the data folder's settings.ini, then the
// settings read from that file.
HostSettings configure_engine(EngineStartOptions& options, const std::shared_ptr<EngineLog>& engine_log) {
  options.config.settings_path = options.data_folder / SETTINGS_FILE_NAME;
  options.config.keyring = options.pairing->shared_keyring();
  if (options.configure) options.configure(options.config);
  return read_settings_file(*options.config.settings_path,
                            [&engine_log](std::string_view line) { engine_log->write_line(line); });
}

// What the host keeps for its whole run: its hooks, failure sink, session observer and, without
// the embedding program's, its services.
struct HostParts {
  RegistryOrientationHooks orientation;
  PreferenceSettingsHooks settings;
  EngineStartFailureSink failures;
  EngineSessionObserver observer;
  std::optional<EngineHostServices> services;
};

struct HostWiring {
  std::shared_ptr<HostParts> parts;
  std::shared_ptr<host_core::HostEnvironment> environment;
};

// The host's environment: the hooks over the shared registries, its reports and log lines as
// commands on `sink`, its services, failure sink and session observer.
HostWiring wire_host(EngineStartOptions& options, const std::shared_ptr<EngineSink>& sink, const CommandSender& sender,
                     const std::shared_ptr<SharedOrientation>& orientation,
                     const std::shared_ptr<SharedStreamPreferences>& preferences, host_core::EngineWaiter& waiter) {
  auto keyring = options.pairing->shared_keyring();
  auto parts = std::make_shared<HostParts>(HostParts{
      RegistryOrientationHooks(orientation), PreferenceSettingsHooks(preferences), EngineStartFailureSink(sink),
      EngineSessionObserver(sink, waiter.stop_flag(),
                            ObserverSettings{options.clock, options.media_origin,
                                             [keyring](const transport::PublicKey& key) -> std::optional<std::uint64_t> {
                                               auto peer = keyring->find_peer(key);
                                               if (!peer) return std::nullopt;
                                               return peer->device_id;
                                             }}),
      std::nullopt});
  auto orientation_hooks = std::shared_ptr<host_core::OrientationHooks>(parts, &parts->orientation);
  auto settings_hooks = std::shared_ptr<host_core::DeviceSettingsHooks>(parts, &parts->settings);
  auto environment = std::make_shared<host_core::HostEnvironment>(*options.platform, options.pairing, waiter);
  environment->orientation = orientation_hooks;
  environment->device_settings = settings_hooks;
  environment->engine = [sink](host_core::EngineCommand report) { sink->post(engine_command_of(std::move(report))); };
  environment->log = [sink](std::string_view line) { sink->post(command::LogText{std::string(line)}); };
  if (!options.services) parts->services.emplace(options.config, sender, std::move(options.usb_watcher));
  environment->services = options.services ? options.services : &*parts->services;
  environment->events = &parts->failures;
  environment->observer = &parts->observer;
  return HostWiring{std::move(parts), std::move(environment)};
}

// The app thread's setup but for what the service threads give: the observer writes log lines to
// the engine log before the embedding program's observer sees them.
HostAppSetup app_setup(EngineStartOptions& options, const std::shared_ptr<EngineLog>& engine_log, HostSettings settings,
                       const std::shared_ptr<SharedOrientation>& orientation,
                       const std::shared_ptr<SharedStreamPreferences>& preferences, const CommandSender& sender,
                       const std::shared_ptr<host_core::EngineWaiter>& waiter) {
  HostAppSetup setup;
  setup.config = options.config;
  setup.observer = [engine_log, observer = std::move(options.observer)](EngineUpdate update) {
    if (const auto* line = std::get_if<LogUpdate>(&update)) engine_log->write_line(line->line);
    if (observer) observer(std::move(update));
  };
  setup.pairing = options.pairing;
  setup.settings = std::move(settings);
  setup.orientation = orientation;
  setup.preferences = preferences;
  setup.commands = sender;
  const auto invitation_timeout = options.config.invitation_timeout;
  setup.start_invite = options.start_invite ? std::move(options.start_invite) : [invitation_timeout](InviteRequest r) {
    return start_invite_worker(std::move(r), invitation_timeout);
  };
  setup.wake_start = [waiter] { waiter->wake(); };
  if (options.input_mode) {
    setup.input_allowed_changed = [mode = options.input_mode, configured = options.input_mode->get()](bool allowed) {
      mode->set(allowed ? configured : host_core::InputMode::off);
    };
  }
  return setup;
}

// The embedding program's services, or "device-search", then "network-watch" when a watcher is
// offered (setting options.wake_search to the search's wake). A thread that cannot start calls
// `stop_host`, then drops the services already started.
std::expected<std::vector<std::shared_ptr<void>>, base::ThreadStartError> start_service_threads(
    EngineStartOptions& options, const CommandSender& sender, const std::function<void()>& stop_host) {
  if (options.start_services) return options.start_services(sender);
  std::vector<std::shared_ptr<void>> services;
  auto [wake, wakes] = base::make_channel<SearchWake>();
  SearchSeams seams;
  seams.clock = options.clock;
  auto search = DeviceSearch::start(options.config, sender, std::move(wakes), seams);
  if (!search) {
    stop_host();
    return std::unexpected(search.error());
  }
  services.push_back(std::shared_ptr<DeviceSearch>(std::move(*search)));
  options.wake_search = [wake = std::make_shared<base::Sender<SearchWake>>(std::move(wake))] {
    (void)wake->send(SearchWake{});
  };
  if (options.config.network_watcher) {
    auto watch = options.clock ? NetworkWatch::start(options.config.network_watcher, sender, *options.clock)
                               : NetworkWatch::start(options.config.network_watcher, sender);
    if (!watch) {
      stop_host();
      services.clear();
      return std::unexpected(watch.error());
    }
    services.push_back(std::shared_ptr<NetworkWatch>(std::move(*watch)));
  }
  return services;
}

// The body of "host-app": the host stops with the engine's stop flag, before its thread is
// joined. An app that fails by an exception stops the host and drops the services.
void run_app_thread(HostAppSetup setup, CommandReceiver& receiver, std::vector<std::jthread>& threads,
                    std::atomic<bool>& stop_flag, host_core::EngineWaiter& waiter,
                    std::vector<std::shared_ptr<void>>& services, const std::function<void()>& wake_search) {
  try {
    HostApp app(std::move(setup));
    run_engine(app, receiver, stop_flag, [&] {
      waiter.stop();
      if (wake_search) wake_search();
      services.clear();
    }, std::move(threads));
  } catch (...) {
    waiter.stop();
    threads.clear();
    services.clear();
  }
  receiver.close();
}

}  // namespace

std::optional<std::jthread> start_invite_worker(InviteRequest request, std::chrono::nanoseconds timeout,
                                                InviteFunction invite) {
  InvitationJob job;
  job.device_name = request.device_name;
  job.address = request.device_address;
  job.invitation.host_name = request.host_name;
  job.invitation.device_id = request.device_id;
  job.invitation.host_id = request.host_id;
  job.invitation.invitation_number = request.number;
  job.invitation.control_port = request.control_port;
  job.invitation.stream_port = request.stream_port;
  job.timeout = timeout;
  job.cancel = request.cancel;
  auto thread = base::start_thread("invite", [job = std::move(job), commands = std::move(request.answer_to),
                                              finished = std::move(request.finished), invite = std::move(invite)] {
    // A worker that fails by an exception counts as unanswered.
    try {
      run_invitation(job, commands, invite);
    } catch (...) {
      (void)commands.send(command::InvitationAnswered{job.device_name, 2, job.invitation.invitation_number});
    }
    finished->store(true);
  });
  if (!thread) return std::nullopt;
  return std::move(*thread);
}

host_core::HostServerConfig host_server_config(const EngineConfig& config) {
  host_core::HostServerConfig server;
  server.network_listen = config.listen;
  server.stream_listen = config.mux_listen;
  server.cable_clients = config.cable_streams;
  if (config.discovery_enabled) server.discovery = config.discovery;
  server.advertise = config.dns_sd != nullptr;
  server.usbmux_watcher = config.cable_streams && config.usbmux.has_value();
  return server;
}

host_core::SessionOrientation RegistryOrientationHooks::orientation_for(const host_core::SecuredClient& client) {
  std::lock_guard lock(shared_->mutex);
  const auto current = shared_->registry.orientation_at_start(client.device_name, client.device_key);
  host_core::SessionOrientation out;
  if (!current.orientation) {
    out.choice = host_core::SessionOrientation::Choice::ByDisplay;
    return out;
  }
  out.choice = *current.orientation == Orientation::portrait ? host_core::SessionOrientation::Choice::Portrait
                                                             : host_core::SessionOrientation::Choice::Landscape;
  out.follow_rotation = current.follow;
  return out;
}

std::optional<protocol::Orientation> RegistryOrientationHooks::device_rotated(const transport::PublicKey& device,
                                                                             protocol::Orientation reported) {
  std::lock_guard lock(shared_->mutex);
  const auto turned = shared_->registry.device_rotated(device, orientation_of(reported));
  if (!turned) return std::nullopt;
  return wire_orientation(*turned);
}

void RegistryOrientationHooks::set_mirroring(bool mirroring) {
  std::lock_guard lock(shared_->mutex);
  shared_->registry.set_off(mirroring);
}

std::optional<host_core::DeviceVideoSettings> PreferenceSettingsHooks::settings_for(const host_core::SecuredClient& client) {
  const auto found = preferences_->stream_preferences(client.device_key);
  if (!found) return std::nullopt;
  host_core::DeviceVideoSettings settings;
  settings.frame_rate.fixed_fps = found->first.fps;
  switch (found->second) {
    case VideoChoice::h264:
      settings.codec.codec = VideoCodec::h264;
      break;
    case VideoChoice::hevc:
      settings.codec.codec = VideoCodec::hevc;
      break;
    case VideoChoice::av1:
      settings.codec.codec = VideoCodec::av1;
      break;
    case VideoChoice::automatic:
      break;
  }
  return settings;
}

EngineCommand engine_command_of(host_core::EngineCommand report) {
  namespace hc = host_core::engine_command;
  return std::visit(
      [](auto& r) -> EngineCommand {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, hc::HostListening>) {
          return command::Listening{r.network_on != 0, r.network_port, r.stream_port};
        } else if constexpr (std::is_same_v<T, hc::HostState>) {
          if (const auto* ready = std::get_if<hc::Ready>(&r.state)) {
            return command::SetEngineState{engine_state::Ready{
                ready->mirror_fallback ? DisplayMode::mirror : DisplayMode::extend, ready->reason}};
          }
          const auto& failed = std::get<hc::Failed>(r.state);
          const auto kind = failed.problem == host_core::ProblemKind::portInUse ? ProblemKind::portInUse
                                                                                : ProblemKind::setupFailed;
          return command::SetEngineState{engine_state::Failed{Problem::with_text(kind, failed.text)}};
        } else if constexpr (std::is_same_v<T, hc::SessionLimit>) {
          return command::SetMaxDevices{r.limit};
        } else if constexpr (std::is_same_v<T, hc::OfferedCodecs>) {
          return command::HostEncoders{std::move(r.codecs)};
        } else {
          return command::LogText{std::move(r.line)};
        }
      },
      report);
}

std::expected<std::unique_ptr<EngineHandle>, std::string> start_engine(EngineStartOptions options) {
  if (!options.platform || (!options.pairing && !options.open_keys)) {
    return std::unexpected(std::string("the engine has no host to run"));
  }
  auto lock = InstanceLock::acquire(options.data_folder / LOCK_FILE_NAME);
  if (!lock) return std::unexpected(lock.error().text());
  const auto logs = options.data_folder / LOGS_FOLDER_NAME;
  auto log = open_started_log(options, logs);
  if (!log) return std::unexpected(log.error());
  std::shared_ptr<EngineLog> engine_log = *log;
  if (auto keys = open_host_keys(options, engine_log); !keys) return std::unexpected(keys.error());
  auto settings = configure_engine(options, engine_log);

  auto [sender, receiver] = base::make_channel<EngineCommand>();
  auto sink = std::make_shared<EngineSink>(sender);
  auto orientation = std::make_shared<SharedOrientation>(settings.orientations);
  auto preferences = std::make_shared<SharedStreamPreferences>();
  auto waiter = std::make_shared<host_core::EngineWaiter>(options.retry_delay);
  post_pairing_steps(*options.pairing, sink);
  // A thread that cannot start ends the start; the threads already started end with the waiter
  // and their handles.
  const auto cannot_start = [&engine_log](const base::ThreadStartError& error) {
    engine_log->write_line("app: cannot start: " + error.text());
    return std::unexpected("cannot start: " + error.text());
  };

  // The host: its own thread "engine", stopped through the waiter.
  HostWiring host = wire_host(options, sink, sender, orientation, preferences, *waiter);
  // Held here as well as by "host-app", so that if that thread cannot start the host is stopped before it is joined.
  auto threads = std::make_shared<std::vector<std::jthread>>();
  {
    auto engine = base::start_thread("engine", [config = options.server.value_or(host_server_config(options.config)),
                                                environment = host.environment, parts = host.parts,
                                                waiter] { host_core::start_host(config, *environment); });
    if (!engine) return cannot_start(engine.error());
    threads->push_back(std::move(*engine));
  }
  const auto stop_host = [&waiter, &threads] {
    waiter->stop();
    threads->clear();
  };

  HostAppSetup setup = app_setup(options, engine_log, std::move(settings), orientation, preferences, sender, waiter);
  auto services = start_service_threads(options, sender, stop_host);
  if (!services) return cannot_start(services.error());
  setup.wake_search = options.wake_search;
  setup.clock = options.clock;
  setup.wall_clock = options.wall_clock;

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto app_thread = base::start_thread("host-app", [setup = std::move(setup), receiver = std::move(receiver), threads,
                                                     stop_flag, waiter, services = std::move(*services),
                                                     wake_search = options.wake_search]() mutable {
    run_app_thread(std::move(setup), receiver, *threads, *stop_flag, *waiter, services, wake_search);
  });
  if (!app_thread) {
    stop_host();
    return cannot_start(app_thread.error());
  }
  threads.reset();

  auto context = std::make_shared<HostContext>(HostContext{options.pairing->shared_keyring()});
  auto handle = std::make_unique<EngineHandle>(
      EngineHandle::Link{std::move(sender), context, std::move(*app_thread), std::move(options.keep_alive)},
      engine_log, engine_log->path(), logs.parent_path() / "metrics", std::move(*lock));
  if (options.hook) handle->hold_hook(options.hook(*handle));
  return handle;
}

}  // namespace lumaro::host_app
