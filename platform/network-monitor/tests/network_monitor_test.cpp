#include "lumaro/platform/network_monitor_linux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "lumaro/platform/network_monitor_fake.h"

namespace lumaro::platform::network {
namespace {

TEST(NetworkMonitorLinuxTest, UsableLinksBecomeNetworksWithTheirConnectivity) {
  const linux::LinkFacts links[] = {
      {1, "lo", true, true, true},       {2, "eth0", true, true, false},  {3, "wlan0", true, true, false},
      {4, "eth1", true, false, false},   {5, "eth2", false, true, false}, {6, "docker0", true, true, false},
      {7, "tun0", true, true, false},
  };
  const linux::AddressFacts addresses[] = {{1, AF_INET}, {2, AF_INET}, {2, AF_INET6}, {3, AF_INET6},
                                           {4, AF_INET}, {5, AF_INET}, {7, AF_INET}};
  const linux::RouteFacts routes[] = {{2, AF_INET}, {3, AF_INET6}, {3, AF_INET}, {4, AF_INET}};
  EXPECT_EQ(linux::networks_from(links, addresses, routes),
            (std::vector<ConnectedNetwork>{
                {"eth0", NLM_NETWORK_CATEGORY_PUBLIC,
                 NLM_CONNECTIVITY_IPV4_LOCALNETWORK | NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_LOCALNETWORK},
                {"wlan0", NLM_NETWORK_CATEGORY_PUBLIC, NLM_CONNECTIVITY_IPV6_LOCALNETWORK | NLM_CONNECTIVITY_IPV6_INTERNET},
                {"tun0", NLM_NETWORK_CATEGORY_PUBLIC, NLM_CONNECTIVITY_IPV4_LOCALNETWORK},
            }));
}

TEST(NetworkMonitorLinuxTest, TheSystemsListHoldsNoLoopback) {
  auto monitor = linux::make_linux_network_monitor();
  for (int round = 0; round < 2; ++round) {
    auto networks = monitor->connected_networks();
    ASSERT_TRUE(networks) << networks.error().text();
    for (const auto& n : *networks) {
      EXPECT_NE(n.name, "lo");
      EXPECT_NE(n.connectivity, 0u);
    }
  }
}

TEST(FakeNetworkMonitorTest, AnswersWhatTheTestSet) {
  auto state = std::make_shared<FakeNetworkState>();
  FakeNetworkMonitor monitor(state);
  state->set(std::unexpected(base::TextError{"down"}));
  EXPECT_EQ(monitor.connected_networks(), std::unexpected(base::TextError{"down"}));
  state->set(std::vector<ConnectedNetwork>{{"Home", NLM_NETWORK_CATEGORY_PRIVATE, NLM_CONNECTIVITY_IPV4_INTERNET}});
  EXPECT_EQ(monitor.connected_networks()->front().name, "Home");
  EXPECT_EQ(state->calls(), 2u);
}

}  // namespace
}  // namespace lumaro::platform::network
