#include "lumaro/host_app/service_threads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>

#include "lumaro/dns_sd/service_record.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/fake_usbmux_service.h"

namespace lumaro::host_app {
namespace {

using std::chrono::seconds;
using test_support::FakeClock;
using namespace std::chrono_literals;

constexpr auto EVENT_WAIT = 10s;

sockaddr_storage ipv4(const char* ip, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &in.sin_addr);
  sockaddr_storage out{};
  std::memcpy(&out, &in, sizeof in);
  return out;
}

std::string text_of(const sockaddr_storage& address) {
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(in.sin_port));
}

std::vector<std::string> texts_of(const std::vector<sockaddr_storage>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(text_of(t));
  return out;
}

// The commands of one channel, taken by kind: commands of other kinds are kept for later.
class Inbox {
 public:
  explicit Inbox(CommandReceiver receiver) : receiver_(std::move(receiver)) {}

  // The next command of kind T; nothing when none comes in time or the channel closed.
  template <class T>
  std::optional<T> next() {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (auto* wanted = std::get_if<T>(&*it)) {
        T out = std::move(*wanted);
        kept_.erase(it);
        return out;
      }
    }
    const auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
    while (true) {
      auto got = receiver_.recv_until(until);
      if (!got) {
        closed_ = got.error() == base::RecvError::Closed;
        return std::nullopt;
      }
      if (auto* wanted = std::get_if<T>(&*got)) return std::move(*wanted);
      kept_.push_back(std::move(*got));
    }
  }
  // Waits until every sender is gone.
  bool closes() {
    while (true) {
      auto got = receiver_.recv_for(EVENT_WAIT);
      if (!got) return got.error() == base::RecvError::Closed;
    }
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto c = receiver_.try_recv()) kept_.push_back(std::move(*c));
    for (const auto& c : kept_) {
      if (auto* line = std::get_if<command::LogText>(&c)) out.push_back(line->line);
    }
    return out;
  }
  CommandReceiver& receiver() { return receiver_; }

 private:
  CommandReceiver receiver_;
  std::deque<EngineCommand> kept_;
  bool closed_ = false;
};

class FakeDnsSd final : public dns_sd::DnsSd {
 public:
  class Registration final : public dns_sd::DnsSdRegistration {
   public:
    explicit Registration(bool confirmed) : confirmed_(confirmed) {}
    bool is_confirmed() const override { return confirmed_; }

   private:
    bool confirmed_;
  };

  std::expected<std::unique_ptr<dns_sd::DnsSdRegistration>, base::TextError> register_service(
      const dns_sd::ServiceRecord& record) override {
    registered.push_back(record);
    if (refuse) return std::unexpected(base::TextError{"the daemon is not running"});
    return std::make_unique<Registration>(confirmed);
  }
  std::expected<std::vector<dns_sd::BrowsedService>, base::TextError> browse(std::string_view,
                                                                            std::chrono::nanoseconds) override {
    if (answers.empty()) return std::unexpected(base::TextError{"timed out"});
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  std::deque<std::expected<std::vector<dns_sd::BrowsedService>, base::TextError>> answers;
  std::vector<dns_sd::ServiceRecord> registered;
  bool refuse = false;
  bool confirmed = true;
};

dns_sd::BrowsedService browsed(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return dns_sd::BrowsedService{"tab", {}, dns_sd::Ipv4SocketAddress{ip, port}};
}

// --- Device search ------------------------------------------------------------------------------

TEST(SearchTargetsTest, BroadcastsOnlyWithoutConfiguredTargetsAndBrowsedAddressesJoinOnce) {
  std::vector<std::uint16_t> ports;
  const BroadcastTargetsFunction broadcast = [&](std::uint16_t port) {
    ports.push_back(port);
    const sockaddr_storage all = ipv4("255.255.255.255", port);
    return std::vector<sockaddr_in>{reinterpret_cast<const sockaddr_in&>(all)};
  };
  EXPECT_EQ(texts_of(search_targets(std::nullopt, broadcast, {})), (std::vector<std::string>{"255.255.255.255:47803"}));
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{47803}));
  EXPECT_TRUE(search_targets(std::vector<sockaddr_storage>{}, broadcast, {}).empty());
  EXPECT_EQ(ports.size(), 1u);  // configured targets send no broadcasts

  const dns_sd::Ipv4SocketAddress seen[] = {{{10, 0, 0, 5}, 47803}, {{10, 0, 0, 5}, 47803}, {{10, 0, 0, 5}, 5000}};
  EXPECT_EQ(texts_of(search_targets(std::vector{ipv4("10.0.0.5", 47803)}, broadcast, seen)),
            (std::vector<std::string>{"10.0.0.5:47803", "10.0.0.5:5000"}));
}

