// The engine start's desktop steps: DNS-SD, language, network watcher and cable records on the
// engine's configuration (a real engine start searches the network, so only the program test,
// in a network namespace of its own, starts one).
#include "lumaro/desktop/engine_launch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "lumaro/platform/network_monitor_fake.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

namespace network = platform::network_monitor;

// A lookup over a fixed map, which the returned function owns. A name not in the map gives
// nullopt, not an empty text, so with only LANG set a lookup of LANGUAGE finds nothing. The map's
// keys are std::string, hence the conversion of the name.
engine_platform::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(EngineLaunchTest, TheDesktopStepsFillTheEngineConfiguration) {
  test_support::TempFolder root("lm-engine-launch");
  auto state = std::make_shared<network::FakeNetworkState>();
  state->set(std::vector<network::ConnectedNetwork>{{"Home", 1, 0x40}});
  EngineSystem system;
  system.registry = platform::registry::sim::file_registry(root.path());
  system.network_monitor = [state] { return std::make_unique<network::FakeNetworkMonitor>(state); };
  // A source that returns null plays a system without DNS-SD. Leaving the source empty would use
  // the real system's, and the result would depend on the computer running the test.
  system.sources.dns_sd = [] { return std::shared_ptr<dns_sd::DnsSd>(); };  // the system has none
  // The encoding is dropped and the underscore becomes a hyphen, which gives the tag pt-BR
  // expected below.
  system.sources.environment = env_of({{"LANG", "pt_BR.UTF-8"}});
  const auto platform = engine_platform::build_app_platform(std::nullopt, {}, system.sources);

  auto config = host_app::EngineConfig::make(host_app::discovery_defaults(), nullptr);
  configure_engine(config, platform, system);
  EXPECT_EQ(config.dns_sd, nullptr);
  EXPECT_EQ(config.discovery.language, "pt-BR");
  ASSERT_TRUE(config.network_watcher);
  // network_watcher is a factory: this call makes a watcher over a fake monitor, which reads the
  // state filled above.
  const auto networks = config.network_watcher()->connected_networks();
  ASSERT_TRUE(networks);
  EXPECT_EQ(*networks, (std::vector<host_app::NetworkInfo>{{"Home", true, 1}}));
  ASSERT_TRUE(config.cable_setup_records);
  // Nothing has been written to the registry yet, and a missing value reads as an empty list.
  EXPECT_TRUE(config.cable_setup_records().empty());
  // Written after configure_engine on purpose: the next call must see it, which shows that the
  // records are read at each call and not once at configuration. Of the three texts the empty one
  // is skipped, and the other two keep their order.
  ASSERT_TRUE(platform::registry::sim::set_multi_string(root.path(), platform::registry::Hive::LocalMachine,
                                                        "SOFTWARE\\Quelmark\\Lumaro", "UsbCableDevices",
                                                        {"USB\\VID_18D1&PID_4EE7\\R58M", "", "USB\\VID_04E8"}));
  EXPECT_EQ(config.cable_setup_records(), (std::vector<std::string>{"USB\\VID_18D1&PID_4EE7\\R58M", "USB\\VID_04E8"}));

  EXPECT_TRUE(config.cable_streams);
  // Unset, unlike the empty list that the loopback test expects.
  EXPECT_FALSE(config.discovery_targets) << "the broadcast targets";

  // The same platform with an empty EngineSystem: the watcher and the cable records depend on the
  // system's parts alone, so both stay unset.
  auto bare = host_app::EngineConfig::make(host_app::discovery_defaults(), nullptr);
  configure_engine(bare, platform, EngineSystem{});
  EXPECT_FALSE(bare.network_watcher) << "no network-watch thread without a monitor";
  EXPECT_FALSE(bare.cable_setup_records);
}

TEST(EngineLaunchTest, ALoopbackTestPlatformKeepsTheEngineToLoopback) {
  auto state = std::make_shared<network::FakeNetworkState>();
  EngineSystem system;
  // A monitor is supplied although none may be used, so the missing watcher checked below is the
  // work of the loopback setting and not of a missing monitor.
  system.network_monitor = [state] { return std::make_unique<network::FakeNetworkMonitor>(state); };
  system.sources.dns_sd = [] { return std::shared_ptr<dns_sd::DnsSd>(); };
  system.sources.environment = env_of({});
  engine_platform::AppOptions options;
  options.loopback_test = true;
  const auto platform = engine_platform::build_app_platform(std::nullopt, options, system.sources);

  auto config = host_app::EngineConfig::make(host_app::discovery_defaults(), nullptr);
  configure_engine(config, platform, system);
  const auto loopback_any_port = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
  // Only the first sizeof(sockaddr_in) bytes are compared, which hold the family, port and address
  // of an IPv4 socket address.
  EXPECT_EQ(std::memcmp(&config.listen, &loopback_any_port, sizeof(sockaddr_in)), 0);
  EXPECT_EQ(std::memcmp(&config.discovery.bind, &loopback_any_port, sizeof(sockaddr_in)), 0);
  EXPECT_FALSE(config.mux_listen) << "no stream listener";
  ASSERT_TRUE(config.discovery_targets);
  EXPECT_TRUE(config.discovery_targets->empty()) << "no device search";
  EXPECT_FALSE(config.cable_streams);
  EXPECT_FALSE(config.network_watcher);

  options.loopback_test = false;
  // Cable streams are now off without loopback. This switch must act alone: the stream listener
  // and the network watcher remain.
  options.cable_streams = false;
  auto no_cables = host_app::EngineConfig::make(host_app::discovery_defaults(), nullptr);
  configure_engine(no_cables, engine_platform::build_app_platform(std::nullopt, options, system.sources), system);
  EXPECT_FALSE(no_cables.cable_streams);
  // The comparison with nullopt is expected to be false, so this passes when a listener address is
  // set.
  EXPECT_FALSE(no_cables.mux_listen == std::nullopt) << "the stream listener stays";
  EXPECT_TRUE(no_cables.network_watcher);
}

}  // namespace
}  // namespace lumaro::desktop
