#include "lumaro/host_app/service_threads.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "lumaro/base/mutex.h"
#include "lumaro/dns_sd/service_record.h"
#include "lumaro/host_app/device_lists.h"

namespace lumaro::host_app {

using host_core::Instant;
using host_core::MonotonicClock;

bool sleep_in_steps(MonotonicClock& clock, Instant deadline, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const Instant now = clock.now();
    if (now >= deadline) return true;
    clock.sleep_until(std::min<Instant>(deadline, now + SERVICE_STOP_SLICE));
  }
  return false;
}

base::LineSink log_text_sink(CommandSender commands) {
  return [commands = std::move(commands)](std::string_view line) {
    (void)commands.send(command::LogText{std::string(line)});
  };
}

namespace {

bool post(const CommandSender& commands, EngineCommand command) { return commands.send(std::move(command)).has_value(); }

bool post_line(const CommandSender& commands, std::string line) { return post(commands, command::LogText{std::move(line)}); }

sockaddr_storage storage_of(const sockaddr_in& address) {
  sockaddr_storage out{};
  std::memcpy(&out, &address, sizeof address);
  return out;
}

bool same_ipv4(const sockaddr_storage& a, const sockaddr_in& b) {
  if (a.ss_family != AF_INET) return false;
  const auto& in = reinterpret_cast<const sockaddr_in&>(a);
  return in.sin_addr.s_addr == b.sin_addr.s_addr && in.sin_port == b.sin_port;
}

}  // namespace

// --- Device search ------------------------------------------------------------------------------

namespace {

// Waits until `deadline` or a wake, in slices of at most 50 ms; false when the wake channel is
// closed or `stop` is set. Wakes that queued meanwhile are taken with the one that ended the wait.
bool pause(MonotonicClock& clock, Instant deadline, base::Receiver<SearchWake>& wake, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const Instant now = clock.now();
    if (now >= deadline) return true;
    auto woken = wake.recv_for(std::min<host_core::Duration>(SERVICE_STOP_SLICE, deadline - now));
    if (woken) {
      while (wake.try_recv()) {
      }
      return true;
    }
    if (woken.error() == base::RecvError::Closed) return false;
  }
  return false;
}

}  // namespace

std::vector<sockaddr_storage> search_targets(const std::optional<std::vector<sockaddr_storage>>& configured,
                                             const BroadcastTargetsFunction& broadcast,
                                             std::span<const dns_sd::Ipv4SocketAddress> browsed) {
  std::vector<sockaddr_storage> targets;
  if (configured) {
    targets = *configured;
  } else {
    const auto broadcasts = broadcast ? broadcast(transport::DEVICE_SEARCH_PORT)
                                      : transport::broadcast_targets(transport::DEVICE_SEARCH_PORT);
    for (const sockaddr_in& address : broadcasts) targets.push_back(storage_of(address));
  }
  for (const dns_sd::Ipv4SocketAddress& address : browsed) {
    const sockaddr_in in = address.to_sockaddr();
    if (std::ranges::none_of(targets, [&](const sockaddr_storage& t) { return same_ipv4(t, in); })) {
      targets.push_back(storage_of(in));
    }
  }
  return targets;
}

bool DnsSdBrowser::browse_round(dns_sd::DnsSd& dns_sd, const std::string& service_type,
                                std::chrono::nanoseconds timeout, dns_sd::BrowseCache& table, Instant now,
                                const CommandSender& commands, bool& failing) {
  auto found = dns_sd.browse(service_type, timeout);
  if (!found) {
    if (failing) return true;
    failing = true;
    return post_line(commands, fmt::format("dns-sd: cannot browse for {}: {}", service_type, found.error().text()));
  }
  failing = false;
  table.record(*found, now);
  return true;
}

