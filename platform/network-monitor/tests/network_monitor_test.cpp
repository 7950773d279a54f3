#include "lumaro/platform/network_monitor_linux.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "lumaro/platform/network_monitor_fake.h"

namespace lumaro::platform::network_monitor {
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

// Runs in a forked child inside a network namespace of its own: a veth pair, one end with an
// address and the default route, the other with neither.
std::string networks_in_own_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return "skip";
  const char* script =
      "ip link add lmnm0 type veth peer name lmnm1 && ip addr add 10.78.0.1/24 dev lmnm0 && "
      "ip link set lmnm0 up && ip link set lmnm1 up && ip route add default via 10.78.0.2 dev lmnm0";
  if (std::system(script) != 0) return "cannot set up the namespace";
  auto networks = linux::make_linux_network_monitor()->connected_networks();
  if (!networks) return networks.error().text();
  std::string out;
  for (const auto& n : *networks) out += fmt::format("{}:{:x}:{};", n.name, n.connectivity, n.category);
  return out;
}

TEST(NetworkMonitorLinuxTest, TheLinksOfANamespaceAreItsNetworks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    const std::string out = networks_in_own_namespace();
    const ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (out == "skip") GTEST_SKIP() << "cannot make a network namespace";
  EXPECT_EQ(out, "lmnm0:60:0;");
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
}  // namespace lumaro::platform::network_monitor