TEST(DeviceSearchTest, PassesRepeatOnTheVirtualClockAndAtOnceOnAWake) {
  FakeClock clock;
  auto [commands, receiver] = base::make_channel<EngineCommand>();
  auto [waker, wake] = base::make_channel<SearchWake>();
  std::atomic<int> passes{0};
  SearchSeams seams;
  seams.clock = &clock;
  seams.broadcast = [](std::uint16_t) { return std::vector<sockaddr_in>{}; };
  seams.search = [&](std::span<const sockaddr_storage> targets, std::string_view name, std::uint64_t id,
                     std::chrono::nanoseconds window) -> std::expected<std::vector<transport::FoundDevice>, transport::SearchError> {
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(name, "desk");
    EXPECT_EQ(id, transport::host_id_for_name("desk"));
    EXPECT_EQ(window, seconds(1));
    if (++passes == 2) return std::unexpected(transport::SearchError::from(transport::SystemError{ENETDOWN}));
    transport::FoundDevice found;
    found.device.name = "Tab";
    return std::vector{found};
  };
  auto config = EngineConfig::make(transport::DiscoveryConfig::for_name("desk"), nullptr);
  Inbox inbox(std::move(receiver));
  auto search = DeviceSearch::start(config, std::move(commands), std::move(wake), seams);
  ASSERT_TRUE(search);
  auto first = inbox.next<command::DevicesFound>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->devices.front().device.name, "Tab");

  clock.advance(seconds(2));  // the search interval
  auto failure = inbox.next<command::LogText>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->line, "search: " + transport::SystemError{ENETDOWN}.text());

  ASSERT_TRUE(waker.send(SearchWake{}));  // no time passes: the wake alone starts the third pass
  ASSERT_TRUE(inbox.next<command::DevicesFound>());
  EXPECT_EQ(passes.load(), 3);

  { auto closing = std::move(waker); }  // the app thread is gone: the search ends
  EXPECT_TRUE(inbox.closes());
  EXPECT_EQ(passes.load(), 3);
}

TEST(DnsSdBrowserTest, FailuresAreLoggedOncePerRunAndAddressesExpire) {
  FakeDnsSd dns;
  dns.answers.push_back(std::unexpected(base::TextError{"timed out"}));
  dns.answers.push_back(std::unexpected(base::TextError{"timed out"}));
  dns.answers.push_back(std::vector{browsed({10, 0, 0, 7}, 47803), browsed({10, 0, 0, 8}, 0)});
  dns.answers.push_back(std::unexpected(base::TextError{"daemon gone"}));
  auto [commands, receiver] = base::make_channel<EngineCommand>();
  dns_sd::BrowseCache table;
  const Instant t0{seconds(50)};
  bool failing = false;
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(DnsSdBrowser::browse_round(dns, "_lm-device._udp", seconds(1), table, t0, commands, failing));
  }
  std::vector<std::string> lines;
  while (auto c = receiver.try_recv()) lines.push_back(std::get<command::LogText>(*c).line);
  EXPECT_EQ(lines, (std::vector<std::string>{"dns-sd: cannot browse for _lm-device._udp: timed out",
                                             "dns-sd: cannot browse for _lm-device._udp: daemon gone"}));
  const auto held = table.addresses(t0 + seconds(10));
  ASSERT_EQ(held.size(), 1u);
  auto config = EngineConfig::make(transport::DiscoveryConfig::for_name("desk"), nullptr);
  config.discovery_targets = std::vector<sockaddr_storage>{};
  EXPECT_EQ(texts_of(search_targets(config.discovery_targets, {}, held)), (std::vector<std::string>{"10.0.0.7:47803"}));
  EXPECT_TRUE(table.addresses(t0 + seconds(11)).empty());  // not seen again for 10 s
}