std::expected<std::unique_ptr<DnsSdBrowser>, base::ThreadStartError> DnsSdBrowser::start(
    std::shared_ptr<dns_sd::DnsSd> dns_sd, std::string service_type, std::chrono::nanoseconds timeout,
    std::chrono::nanoseconds pause, CommandSender commands, MonotonicClock& clock) {
  std::unique_ptr<DnsSdBrowser> browser(new DnsSdBrowser());
  auto thread = base::start_thread("dns-sd-browse", [b = browser.get(), dns_sd = std::move(dns_sd),
                                                     type = std::move(service_type), timeout, pause,
                                                     commands = std::move(commands), &clock] {
    bool failing = false;
    while (!b->stop_.load()) {
      if (!browse_round(*dns_sd, type, timeout, *b->table_, clock.now(), commands, failing)) return;
      if (!sleep_in_steps(clock, clock.now() + pause, b->stop_)) return;
    }
  });
  if (!thread) return std::unexpected(thread.error());
  browser->thread_ = std::move(*thread);
  return browser;
}

DnsSdBrowser::~DnsSdBrowser() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<DeviceSearch>, base::ThreadStartError> DeviceSearch::start(
    const EngineConfig& config, CommandSender commands, base::Receiver<SearchWake> wake, SearchSeams seams) {
  std::unique_ptr<DeviceSearch> search(new DeviceSearch());
  auto thread = base::start_thread("device-search", [s = search.get(), config, commands = std::move(commands),
                                                     wake = std::move(wake), seams = std::move(seams)]() mutable {
    MonotonicClock& clock = seams.clock ? *seams.clock : host_core::system_clock();
    std::unique_ptr<DnsSdBrowser> browser;
    if (config.dns_sd) {
      auto started = DnsSdBrowser::start(config.dns_sd, std::string(DEVICE_SERVICE_TYPE), config.search_window,
                                         config.search_interval, commands, clock);
      if (started) {
        browser = std::move(*started);
      } else if (!post_line(commands, fmt::format("search: cannot start browsing for devices: {}", started.error()))) {
        return;
      }
    }
    while (!s->stop_.load()) {
      std::vector<dns_sd::Ipv4SocketAddress> browsed;
      if (browser) browsed = browser->table()->addresses(clock.now());
      const auto targets = search_targets(config.discovery_targets, seams.broadcast, browsed);
      auto found = seams.search ? seams.search(targets, config.discovery.name, config.discovery.host_id,
                                               config.search_window)
                                : transport::search_devices(targets, config.discovery.name, config.discovery.host_id,
                                                            config.search_window);
      const Instant resume = clock.now() + config.search_interval;
      const bool posted = found ? post(commands, command::DevicesFound{std::move(*found)})
                                : post_line(commands, fmt::format("search: {}", found.error().text()));
      if (!posted || !pause(clock, resume, wake, s->stop_)) break;
    }
  });
  if (!thread) return std::unexpected(thread.error());
  search->thread_ = std::move(*thread);
  return search;
}

DeviceSearch::~DeviceSearch() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

ServiceThreads service_threads(EngineConfig config, SearchSeams seams) {
  struct Shared {
    Shared(base::Sender<SearchWake> sender, base::Receiver<SearchWake> receiver)
        : wake(std::move(receiver)), waker(std::move(sender)) {}
    base::Mutex mutex;
    std::optional<base::Receiver<SearchWake>> wake GUARDED_BY(mutex);  // taken by the start
    base::Sender<SearchWake> waker;
  };
  auto [waker, wake] = base::make_channel<SearchWake>();
  auto shared = std::make_shared<Shared>(std::move(waker), std::move(wake));
  ServiceThreads threads;
  threads.wake = [shared] { (void)shared->waker.send(SearchWake{}); };
  threads.start = [shared, config = std::move(config), seams = std::move(seams)](const CommandSender& commands) {
    std::vector<std::shared_ptr<void>> handles;
    std::optional<base::Receiver<SearchWake>> wake;
    {
      base::MutexLock lock(shared->mutex);
      wake = std::exchange(shared->wake, std::nullopt);
    }
    if (!wake) return handles;
    const auto failed = [&](const base::ThreadStartError& error) {
      (void)commands.send(command::LogText{fmt::format("app: cannot start: {}", error.text())});
    };
    if (auto search = DeviceSearch::start(config, commands, std::move(*wake), seams)) {
      handles.push_back(std::shared_ptr<DeviceSearch>(std::move(*search)));
    } else {
      failed(search.error());
    }
    if (config.network_watcher) {
      auto watch = NetworkWatch::start(config.network_watcher, commands,
                                       seams.clock ? *seams.clock : host_core::system_clock());
      if (watch) {
        handles.push_back(std::shared_ptr<NetworkWatch>(std::move(*watch)));
      } else {
        failed(watch.error());
      }
    }
    return handles;
  };
  return threads;
}

