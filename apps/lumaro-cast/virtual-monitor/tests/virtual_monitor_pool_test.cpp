// The pool with the own driver's fake end on the simulated computer.
#include "lumaro/virtual_monitor/virtual_monitor_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pool_test_support.h"

namespace lumaro::virtual_monitor {
namespace {

using namespace test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Both helpers note a wrong outcome with EXPECT rather than ASSERT, so the test runs on: acquire
// then hands back a default AcquiredMonitor, and failure hands back an empty string. Later checks
// in the same test can therefore fail as a consequence of the first one.
class PoolTest : public PoolFixture {
 protected:
  AcquiredMonitor acquire(VirtualMonitorPool& pool, const MonitorRequest& r, std::string_view name) {
    auto got = pool.acquire(r, name);
    // The error text is read only when there is no value, because error() may not be called on a
    // result that holds one.
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
    return got.value_or(AcquiredMonitor{});
  }
  std::string failure(VirtualMonitorPool& pool, const MonitorRequest& r, std::string_view name) {
    auto got = pool.acquire(r, name);
    EXPECT_FALSE(got.has_value());
    return got ? std::string() : got.error().text();
  }
};

TEST_F(PoolTest, NumbersAndNamesMonitorsPerModeAndFreesThemOnRelease) {
  auto& pool = make_pool();
  const AcquiredMonitor a = acquire(pool, panel(1080, 2400), "Pixel 7");
  // The odd size is taken as 1080x2400, which is why in_use() below lists it under that size and
  // it gets number 2 there.
  const AcquiredMonitor b = acquire(pool, panel(1081, 2401), "Pixel 7");  // the same mode
  const AcquiredMonitor c = acquire(pool, panel(1920, 1080, 120000), "Pixel 7");

  EXPECT_EQ(a, (AcquiredMonitor{"KIVO Pixel 7", "\\\\.\\DISPLAY11", 1, 1080, 2400, 60000, 1, false}));
  // Names and numbers are counted separately. The name suffix counts monitors of the same device
  // name whatever their size, so the third one is "Pixel 7 3" although its number within 1920x1080
  // is 1. Only the first carries the "KIVO " prefix.
  EXPECT_EQ(b.name, "Pixel 7 2");
  EXPECT_EQ(b.number, 2u);
  EXPECT_EQ(c.name, "Pixel 7 3");
  EXPECT_EQ(c.number, 1u);  // another size starts at 1 again
  EXPECT_EQ(c.refresh_mhz, 120000u);
  EXPECT_EQ(pool.in_use(), (std::vector<InUse>{{1080, 2400, 1}, {1080, 2400, 2}, {1920, 1080, 1}}));
  EXPECT_EQ(pool.names(), (std::vector<std::string>{"KIVO Pixel 7", "Pixel 7 2", "Pixel 7 3"}));

  // The driver got each monitor's name and key (number 1 is written as 0).
  const auto added = fake_->monitors();
  // An ASSERT, since the lines below index three entries.
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].request.key.number, 0u);
  EXPECT_EQ(added[1].request.key.number, 2u);
  EXPECT_EQ(added[2].request.key.number, 0u);
  EXPECT_TRUE(lines_with("extending").empty());  // Windows showed them itself

  // The removal reaches the computer through the joined driver end: after the driver's request it
  // compares its placed monitors with the driver's list and takes away the one that is gone.
  pool.release_monitor(b);
  EXPECT_EQ(fake_->monitors().size(), 2u);
  EXPECT_FALSE(end_->monitor_of(b.monitor_id).has_value());
  EXPECT_EQ(pool.in_use(), (std::vector<InUse>{{1080, 2400, 1}, {1920, 1080, 1}}));
  EXPECT_EQ(pool.names(), (std::vector<std::string>{"KIVO Pixel 7", "Pixel 7 3"}));
  // The freed number and name are given again.
  const AcquiredMonitor d = acquire(pool, panel(1080, 2400), "Pixel 7");
  // The lowest gap is filled: with "KIVO Pixel 7" and "Pixel 7 3" still in use the new name is
  // "Pixel 7 2", not a fourth one.
  EXPECT_EQ(d.name, "Pixel 7 2");
  EXPECT_EQ(d.number, 2u);
  // Acquiring and releasing without trouble must log nothing, so each line found is reported as a
  // failure with its text.
  for (const auto& l : lines()) ADD_FAILURE() << l;
}