TEST(DeviceSearchTest, TheBrowserRunsBesideTheSearchAndStopsWithIt) {
  auto dns = std::make_shared<FakeDnsSd>();
  auto [commands, receiver] = base::make_channel<EngineCommand>();
  auto [waker, wake] = base::make_channel<SearchWake>();
  auto config = EngineConfig::make(transport::DiscoveryConfig::for_name("desk"), nullptr);
  config.dns_sd = dns;
  config.discovery_targets = std::vector<sockaddr_storage>{};
  SearchSeams seams;
  seams.search = [](std::span<const sockaddr_storage>, std::string_view, std::uint64_t, std::chrono::nanoseconds) {
    return std::expected<std::vector<transport::FoundDevice>, transport::SearchError>{};
  };
  Inbox inbox(std::move(receiver));
  auto search = DeviceSearch::start(config, std::move(commands), std::move(wake), seams);
  ASSERT_TRUE(search);
  ASSERT_TRUE(inbox.next<command::DevicesFound>());
  auto browse_failure = inbox.next<command::LogText>();
  ASSERT_TRUE(browse_failure);
  EXPECT_EQ(browse_failure->line, "dns-sd: cannot browse for _lm-device._udp: timed out");
  search->reset();  // joins the search and its browser
  EXPECT_TRUE(inbox.closes());
}

TEST(ServiceThreadsTest, TheEngineStartsTheSearchAndTheNetworkWatchAndWakesTheSearch) {
  auto config = EngineConfig::make(transport::DiscoveryConfig::for_name("desk"), nullptr);
  config.discovery_targets = std::vector<sockaddr_storage>{};
  config.search_interval = std::chrono::hours(1);
  config.network_watcher = [] {
    class OneNetwork final : public NetworkWatcher {
      std::expected<std::vector<NetworkInfo>, std::string> connected_networks() override {
        return std::vector{NetworkInfo{"Home", true, 1}};
      }
    };
    return std::make_unique<OneNetwork>();
  };
  std::atomic<int> passes{0};
  SearchSeams seams;
  seams.search = [&](std::span<const sockaddr_storage>, std::string_view, std::uint64_t, std::chrono::nanoseconds) {
    ++passes;
    return std::expected<std::vector<transport::FoundDevice>, transport::SearchError>{};
  };
  auto threads = service_threads(config, seams);
  auto [commands, receiver] = base::make_channel<EngineCommand>();
  Inbox inbox(std::move(receiver));
  auto handles = threads.start(commands);
  EXPECT_EQ(handles.size(), 2u);
  EXPECT_TRUE(threads.start(commands).empty());  // one start only
  ASSERT_TRUE(inbox.next<command::DevicesFound>());
  ASSERT_TRUE(inbox.next<command::NetworkChanged>());
  threads.wake();  // the hour-long pause ends at once
  ASSERT_TRUE(inbox.next<command::DevicesFound>());
  EXPECT_EQ(passes.load(), 2);
  handles.clear();
  { auto last = std::move(commands); }
  EXPECT_TRUE(inbox.closes());
}

// --- Network watch ------------------------------------------------------------------------------

class ScriptedWatcher final : public NetworkWatcher {
 public:
  explicit ScriptedWatcher(std::deque<std::expected<std::vector<NetworkInfo>, std::string>> script)
      : script_(std::move(script)) {}
  std::expected<std::vector<NetworkInfo>, std::string> connected_networks() override {
    auto answer = std::move(script_.front());
    if (script_.size() > 1) script_.pop_front();
    return answer;
  }

 private:
  std::deque<std::expected<std::vector<NetworkInfo>, std::string>> script_;
};

TEST(ChooseNetworkTest, PublicNetworksWithInternetComeFirst) {
  const NetworkInfo private_net{"Home", true, 1};
  const NetworkInfo public_no_net{"Cafe", false, 0};
  const NetworkInfo public_net{"Airport", true, 0};
  const NetworkInfo domain_no_net{"Office", false, 2};
  struct Case {
    std::vector<NetworkInfo> networks;
    std::optional<NetworkInfo> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{private_net, public_no_net}, private_net},
      {{private_net, public_net}, public_net},
      {{domain_no_net, public_no_net}, public_no_net},
      {{domain_no_net}, domain_no_net},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_network(c.networks), c.chosen);
}

TEST(NetworkWatchLoopTest, PostsChangesOnlyAndTheFirstFailureOfARun) {
  const NetworkInfo home{"Home", true, 1};
  auto [commands, receiver] = base::make_channel<EngineCommand>();
  NetworkWatchLoop loop(std::make_unique<ScriptedWatcher>(std::deque<std::expected<std::vector<NetworkInfo>, std::string>>{
                            std::vector{home}, std::vector{home}, std::vector{NetworkInfo{"Home", true, 0}},
                            std::unexpected(std::string("the Network List Manager failed: gone")),
                            std::unexpected(std::string("the Network List Manager failed: gone")),
                            std::vector<NetworkInfo>{}}),
                        commands);
  std::vector<std::string> seen;
  for (int pass = 0; pass < 6; ++pass) {
    ASSERT_TRUE(loop.pass());
    while (auto c = receiver.try_recv()) {
      if (auto* changed = std::get_if<command::NetworkChanged>(&*c)) {
        seen.push_back(changed->network ? fmt::format("{}:{}", changed->network->name, changed->network->category)
                                        : "none");
      } else {
        seen.push_back(std::get<command::LogText>(*c).line);
      }
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Home:1", "Home:0", "network: the Network List Manager failed: gone",
                                            "none"}));
  receiver.close();
  EXPECT_FALSE(NetworkWatchLoop(std::make_unique<ScriptedWatcher>(
                                    std::deque<std::expected<std::vector<NetworkInfo>, std::string>>{std::vector{home}}),
                                commands)
                   .pass());
}

