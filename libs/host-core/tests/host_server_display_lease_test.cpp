// The display lease: reuse for a returning device, replacement after another panel size, hand-over
// of expired monitors, the driver's limit, and expiry.

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/host_core/display_lease.h"
#include "lumaro/host_core/fake_monitor_pool.h"
#include "lumaro/test_support/fake_clock.h"

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using test_support::FakeClock;

// Keys differ in their first byte and are zero elsewhere, so equal numbers mean the same device
// and different numbers mean different devices.
DeviceKey key_of(std::uint8_t n) {
  DeviceKey k{};
  k[0] = n;
  return k;
}

MonitorRequest request(std::uint16_t w, std::uint16_t h, std::uint32_t refresh = 60000) {
  return MonitorRequest{refresh, std::nullopt, w, h};
}

class DisplayLeaseTest : public ::testing::Test {
 protected:
  // Derived fixtures pass another limit or backend through here. The keep time stays 10 s, which
  // the clock steps in the tests are measured against.
  explicit DisplayLeaseTest(std::optional<std::uint64_t> limit = std::nullopt,
                            MonitorBackend backend = MonitorBackend::OwnDriver)
      : pool_(backend, limit), lease_(pool_, 10s, clock_) {}

  // The monitor counts as in use until the returned hold is released or destroyed, so a caller
  // that wants it reserved but free lets the result go out of scope.
  LeasedMonitor lease(std::uint8_t device, MonitorRequest r, std::string_view name = "Tab") {
    auto got = lease_virtual_monitor(lease_, key_of(device), r, name, clock_.now());
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }

  // The order of these members matters: the lease works on the pool and the clock, so it must be
  // built after them and destroyed before them.
  FakeClock clock_{Instant{} + 1000s};
  FakeMonitorPool pool_;
  DisplayLease lease_;
};

TEST_F(DisplayLeaseTest, AReturningDeviceGetsItsMonitorBackAndALateDropDoesNotReleaseIt) {
  LeasedMonitor first = lease(1, request(2400, 1080));
  EXPECT_TRUE(first.newly_made);
  const std::uint32_t id = first.monitor.monitor.monitor_id;

  // The device reconnects before its first session has dropped its hold.
  LeasedMonitor second = lease(1, request(2400, 1080));
  EXPECT_FALSE(second.newly_made);
  EXPECT_EQ(second.monitor.monitor.monitor_id, id);

  clock_.advance(1s);
  first.hold.release();  // the earlier session ends late
  // The second lease has taken the monitor over, so the first hold no longer counts. If its
  // release were recorded, the keep time would run out under a session still in use.
  EXPECT_FALSE(lease_.kept()[0].holder->get().released_at.has_value());

  second.hold.release();
  // The current hold does start the keep time, at the clock's present reading. The device returns
  // 5 s later, within the 10 s, and the pool has still made one monitor in all.
  EXPECT_EQ(lease_.kept()[0].holder->get().released_at, clock_.now());
  clock_.advance(5s);
  LeasedMonitor third = lease(1, request(2400, 1080));
  EXPECT_FALSE(third.newly_made);
  EXPECT_EQ(pool_.acquired().size(), 1u);
}

TEST_F(DisplayLeaseTest, ADeviceWithAnotherPanelSizeGetsANewMonitorAfterTheOldOneIsRemoved) {
  {
    // The hold ends with this block, so the monitor is reserved for device 1 and not in use when
    // the next request arrives.
    LeasedMonitor first = lease(1, request(2400, 1080));
  }
  LeasedMonitor second = lease(1, request(2000, 1200));
  EXPECT_TRUE(second.newly_made);
  // One monitor released, one kept and one live show that the old one was replaced and not left
  // beside the new one.
  ASSERT_EQ(pool_.released().size(), 1u);
  EXPECT_EQ(pool_.released()[0].width, 2400);
  EXPECT_EQ(lease_.kept().size(), 1u);
  EXPECT_EQ(pool_.live(), 1u);
}

TEST_F(DisplayLeaseTest, AnotherNameIsAnotherMonitorWithTheOwnDriver) {
  { LeasedMonitor first = lease(1, request(2400, 1080), "Tab"); }
  LeasedMonitor renamed = lease(1, request(2400, 1080), "Tab 2");
  EXPECT_TRUE(renamed.newly_made);
}

TEST_F(DisplayLeaseTest, AnExpiredMonitorGoesToAnotherDeviceButAReservedOneDoesNot) {
  { LeasedMonitor first = lease(1, request(1920, 1080), "Same"); }
  // 3 s of the 10 s have passed, so the monitor fits but still belongs to device 1. The pool has
  // no limit here, and a second monitor is made.
  clock_.advance(3s);
  LeasedMonitor other = lease(2, request(1920, 1080), "Same");
  EXPECT_TRUE(other.newly_made) << "still reserved for device 1";
  other.hold.release();

  // The first monitor was released 13 s ago and the second exactly 10 s ago, so both are free for
  // another device. The one handed over takes the key of its new device.
  clock_.advance(10s);
  LeasedMonitor third = lease(3, request(1920, 1080), "Same");
  EXPECT_FALSE(third.newly_made);
  EXPECT_EQ(third.monitor.device_key, key_of(3));
}

