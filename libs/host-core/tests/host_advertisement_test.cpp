// advertise_host over the simulated DNS service functions: the advertising line, the failure
// line, and silence when there is no host record to announce.

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/test_support/host_server.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/host_core/host_advertisement.h"
#include "lumaro/platform/dns_service_sim.h"
#include "lumaro/transport/discovery.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::host_core {
namespace {

namespace sim = platform::dns_service::sim;

// A server whose network listener reads as bound to `network` (no socket) with a discovery
// responder on loopback.
std::unique_ptr<HostServer> server_on(std::uint32_t network) {
  auto server = std::make_unique<HostServer>();
  Listener listener;
  // The bound address decides what is announced: the tests below get a registration with
  // INADDR_ANY and none with INADDR_LOOPBACK.
  listener.local = transport::ipv4_socket_address(network, CONTROL_PORT);
  server->network = std::move(listener);
  // Port 0 lets the system pick a free port, so tests running side by side do not collide and the
  // real port must be read back through local_port.
  auto socket = transport::bind_discovery_socket(transport::ipv4_socket_address(INADDR_LOOPBACK, 0));
  EXPECT_TRUE(socket.has_value());
  server->discovery.emplace(std::move(*socket));
  server->discovery_config = transport::DiscoveryConfig::for_name("Studio PC");
  return server;
}

TEST(AdvertiseHostTest, AdvertisesTheRespondersPortOrSaysWhyNot) {
  auto dns = std::make_shared<sim::DnsServiceSim>();
  auto server = server_on(INADDR_ANY);
  const std::uint16_t port = server->discovery->local_port();
  test_support::LogLines log;

  // The registration lasts as long as the returned pointer: one entry is in the simulator while it
  // is held, and none is left once it is reset.
  auto registration = advertise_host(dns_sd::open_dns_sd(dns), *server, log.sink());
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(dns->registered().size(), 1u);
  registration.reset();
  EXPECT_TRUE(dns->registered().empty());

  // A null DNS object takes the failure path, which returns null and writes one line. The list
  // below must match exactly, so dropping the registration above may not write a line of its own.
  EXPECT_EQ(advertise_host(nullptr, *server, log.sink()), nullptr);
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(fmt::format("host: advertising Studio PC on UDP {} (Bonjour)", port),
                                     "host: not advertised over Bonjour: this Windows has no DNS-SD (Windows 10 "
                                     "1903 or later)"));
}

TEST(AdvertiseHostTest, NothingIsAnnouncedWithoutAHostRecordOrResponder) {
  auto dns = std::make_shared<sim::DnsServiceSim>();
  test_support::LogLines log;
  auto loopback_only = server_on(INADDR_LOOPBACK);
  EXPECT_EQ(advertise_host(dns_sd::open_dns_sd(dns), *loopback_only, log.sink()), nullptr);
  auto no_responder = server_on(INADDR_ANY);
  // The address would be announced here, so the absent responder alone must stop it. Each of the
  // two conditions is thus tested without the other.
  no_responder->discovery.reset();
  EXPECT_EQ(advertise_host(dns_sd::open_dns_sd(dns), *no_responder, log.sink()), nullptr);
  EXPECT_TRUE(dns->registered().empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace lumaro::host_core