// --- Network watch ------------------------------------------------------------------------------

std::optional<NetworkInfo> choose_network(std::span<const NetworkInfo> networks) {
  std::vector<NetworkInfo> pool;
  for (const NetworkInfo& n : networks) {
    if (n.has_internet) pool.push_back(n);
  }
  if (pool.empty()) pool.assign(networks.begin(), networks.end());
  if (pool.empty()) return std::nullopt;
  const auto is_public = [](const NetworkInfo& n) { return n.category == 0; };
  if (auto it = std::ranges::find_if(pool, is_public); it != pool.end()) return *it;
  return pool.front();
}

bool NetworkWatchLoop::pass() {
  std::optional<NetworkInfo> choice;
  auto networks = watcher_ ? watcher_->connected_networks()
                           : std::unexpected(std::string("no network watcher could be made"));
  if (networks) {
    failing_ = false;
    choice = choose_network(*networks);
  } else if (!failing_) {
    failing_ = true;
    if (!post_line(commands_, "network: " + networks.error())) return false;
  }
  if (!first_ && choice == last_) return true;
  first_ = false;
  last_ = choice;
  return post(commands_, command::NetworkChanged{std::move(choice)});
}

std::expected<std::unique_ptr<NetworkWatch>, base::ThreadStartError> NetworkWatch::start(NetworkWatcherFactory factory,
                                                                                         CommandSender commands,
                                                                                         MonotonicClock& clock) {
  std::unique_ptr<NetworkWatch> watch(new NetworkWatch());
  auto thread = base::start_thread("network-watch", [w = watch.get(), factory = std::move(factory),
                                                     commands = std::move(commands), &clock] {
    NetworkWatchLoop loop(factory ? factory() : nullptr, commands);
    while (!w->stop_.load()) {
      if (!loop.pass()) return;
      if (!sleep_in_steps(clock, clock.now() + NETWORK_POLL_INTERVAL, w->stop_)) return;
    }
  });
  if (!thread) return std::unexpected(thread.error());
  watch->thread_ = std::move(*thread);
  return watch;
}

NetworkWatch::~NetworkWatch() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

// --- Invitations --------------------------------------------------------------------------------

std::uint8_t invitation_outcome(const std::expected<transport::InviteAnswer, transport::SearchError>& result) {
  if (!result) return 2;
  switch (*result) {
    case transport::InviteAnswer::Answer1:
      return 0;
    case transport::InviteAnswer::Answer2:
      return 1;
    case transport::InviteAnswer::NoAnswer:
      break;
  }
  return 2;
}

void run_invitation(const InvitationJob& job, const CommandSender& commands, const InviteFunction& invite) {
  const auto cancel = job.cancel;
  const transport::StopCheck cancelled = [cancel] { return cancel && cancel->load(); };
  const auto result = invite ? invite(job.address, job.invitation, job.timeout, cancelled)
                             : transport::invite_device(job.address, job.invitation, job.timeout, cancelled);
  const std::uint8_t answer = cancelled() ? std::uint8_t{2} : invitation_outcome(result);
  (void)commands.send(command::InvitationAnswered{job.device_name, answer, job.invitation.invitation_number});
}