TEST_F(PoolTest, ExtendsAMonitorThatWindowsLeavesOffTheDesktopAfterTheDelay) {
  // Has to be set before the acquire, because the driver end reads it while it handles the request
  // that adds the monitor.
  end_->arrival = Arrival::OffDesktop;
  auto& pool = make_pool();
  const AcquiredMonitor m = acquire(pool, panel(2560, 1600, 60000, protocol::PhysicalSize{250, 160}), "Tab");
  EXPECT_EQ(m.gdi_name, "\\\\.\\DISPLAY11");
  EXPECT_EQ(clock_.since_start(), 400ms);  // extended at 300 ms, seen on the desktop at the next look
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0],
            "host: the virtual monitor \"KIVO Tab\" is 250 x 160 mm, the panel's size (Windows recommends its scale "
            "from it)");
  EXPECT_EQ(l[1],
            "host: Windows shows the virtual monitor \"KIVO Tab\" in its list but does not show the desktop on it; "
            "extending it (attempt 1 of 2)");
  // The desk monitor is 1920 wide and starts at 0, so x = 1920 is directly to its right.
  EXPECT_EQ(l[2],
            "host: the virtual monitor \"KIVO Tab\" is extended at (1920, 0) on display source 0, 2560x1600 at "
            "60000 mHz");
  EXPECT_TRUE(computer_->monitor(on_computer(m.monitor_id))->attached);
  // The driver was asked for the physical size.
  EXPECT_EQ(fake_->monitors()[0].request.width_mm, 250);
}

TEST_F(PoolTest, ExtendsTwiceAtMostAndGivesUpAfterTheAppearTimeout) {
  end_->arrival = Arrival::OffDesktop;
  // The fault stays on for good, so both attempts to extend fail and the pool has to run into its
  // timeout instead of recovering.
  computer_->inject_fault("SetDisplayConfig", platform::win32::ERROR_GEN_FAILURE, sim::FOREVER);
  auto& pool = make_pool();
  const std::string text = failure(pool, panel(1080, 2400), "Pixel 7");

  const auto extend_lines = lines_with("extending it (attempt");
  ASSERT_EQ(extend_lines.size(), 2u);
  EXPECT_THAT(extend_lines[1], HasSubstr("(attempt 2 of 2)"));
  const auto failed = lines_with("host: cannot extend the virtual monitor \"KIVO Pixel 7\": ");
  ASSERT_EQ(failed.size(), 2u);
  // Cuts the system's error text out of the log line: the search finds the closing quote, colon
  // and space after the monitor's name, and + 3 steps over them. The expected message is then
  // built from that text, so the test does not fix its wording.
  const std::string extend_error = failed[1].substr(failed[1].find("\": ") + 3);
  EXPECT_EQ(text,
            "the virtual monitor \"KIVO Pixel 7\" did not appear: Windows lists it but does not show the desktop on "
            "it; choose \"Extend these displays\" for it in Settings > System > Display (after 5000 ms); extending it "
            "failed: " +
                extend_error);
  // The second attempt does not end the wait: the pool keeps looking until the full 5000 ms are
  // over, in sleeps of at most 100 ms.
  EXPECT_EQ(clock_.since_start(), 5000ms);
  EXPECT_LE(clock_.longest_sleep(), 100ms);
  // The monitor it added is removed again and nothing is held.
  EXPECT_TRUE(fake_->monitors().empty());
  EXPECT_TRUE(pool.in_use().empty());
  EXPECT_TRUE(pool.names().empty());
}