TEST_F(DisplayLeaseTest, ReleaseExpiredRemovesOnlyReleasedMonitorsPastTheKeepTime) {
  LeasedMonitor in_use = lease(1, request(1920, 1080));
  { LeasedMonitor gone = lease(2, request(1280, 800)); }
  // The bound is inclusive: at 9 s nothing is removed, and at exactly 10 s the released monitor
  // goes.
  clock_.advance(9s);
  EXPECT_EQ(lease_.release_expired(clock_.now()), 0u);
  clock_.advance(1s);
  EXPECT_EQ(lease_.release_expired(clock_.now()), 1u);
  EXPECT_EQ(lease_.kept().size(), 1u);
  clock_.advance(1h);
  EXPECT_EQ(lease_.release_expired(clock_.now()), 0u) << "a monitor in use never expires";
}

TEST_F(DisplayLeaseTest, ReleaseRemovesTheDevicesMonitorAtOnce) {
  LeasedMonitor m = lease(1, request(1920, 1080));
  lease_.release(key_of(2));
  EXPECT_EQ(lease_.kept().size(), 1u);
  // Device 1 still has its hold here. Release by key does not wait for it, and the hold later ends
  // with its monitor already gone from the list.
  lease_.release(key_of(1));
  EXPECT_TRUE(lease_.kept().empty());
  EXPECT_EQ(pool_.live(), 0u);
}

TEST(DisplayLeaseDropTest, DroppingTheLeaseReleasesEveryKeptMonitorInListOrder) {
  FakeClock clock{Instant{} + 1000s};
  FakeMonitorPool pool(MonitorBackend::OwnDriver, std::nullopt);
  std::vector<std::uint32_t> made;
  {
    DisplayLease lease(pool, 10s, clock);
    // Each result is dropped at the end of its round, but the clock never moves, so the three
    // monitors, 1100, 1200 and 1300 wide, stay reserved until the lease itself is destroyed.
    for (std::uint8_t device : {1, 2, 3}) {
      auto got = lease_virtual_monitor(lease, key_of(device), request(1000 + device * 100, 800), "Tab", clock.now());
      ASSERT_TRUE(got.has_value());
      made.push_back(got->monitor.monitor.monitor_id);
    }
    EXPECT_EQ(lease.kept().size(), 3u);
    EXPECT_TRUE(pool.released().empty());
  }
  // The ids must come back in the order they were made, so the whole sequence is compared and not
  // just its length.
  std::vector<std::uint32_t> released;
  for (const auto& m : pool.released()) released.push_back(m.monitor_id);
  EXPECT_EQ(released, made);
}

TEST_F(DisplayLeaseTest, AFailedAcquireIsReturnedUnchanged) {
  // A failed acquire must leave no entry behind, or the device would later be given a monitor that
  // does not exist.
  pool_.fail_next_acquire("the display driver is missing");
  auto got = lease_virtual_monitor(lease_, key_of(1), request(1920, 1080), "Tab", clock_.now());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "the display driver is missing");
  EXPECT_TRUE(lease_.kept().empty());
}

class LimitedLeaseTest : public DisplayLeaseTest {
 protected:
  LimitedLeaseTest() : DisplayLeaseTest(2) {}
};

TEST_F(LimitedLeaseTest, AtTheLimitAReservedFittingMonitorIsHandedOver) {
  { LeasedMonitor a = lease(1, request(1920, 1080), "Same"); }
  { LeasedMonitor b = lease(2, request(1920, 1080), "Same"); }
  // Both monitors are still reserved, with 3 s of 10 s gone. At the limit of 2 a third cannot be
  // made, so the reservation yields to a request that fits.
  clock_.advance(3s);
  LeasedMonitor c = lease(3, request(1920, 1080), "Same");
  EXPECT_FALSE(c.newly_made);
  EXPECT_EQ(c.monitor.monitor.monitor_id, 1u) << "the first in list order";
  EXPECT_EQ(pool_.acquired().size(), 2u);
}

TEST_F(LimitedLeaseTest, AtTheLimitWithoutAFitTheLongestReleasedMonitorMakesRoom) {
  { LeasedMonitor a = lease(1, request(1920, 1080)); }
  clock_.advance(1s);
  { LeasedMonitor b = lease(2, request(1280, 800)); }
  // The monitors were released at 1000 s and 1001 s, and neither fits 2400x1080. Number 1 has been
  // free longest, so it is removed first and the new one brings the count back to 2.
  clock_.advance(2s);
  LeasedMonitor c = lease(3, request(2400, 1080));
  EXPECT_TRUE(c.newly_made);
  ASSERT_EQ(pool_.released().size(), 1u);
  EXPECT_EQ(pool_.released()[0].monitor_id, 1u);
  EXPECT_EQ(lease_.kept().size(), 2u);
}

class OutsideDriverLeaseTest : public DisplayLeaseTest {
 protected:
  OutsideDriverLeaseTest() : DisplayLeaseTest(std::nullopt, MonitorBackend::OutsideDriver) {}
};

TEST_F(OutsideDriverLeaseTest, NamesAreNotCompared) {
  EXPECT_TRUE(lease_.ignore_names());
  { LeasedMonitor first = lease(1, request(2400, 1080), "Tab"); }
  // The same steps make a new monitor with the own driver. Here the renamed device gets the old
  // one back, because names are left out of the comparison.
  LeasedMonitor renamed = lease(1, request(2400, 1080), "Tab 2");
  EXPECT_FALSE(renamed.newly_made);
}

}  // namespace
}  // namespace lumaro::host_core
