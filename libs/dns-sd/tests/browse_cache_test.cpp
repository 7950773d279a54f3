#include "lumaro/dns_sd/browse_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lumaro/dns_sd/utf16.h"
#include "lumaro/platform/dns_service_sim.h"

namespace lumaro::dns_sd {
namespace {

using namespace std::chrono_literals;
using Clock = BrowseCache::Clock;

BrowsedService at(std::uint8_t last, std::uint16_t port = 47803) {
  return BrowsedService{"Device", {}, Ipv4SocketAddress{{10, 0, 0, last}, port}};
}

TEST(BrowseCacheTest, KeepsAtMost32AndRefreshesKnownAddresses) {
  BrowseCache cache;
  const Clock::time_point t0 = Clock::now();
  std::vector<BrowsedService> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(at(static_cast<std::uint8_t>(i)));
  cache.record(forty, t0);
  auto held = cache.addresses(t0);
  ASSERT_EQ(held.size(), MAX_CACHED_ADDRESSES);
  EXPECT_EQ(held.front(), at(0).address);
  EXPECT_EQ(held.back(), at(31).address);

  // Found again at 9 s: refreshed in place, not added twice; the rest age out after 10 s.
  const std::vector<BrowsedService> again{at(5), at(5)};
  cache.record(again, t0 + 9s);
  EXPECT_EQ(cache.addresses(t0 + 9s).size(), 32u);
  EXPECT_EQ(cache.addresses(t0 + 10s).size(), 32u);  // exactly 10 s old stays
  held = cache.addresses(t0 + 11s);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], at(5).address);
  EXPECT_TRUE(cache.addresses(t0 + 20s).empty());
}

TEST(BrowseCacheTest, SkipsPortZeroAndKeepsFirstAddedOrder) {
  BrowseCache cache;
  const Clock::time_point t0 = Clock::now();
  const std::vector<BrowsedService> first{at(2), at(1, 0), at(3)};
  cache.record(first, t0);
  const std::vector<BrowsedService> second{at(4), at(2), at(3, 47804)};
  cache.record(second, t0 + 1s);
  const std::vector<Ipv4SocketAddress> expected{at(2).address, at(3).address, at(4).address, at(3, 47804).address};
  EXPECT_EQ(cache.addresses(t0 + 1s), expected);
}

TEST(BrowseThreadTest, FillsTheCacheUntilStopped) {
  auto sim = std::make_shared<platform::dns_service::sim::DnsServiceSim>();
  platform::dns_service::sim::SimService device;
  device.instance.instance_name = utf8_to_utf16("Tab._lm-device._udp.local");
  device.instance.ip4 = std::array<std::uint8_t, 4>{10, 0, 0, 7};
  device.instance.port = 47803;
  sim->add_service(device);
  DnsSdOptions options;
  options.cancel_wait = 200ms;
  auto cache = std::make_shared<BrowseCache>();

  auto thread = BrowseThread::start(open_dns_sd(sim, options), cache, "_lm-device._udp", 60ms, 30ms);
  ASSERT_TRUE(thread);
  const auto give_up = Clock::now() + 10s;
  while (cache->addresses(Clock::now()).empty() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache->addresses(Clock::now()), (std::vector<Ipv4SocketAddress>{{{10, 0, 0, 7}, 47803}}));
  (*thread)->stop();
  const std::size_t browses = sim->count_calls("browse");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim->count_calls("browse"), browses);
}

}  // namespace
}  // namespace lumaro::dns_sd