TEST_F(PoolTest, ExtendAttemptsComeAtTheDelayAndTheRetryDelay) {
  end_->arrival = Arrival::OffDesktop;
  computer_->inject_fault("SetDisplayConfig", platform::win32::ERROR_GEN_FAILURE, sim::FOREVER);
  std::vector<host_core::Duration> at;
  // Built by hand instead of with make_pool, because the sink has to note the clock's time at the
  // moment each line is logged. It still goes into pool_, so the fixture destroys it before it
  // uninstalls the computer.
  pool_ = std::make_unique<VirtualMonitorPool>(
      own_driver(), PoolSettings{},
      [&](std::string_view line) {
        if (line.find("extending it (attempt") != std::string_view::npos) at.push_back(clock_.since_start());
      },
      display_, clock_);
  ASSERT_FALSE(pool_->acquire(panel(1080, 2400), "Pixel 7").has_value());
  // The first attempt comes 300 ms after the start and the second 1500 ms after that, at 1800 ms.
  // The lasting fault is what makes the second attempt happen.
  EXPECT_EQ(at, (std::vector<host_core::Duration>{300ms, 1800ms}));
}

TEST_F(PoolTest, AMonitorWindowsNeverListsIsRemovedAfterFiveSeconds) {
  // The driver end still accepts the request but puts the id on its skipped list, so the driver
  // has a monitor that the computer never lists.
  end_->arrival = Arrival::Never;
  auto& pool = make_pool();
  EXPECT_EQ(failure(pool, panel(1080, 2400), "Pixel 7"),
            "the virtual monitor \"KIVO Pixel 7\" did not appear: Windows does not list it among the displays (after "
            "5000 ms)");
  EXPECT_TRUE(fake_->monitors().empty());
  EXPECT_EQ(clock_.since_start(), 5000ms);
  // There is nothing to extend while the monitor is not listed, so no attempt is logged; the
  // failure is reported through the returned error alone.
  EXPECT_TRUE(lines().empty());
}

TEST_F(PoolTest, AMonitorThatAppearsLateIsTakenWithoutExtending) {
  // Keeps the driver end from placing a monitor itself, so the only one that can turn up is the
  // one scheduled below.
  end_->arrival = Arrival::Never;
  auto& pool = make_pool();
  // Windows lists it after 1.2 s, already on the desktop.
  clock_.at(1200ms, [this] {
    sim::MonitorSpec arriving;
    arriving.device_name = u"\\\\.\\DISPLAY20";
    // The edges are left, top, right and bottom: 3000 - 1920 = 1080 wide and 2400 high, the size
    // that is requested below.
    arriving.rect = {1920, 0, 3000, 2400};
    arriving.friendly_name = u"KIVO Pixel 7";
    arriving.edid_manufacturer_id = kVdl;
    computer_->add_monitor(1, arriving);
  });
  const AcquiredMonitor m = acquire(pool, panel(1080, 2400), "Pixel 7");
  EXPECT_EQ(m.gdi_name, "\\\\.\\DISPLAY20");
  // The monitor is seen at the very moment it arrives, and well after the 300 ms at which an
  // unextended but listed monitor would be extended: an unlisted one is simply waited for.
  EXPECT_EQ(clock_.since_start(), 1200ms);
}

TEST_F(PoolTest, BackendFailuresGiveNoMonitor) {
  auto& pool = make_pool();
  // The driver refuses the request to add a monitor, so this failure comes back at once, and the
  // size and name set aside for it must be free again.
  fake_->set_adapter_ready(false);
  EXPECT_EQ(failure(pool, panel(1080, 2400), "Pixel 7"),
            "virtual monitor: the driver's display adapter is not ready yet");
  EXPECT_TRUE(pool.in_use().empty());
  fake_->set_adapter_ready(true);

  // A removal the driver refuses is logged; the monitor is still forgotten.
  const AcquiredMonitor m = acquire(pool, panel(1080, 2400), "Pixel 7");
  // Makes the next remove request fail, and only that kind of request.
  fake_->fail_next(idd::IOCTL_REMOVE_MONITOR, idd::STATUS_NOT_FOUND);
  pool.release_monitor(m);
  // Comparing the whole log also shows that the refused acquire above was not logged by the pool;
  // its error went to the caller only.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "host: cannot remove the virtual monitor \"KIVO Pixel 7\": the driver has no such monitor"}));
  EXPECT_TRUE(pool.in_use().empty());
  EXPECT_TRUE(pool.names().empty());
}