std::expected<std::jthread, base::ThreadStartError> start_invitation(InvitationJob job, CommandSender commands,
                                                                     InviteFunction invite) {
  return base::start_thread("invite", [job = std::move(job), commands = std::move(commands),
                                       invite = std::move(invite)] { run_invitation(job, commands, invite); });
}

std::uint32_t invitation_seed(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds.count())) ^
         static_cast<std::uint32_t>(nanos.count());
}

// --- Cable watchers -----------------------------------------------------------------------------

namespace {

// A watcher's stop flag and thread; dropping it stops and joins the thread.
class WatcherRecord final : public host_core::ServiceHandle {
 public:
  ~WatcherRecord() override {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

// The cable ids of the last report, each with the watcher's key for it.
class UsbKeys {
 public:
  void update(const std::vector<usb_host::UsbDeviceRow>& rows) {
    base::MutexLock lock(mutex_);
    keys_.clear();
    for (const auto& row : rows) keys_.emplace(cable_device_from(row).cable_id, row.key);
  }
  std::string key_for(const std::string& cable_id) const {
    base::MutexLock lock(mutex_);
    const auto it = keys_.find(cable_id);
    return it == keys_.end() ? cable_id : it->second;
  }

 private:
  mutable base::Mutex mutex_;
  std::map<std::string, std::string> keys_ GUARDED_BY(mutex_);
};

class UsbRequests final : public CableRequests {
 public:
  UsbRequests(base::Sender<std::string> sender, std::shared_ptr<UsbKeys> keys)
      : sender_(std::move(sender)), keys_(std::move(keys)) {}
  bool connect(const std::string& cable_id) override { return sender_.send(keys_->key_for(cable_id)).has_value(); }

 private:
  base::Sender<std::string> sender_;
  std::shared_ptr<UsbKeys> keys_;
};

class UsbmuxCableRequests final : public CableRequests {
 public:
  explicit UsbmuxCableRequests(std::shared_ptr<usbmux::UsbmuxRequests> requests) : requests_(std::move(requests)) {}
  bool connect(const std::string& cable_id) override { return requests_->send(cable_id); }

 private:
  std::shared_ptr<usbmux::UsbmuxRequests> requests_;
};

class RegistrationHandle final : public host_core::ServiceHandle {
 public:
  explicit RegistrationHandle(std::unique_ptr<dns_sd::DnsSdRegistration> registration)
      : registration_(std::move(registration)) {}

 private:
  std::unique_ptr<dns_sd::DnsSdRegistration> registration_;
};

}  // namespace

std::unique_ptr<host_core::ServiceHandle> start_usb_watcher(std::shared_ptr<host_core::CableClientChannel> clients,
                                                            std::uint64_t host_id, CommandSender commands,
                                                            UsbWatcherBody body) {
  if (!clients || !body) return nullptr;
  auto [requests, receiver] = base::make_channel<std::string>();
  auto keys = std::make_shared<UsbKeys>();
  UsbWatcherHooks hooks;
  hooks.on_devices = [commands, keys](const std::vector<usb_host::UsbDeviceRow>& rows) {
    keys->update(rows);
    std::vector<CableDevice> devices;
    for (const auto& row : rows) devices.push_back(cable_device_from(row));
    (void)commands.send(command::UsbDevices{std::move(devices)});
  };
  hooks.on_stream = [clients](const std::string& name, transport::MuxStream stream) {
    host_core::ClientConnection connection;
    connection.peer = name;
    connection.transport = host_core::CableStream{std::move(stream), false};
    connection.kind = host_core::ClientKind::Usb;
    return clients->send(std::move(connection));
  };
  hooks.log = log_text_sink(commands);
  auto record = std::make_unique<WatcherRecord>();
  auto thread = base::start_thread("usb-watcher", [body = std::move(body), host_id, hooks = std::move(hooks),
                                                   receiver = std::move(receiver), stop = record->stop]() mutable {
    body(host_id, std::move(hooks), std::move(receiver), *stop);
  });
  if (!thread) {
    post_line(commands, fmt::format("host: USB is off: cannot start watching USB: {}", thread.error()));
    return nullptr;
  }
  record->thread = std::move(*thread);
  (void)commands.send(command::UsbWatcherReady{std::make_shared<UsbRequests>(std::move(requests), keys)});
  return record;
}

std::unique_ptr<host_core::ServiceHandle> start_usbmux_watcher(std::shared_ptr<host_core::CableClientChannel> clients,
                                                               const std::optional<usbmux::UsbmuxSettings>& settings,
                                                               CommandSender commands) {
  if (!clients || !settings) return nullptr;
  auto requests = std::make_shared<usbmux::UsbmuxRequests>();
  auto on_devices = [commands](const std::vector<usbmux::UsbmuxDeviceRow>& rows) {
    std::vector<CableDevice> devices;
    for (const auto& row : rows) devices.push_back(cable_device_from(row));
    (void)commands.send(command::UsbmuxDevices{std::move(devices)});
  };
  auto watcher = usbmux::start_usbmux_watcher(*settings, std::move(clients), log_text_sink(commands),
                                              std::move(on_devices), requests);
  if (!watcher) {
    post_line(commands, "host: no iPad or iPhone cable: " + watcher.error());
    return nullptr;
  }
  (void)commands.send(command::UsbmuxWatcherReady{std::make_shared<UsbmuxCableRequests>(requests)});
  return std::unique_ptr<host_core::ServiceHandle>(std::move(*watcher));
}

// --- Host advertisement -------------------------------------------------------------------------

std::unique_ptr<dns_sd::DnsSdRegistration> advertise_host(dns_sd::DnsSd& dns_sd,
                                                          const transport::DiscoveryConfig& discovery,
                                                          std::optional<std::uint16_t> responder_port,
                                                          const base::LineSink& log) {
  if (!responder_port || *responder_port == 0) return nullptr;
  const std::uint16_t port = *responder_port;
  const base::Logger logger(log);
  const dns_sd::ServiceRecord record =
      dns_sd::host_service_record(discovery.host_id, discovery.name, discovery.platform, port);
  auto registration = dns_sd.register_service(record);
  if (!registration) {
    logger.log("host: not advertised over Bonjour: {}", registration.error().text());
    return nullptr;
  }
  if ((*registration)->is_confirmed()) {
    logger.log("host: advertising {} on UDP {} (Bonjour)", record.instance, port);
  } else {
    logger.log(
        "host: Bonjour advertisement of {} on UDP {} not confirmed yet (macOS asks to allow Local Network access "
        "first; it is advertised once allowed)",
        record.instance, port);
  }
  return std::move(*registration);
}

std::unique_ptr<host_core::ServiceHandle> EngineHostServices::advertise_host(const host_core::HostServer& server) {
  if (!config_.dns_sd || !server.discovery) return nullptr;
  auto registration = host_app::advertise_host(*config_.dns_sd, server.discovery_config.value_or(config_.discovery),
                                               server.discovery->local_port(), log_text_sink(commands_));
  if (!registration) return nullptr;
  return std::make_unique<RegistrationHandle>(std::move(registration));
}

std::unique_ptr<host_core::ServiceHandle> EngineHostServices::start_usb_watcher(
    std::shared_ptr<host_core::CableClientChannel> clients) {
  if (!config_.cable_streams) return nullptr;
  return host_app::start_usb_watcher(std::move(clients), config_.discovery.host_id, commands_, usb_);
}

std::unique_ptr<host_core::ServiceHandle> EngineHostServices::start_usbmux_watcher(
    std::shared_ptr<host_core::CableClientChannel> clients) {
  if (!config_.cable_streams) return nullptr;
  return host_app::start_usbmux_watcher(std::move(clients), config_.usbmux, commands_);
}

}  // namespace lumaro::host_app