TEST(NetworkWatchTest, TheFirstPollIsPostedAndTheHandleStopsTheThread) {
  auto [commands, receiver] = base::make_channel<EngineCommand>();
  Inbox inbox(std::move(receiver));
  std::atomic<bool> made_elsewhere{false};
  const auto caller = std::this_thread::get_id();
  auto watch = NetworkWatch::start(
      [&]() -> std::unique_ptr<NetworkWatcher> {
        made_elsewhere = std::this_thread::get_id() != caller;
        return std::make_unique<ScriptedWatcher>(std::deque<std::expected<std::vector<NetworkInfo>, std::string>>{
            std::vector{NetworkInfo{"Home", true, 1}}});
      },
      std::move(commands));
  ASSERT_TRUE(watch);
  ASSERT_TRUE(inbox.next<command::NetworkChanged>());
  EXPECT_TRUE(made_elsewhere);
  watch->reset();
  EXPECT_TRUE(inbox.closes());
}

// --- Invitations --------------------------------------------------------------------------------

TEST(InvitationTest, OutcomesBecomeAnswers) {
  using transport::InviteAnswer;
  EXPECT_EQ(invitation_outcome(InviteAnswer::Answer1), 0);
  EXPECT_EQ(invitation_outcome(InviteAnswer::Answer2), 1);
  EXPECT_EQ(invitation_outcome(InviteAnswer::NoAnswer), 2);
  EXPECT_EQ(invitation_outcome(std::unexpected(transport::SearchError::from(transport::SystemError{EACCES}))), 2);

  auto [commands, receiver] = base::make_channel<EngineCommand>();
  Inbox inbox(std::move(receiver));
  InvitationJob job;
  job.device_name = "Tab";
  job.address = ipv4("127.0.0.1", 47803);
  job.invitation.invitation_number = 41;
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  auto accepted = start_invitation(job, commands, [](const sockaddr_storage& device, const transport::Invitation& inv,
                                                     std::chrono::nanoseconds timeout, const transport::StopCheck&) {
    EXPECT_EQ(text_of(device), "127.0.0.1:47803");
    EXPECT_EQ(inv.invitation_number, 41u);
    EXPECT_EQ(timeout, seconds(3));
    return std::expected<transport::InviteAnswer, transport::SearchError>(transport::InviteAnswer::Answer1);
  });
  ASSERT_TRUE(accepted);
  auto answered = inbox.next<command::InvitationAnswered>();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->device_name, "Tab");
  EXPECT_EQ(answered->answer, 0);
  accepted->join();

  // A newer connect cancels the wait: the device's late answer no longer counts.
  auto cancelled = start_invitation(job, commands, [&](const sockaddr_storage&, const transport::Invitation&,
                                                       std::chrono::nanoseconds, const transport::StopCheck& stop) {
    job.cancel->store(true);
    EXPECT_TRUE(stop());
    return std::expected<transport::InviteAnswer, transport::SearchError>(transport::InviteAnswer::Answer1);
  });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(inbox.next<command::InvitationAnswered>()->answer, 2);
  cancelled->join();
}

TEST(InvitationTest, AnInvitationNobodyAnswersOnLoopbackYieldsNoAnswer) {
  auto [commands, receiver] = base::make_channel<EngineCommand>();
  InvitationJob job;
  job.device_name = "Tab";
  job.address = test_support::unused_loopback_address();
  job.invitation = {"desk", 1, 2, 3, 47800, 0};
  job.timeout = 300ms;
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  Inbox inbox(std::move(receiver));
  auto worker = start_invitation(job, std::move(commands));
  ASSERT_TRUE(worker);
  EXPECT_EQ(inbox.next<command::InvitationAnswered>()->answer, 2);
}

TEST(InvitationSeedTest, SecondsXorNanoseconds) {
  using std::chrono::system_clock;
  EXPECT_EQ(invitation_seed(system_clock::time_point(seconds(-1))), 0u);
  EXPECT_EQ(invitation_seed(system_clock::time_point(seconds(0x1'0000'0005) + std::chrono::nanoseconds(3))), 6u);
}