// The mode here is the size and refresh rate, with 1081x2401 counting as 1080x2400. A different
// physical size does not matter, but the kept monitor's name must be one that the pool holds.
TEST_F(PoolTest, FitsComparesTheModeOnly) {
  auto& pool = make_pool();
  auto made = pool.acquire_virtual_monitor(panel(1080, 2400, 60000, protocol::PhysicalSize{70, 150}), "Pixel 7");
  ASSERT_TRUE(made.has_value());
  host_core::KeptMonitor kept;
  kept.monitor = *made;
  EXPECT_TRUE(pool.fits(kept, panel(1080, 2400, 60000, protocol::PhysicalSize{80, 160})));
  EXPECT_TRUE(pool.fits(kept, panel(1081, 2401, 60000)));
  EXPECT_FALSE(pool.fits(kept, panel(1080, 2400, 120000)));
  EXPECT_FALSE(pool.fits(kept, panel(1920, 1080, 60000)));
  host_core::KeptMonitor stranger;
  stranger.monitor = *made;
  stranger.monitor.name = "Not ours";
  EXPECT_FALSE(pool.fits(stranger, panel(1080, 2400, 60000)));
}

const host_core::DeviceKey kPhone{1};
const host_core::DeviceKey kTablet{2};

// Follows one monitor through a session, a return within the keep time, expiry, and the end of the
// lease. The lease sits in an inner block so that its destructor runs while the pool and the fake
// driver can still be inspected.
TEST_F(PoolTest, SessionMonitorsAreKeptForTheDevicesReturnAndReleased) {
  auto& pool = make_pool();
  {
    host_core::DisplayLease lease(pool, 10s, clock_);
    std::vector<std::string> log;
    const base::LineSink sink = [&](std::string_view l) { log.emplace_back(l); };

    auto first = open_session_monitor(lease, pool, kPhone, panel(1080, 2400), "Pixel 7", sink);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->gdi_name, "\\\\.\\DISPLAY11");
    EXPECT_EQ(first->width, 1080);
    EXPECT_EQ(first->height, 2400);
    // Overwriting the result destroys the session's monitor object and the hold inside it. The
    // driver's monitor stays, and its 10 s keep time starts here.
    first = std::unexpected(base::TextError{});  // the session ends

    clock_.advance(4s);
    auto again = open_session_monitor(lease, pool, kPhone, panel(1080, 2400), "Pixel 7", sink);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(log, (std::vector<std::string>{
                       "host: created virtual monitor \"KIVO Pixel 7\" (\\\\.\\DISPLAY11) for a 1080x2400 panel",
                       "host: reusing virtual monitor \"KIVO Pixel 7\" (\\\\.\\DISPLAY11) for a 1080x2400 panel"}));
    EXPECT_EQ(fake_->monitors().size(), 1u);
    // The keep time counts from this second release. Counted from the first one, it would have run
    // out 6 s from now, and the check at 9.9 s would fail.
    again = std::unexpected(base::TextError{});

    // Not expired yet at 9.9 s after the session, gone at 10 s.
    clock_.advance(9900ms);
    EXPECT_EQ(lease.release_expired(clock_.now()), 0u);
    clock_.advance(100ms);
    EXPECT_EQ(lease.release_expired(clock_.now()), 1u);
    EXPECT_TRUE(fake_->monitors().empty());
    EXPECT_TRUE(pool.in_use().empty());

    // Dropping the lease releases what it still keeps.
    ASSERT_TRUE(open_session_monitor(lease, pool, kTablet, panel(2560, 1600), "Tab", sink).has_value());
    EXPECT_EQ(fake_->monitors().size(), 1u);
  }
  EXPECT_TRUE(fake_->monitors().empty());
  EXPECT_TRUE(pool.names().empty());
}

