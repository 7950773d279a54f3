// The engine start's desktop steps: DNS-SD, language, network watcher and cable records on the
// engine's configuration (a real engine start searches the network, so only the program test,
// in a network namespace of its own, starts one).
#include "lumaro/desktop/engine_launch.h"

#include <gtest/gtest.h>

#include <map>

#include "lumaro/platform/network_monitor_fake.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

namespace network = platform::network_monitor;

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
  system.sources.dns_sd = [] { return std::shared_ptr<dns_sd::DnsSd>(); };  // the system has none
  system.sources.environment = env_of({{"LANG", "pt_BR.UTF-8"}});
  const auto platform = engine_platform::build_app_platform(std::nullopt, {}, system.sources);

  auto config = host_app::EngineConfig::make(host_app::discovery_defaults(), nullptr);
  configure_engine(config, platform, system);
  EXPECT_EQ(config.dns_sd, nullptr);
  EXPECT_EQ(config.discovery.language, "pt-BR");
  ASSERT_TRUE(config.network_watcher);
  const auto networks = config.network_watcher()->connected_networks();
  ASSERT_TRUE(networks);
  EXPECT_EQ(*networks, (std::vector<host_app::NetworkInfo>{{"Home", true, 1}}));
  ASSERT_TRUE(config.cable_setup_records);
  EXPECT_TRUE(config.cable_setup_records().empty());
  ASSERT_TRUE(platform::registry::sim::set_multi_string(root.path(), platform::registry::Hive::LocalMachine,
                                                        "SOFTWARE\\Quelmark\\Lumaro", "UsbCableDevices",
                                                        {"USB\\VID_18D1&PID_4EE7\\R58M", "", "USB\\VID_04E8"}));
  EXPECT_EQ(config.cable_setup_records(), (std::vector<std::string>{"USB\\VID_18D1&PID_4EE7\\R58M", "USB\\VID_04E8"}));

  auto bare = host_app::EngineConfig::make(host_app::discovery_defaults(), nullptr);
  configure_engine(bare, platform, EngineSystem{});
  EXPECT_FALSE(bare.network_watcher) << "no network-watch thread without a monitor";
  EXPECT_FALSE(bare.cable_setup_records);
}

}  // namespace
}  // namespace lumaro::desktop