// --- Cable watchers -----------------------------------------------------------------------------

TEST(UsbWatcherTest, ReportsRowsAndRequestsReachTheBodyByTheWatchersKey) {
  auto [commands, receiver] = base::make_channel<EngineCommand>();
  auto clients = std::make_shared<host_core::CableClientChannel>();
  Inbox inbox(std::move(receiver));
  EXPECT_EQ(start_usb_watcher(nullptr, 7, commands,
                              [](std::uint64_t, UsbWatcherHooks, base::Receiver<std::string>, const std::atomic<bool>&) {}),
            nullptr);
  std::atomic<std::uint64_t> host{0};
  auto record = start_usb_watcher(clients, 7, commands,
                                  [&](std::uint64_t host_id, UsbWatcherHooks hooks, base::Receiver<std::string> requests,
                                      const std::atomic<bool>& stop) {
                                    host = host_id;
                                    hooks.on_devices({usb_host::UsbDeviceRow{usb_host::UsbStatus::of(usb_host::UsbStatus::Kind::ReadyToSwitch),
                                                                             "18d1:4ee7@1-2", "Pixel", "Pixel (1-2)",
                                                                             std::string("A1"), std::nullopt, false}});
                                    while (!stop.load()) {
                                      if (auto key = requests.recv_for(50ms)) hooks.log("asked for " + *key);
                                    }
                                  });
  ASSERT_NE(record, nullptr);
  auto ready = inbox.next<command::UsbWatcherReady>();
  ASSERT_TRUE(ready);
  auto devices = inbox.next<command::UsbDevices>();
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->devices.front().cable_id, "A1");
  EXPECT_TRUE(ready->requests->connect("A1"));
  auto line = inbox.next<command::LogText>();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->line, "asked for 18d1:4ee7@1-2");
  EXPECT_EQ(host.load(), 7u);
  record.reset();  // stops and joins; the body's receiver is gone
  EXPECT_FALSE(ready->requests->connect("A1"));
}

TEST(UsbmuxWatcherTest, StartsOnlyWithSettingsAndAStreamChannel) {
  auto [commands, receiver] = base::make_channel<EngineCommand>();
  Inbox inbox(std::move(receiver));
  auto clients = std::make_shared<host_core::CableClientChannel>();
  usbmux::UsbmuxSettings settings;
  settings.service_address = test_support::unused_loopback_address();
  EXPECT_EQ(start_usbmux_watcher(clients, std::nullopt, commands), nullptr);
  EXPECT_EQ(start_usbmux_watcher(nullptr, settings, commands), nullptr);
  auto watcher = start_usbmux_watcher(clients, settings, commands);
  ASSERT_NE(watcher, nullptr);
  auto ready = inbox.next<command::UsbmuxWatcherReady>();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->requests->connect("usbmux:00008101"));
  watcher.reset();
}

// --- Host advertisement -------------------------------------------------------------------------

TEST(AdvertiseHostTest, LinesForEachOutcome) {
  const auto discovery = transport::DiscoveryConfig::for_name("desk");
  const std::string instance = dns_sd::host_service_record(discovery.host_id, "desk", discovery.platform, 5353).instance;
  struct Case {
    std::optional<std::uint16_t> port;
    bool refuse;
    bool confirmed;
    bool registered;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {std::nullopt, false, true, false, {}},
      {std::uint16_t{0}, false, true, false, {}},
      {std::uint16_t{5353}, false, true, true, {fmt::format("host: advertising {} on UDP 5353 (Bonjour)", instance)}},
      {std::uint16_t{5353}, false, false, true,
       {fmt::format("host: Bonjour advertisement of {} on UDP 5353 not confirmed yet (macOS asks to allow Local "
                    "Network access first; it is advertised once allowed)",
                    instance)}},
      {std::uint16_t{5353}, true, true, false, {"host: not advertised over Bonjour: the daemon is not running"}},
  };
  for (const Case& c : cases) {
    FakeDnsSd dns;
    dns.refuse = c.refuse;
    dns.confirmed = c.confirmed;
    std::vector<std::string> lines;
    auto registration = advertise_host(dns, discovery, c.port, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(registration != nullptr, c.registered);
    EXPECT_EQ(lines, c.lines);
    if (c.port && *c.port != 0) {
      EXPECT_EQ(dns.registered.at(0).port, 5353);
    }
  }
}

}  // namespace
}  // namespace lumaro::host_app