TEST_F(PoolTest, AKeptMonitorThatIsNotShownAnyMoreIsMadeAgain) {
  auto& pool = make_pool();
  host_core::DisplayLease lease(pool, 10s, clock_);
  std::vector<std::string> log;
  const base::LineSink sink = [&](std::string_view l) { log.emplace_back(l); };
  // The hold goes with the temporary result, so the monitor is kept but unused when the desktop
  // change below happens.
  ASSERT_TRUE(open_session_monitor(lease, pool, kPhone, panel(1080, 2400), "Pixel 7", sink).has_value());
  computer_->set_attached(on_computer(1), false);  // the user took it off the desktop

  const auto start = clock_.since_start();
  auto again = open_session_monitor(lease, pool, kPhone, panel(1080, 2400), "Pixel 7", sink);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // A kept monitor gets 1000 ms to show up, not the 5000 ms of a new one.
  EXPECT_EQ(clock_.since_start() - start, 1000ms);  // one wait only: the new monitor is checked at once
  EXPECT_LE(clock_.longest_sleep(), 100ms);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1],
            "host: the kept virtual monitor \"KIVO Pixel 7\" is not shown any more (Windows lists it but does not show "
            "the desktop on it; choose \"Extend these displays\" for it in Settings > System > Display (after 1000 "
            "ms)); creating it again");
  // The name is "KIVO Pixel 7" again and not "Pixel 7 2", which shows that the old monitor is
  // released before the new one is asked for. DISPLAY12 comes from the driver's second monitor id:
  // 10 + 2.
  EXPECT_EQ(log[2], "host: created virtual monitor \"KIVO Pixel 7\" (\\\\.\\DISPLAY12) for a 1080x2400 panel");
  EXPECT_EQ(again->gdi_name, "\\\\.\\DISPLAY12");
  const auto left = fake_->monitors();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 2u);  // the old monitor was removed
  ASSERT_EQ(lease.kept().size(), 1u);
}

TEST_F(PoolTest, SessionMonitorErrorsDropTheHold) {
  auto& pool = make_pool();
  host_core::DisplayLease lease(pool, 10s, clock_);
  fake_->set_adapter_ready(false);
  auto refused = open_session_monitor(lease, pool, kPhone, panel(1080, 2400), "Pixel 7", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "virtual monitor: the driver's display adapter is not ready yet");
  fake_->set_adapter_ready(true);

  // The monitor goes away between its creation and the check before the session.
  const base::LineSink detach_on_create = [&](std::string_view line) {
    if (line.starts_with("host: created")) computer_->set_attached(on_computer(1), false);
  };
  auto gone = open_session_monitor(lease, pool, kPhone, panel(1080, 2400), "Pixel 7", detach_on_create);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "monitor \\\\.\\DISPLAY11 is no longer attached");
  ASSERT_EQ(lease.kept().size(), 1u);
  // A failed open must not leave the monitor marked as in use. It stays in the lease, but with a
  // release time, so it can expire like any other.
  EXPECT_TRUE(lease.kept()[0].holder->get().released_at.has_value());
}

// The pool runs only under the host's source lock; sessions drop their holds on their own threads.
TEST_F(PoolTest, SessionsLeaseUnderTheSourceLockAndDropHoldsOnTheirThreads) {
  PoolSettings settings;
  settings.monitor_limit = 4;
  auto& pool = make_pool(nullptr, settings);
  host_core::DisplayLease lease(pool, 10s, clock_);
  std::mutex source;
  std::vector<std::string> gdi(2);
  auto session = [&](int i) {
    // Declared outside the locked block so that the hold outlives the lock; the result it is moved
    // from is destroyed while the lock is still held.
    std::optional<host_core::LeaseHold> hold;
    {
      std::lock_guard lock(source);
      // Two devices ask for the same size, so the pool has to tell them apart by number.
      auto m = open_session_monitor(lease, pool, i == 0 ? kPhone : kTablet, panel(1080, 2400),
                                    i == 0 ? "Pixel 7" : "Pixel 8", {});
      ASSERT_TRUE(m.has_value()) << m.error().text();
      gdi[static_cast<std::size_t>(i)] = m->gdi_name;
      hold.emplace(std::move(m->hold));
    }
    hold.reset();  // the session ends on its thread, outside the lock
  };
  {
    std::jthread a(session, 0);
    std::jthread b(session, 1);
  }
  EXPECT_NE(gdi[0], gdi[1]);
  std::lock_guard lock(source);
  ASSERT_EQ(lease.kept().size(), 2u);
  for (const auto& kept : lease.kept()) EXPECT_TRUE(kept.holder->get().released_at.has_value());
  // Holds whichever thread came first: the one that gets the lock first takes number 1, the other
  // number 2.
  EXPECT_EQ(pool.in_use(), (std::vector<InUse>{{1080, 2400, 1}, {1080, 2400, 2}}));
}

}  // namespace
}  // namespace lumaro::virtual_monitor
