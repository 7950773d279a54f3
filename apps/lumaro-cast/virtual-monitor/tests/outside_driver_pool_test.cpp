// The pool's steps that exist only for the outside driver's one monitor, over a backend double
// on the simulated computer, and the choice of backend.
#include <gtest/gtest.h>

#include "pool_test_support.h"

namespace lumaro::virtual_monitor {
namespace {

using namespace test;
using namespace std::chrono_literals;

// What the outside backend double saw and answers.
struct OutsideState {
  // Shared between the test and the double, because the pool owns the driver and the test could
  // not otherwise see its calls or change its answers midway.
  int adds = 0;
  int removes = 0;
  bool record = false;
  int record_writes = 0;
  // While set, write_record() fails with this text and leaves `record` as it was; the attempt is
  // still counted.
  std::optional<std::string> write_failure;
};

// Stands in for the outside driver only. Whether the monitor is on the desktop is kept by the
// simulated computer, so add() and remove() merely count.
class OutsideDouble final : public VirtualDriver {
 public:
  explicit OutsideDouble(std::shared_ptr<OutsideState> state) : state_(std::move(state)) {}
  // Ignores the panel and answers with the same mode each time, so a second request always meets
  // the first one's entry in the pool.
  std::expected<MonitorSetup, DriverError> setup_for(const MonitorRequest&) const override {
    return MonitorSetup{"VDD by HRW", {1920, 1080, 60000}, 1, std::nullopt};
  }
  std::expected<std::uint32_t, DriverError> add(const MonitorSetup&) override {
    ++state_->adds;
    return 0u;
  }
  std::expected<void, DriverError> remove(std::uint32_t) override {
    ++state_->removes;
    return {};
  }
  std::expected<std::uint32_t, base::TextError> limit() const override { return 1u; }
  std::expected<std::string, base::TextError> status_text() const override { return "outside"; }
  std::expected<void, base::TextError> write_record(bool attached) override {
    ++state_->record_writes;
    if (state_->write_failure) return std::unexpected(base::TextError{*state_->write_failure});
    state_->record = attached;
    return {};
  }
  bool record_exists() const override { return state_->record; }
  bool is_outside() const override { return true; }

 private:
  std::shared_ptr<OutsideState> state_;
};

class OutsidePoolTest : public PoolFixture {
 protected:
  // The outside driver's adapter with its monitor, on the desktop or not.
  VirtualMonitorPool& outside_pool(bool on_desktop) {
    // The name is escaped twice, once for C++ and once for the scenario text, and ends up as the
    // same display name that vdd_attached() looks up.
    const std::string scenario = std::string("adapter description=\"VDD\" luid=0x30:0 sources=1\n") +
                                 "output name=\"\\\\\\\\.\\\\DISPLAY9\" left=1920 width=1920 height=1080 pnp=\"HRW\" "
                                 "edid_product=0x1337 attached=" +
                                 (on_desktop ? "yes" : "no") + "\n";
    auto applied = sim::apply_scenario(*computer_, scenario);
    // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
    // that returns a reference.
    EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().text());
    return make_pool(std::make_unique<OutsideDouble>(state_));
  }
  // Dereferences the lookup unchecked, so outside_pool() must have added the display before.
  bool vdd_attached() { return computer_->monitor(*computer_->find_monitor("\\\\.\\DISPLAY9"))->attached; }

  std::shared_ptr<OutsideState> state_ = std::make_shared<OutsideState>();
};

// Follows one full round: the record is written, the desktop extended, the monitor found shown one
// poll later, and both the desktop and the record restored on release.
TEST_F(OutsidePoolTest, ItsMonitorIsAttachedForASessionAndTakenOffOnRelease) {
  auto& pool = outside_pool(false);
  EXPECT_EQ(pool.backend(), host_core::MonitorBackend::OutsideDriver);
  auto m = pool.acquire(panel(1080, 2400), "Pixel 7");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // The mode is the driver's 1920x1080, not the panel's 1080x2400, and the 0 is the id that the
  // double's add() returns.
  EXPECT_EQ(*m, (AcquiredMonitor{"VDD by HRW", "\\\\.\\DISPLAY9", 0, 1920, 1080, 60000, 1, true}));
  EXPECT_TRUE(state_->record);
  EXPECT_TRUE(vdd_attached());
  EXPECT_EQ(clock_.since_start(), 100ms);  // extended at once (no delay), seen at the next look
  const auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0],
            "host: using the Virtual Display Driver's monitor at 1920x1080, 60000 mHz (from its mode list) for a "
            "1080x2400 panel");
  EXPECT_EQ(l[1],
            "host: Windows shows the virtual monitor \"VDD by HRW\" in its list but does not show the desktop on it; "
            "extending it (attempt 1 of 2)");
  // SetDisplayConfig applied without saving to the database.
  EXPECT_EQ(computer_->recorded("SetDisplayConfig"), "0x4a0");

  // A second device finds the one monitor taken before the driver is asked anything.
  auto second = pool.acquire(panel(1080, 2400), "Pixel 8");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(),
            "virtual monitor: the Virtual Display Driver has one monitor, which another device uses now");
  // The first session holds 1920x1080 number 1, so the second request gets number 2 and is turned
  // away before add().
  EXPECT_EQ(state_->adds, 1);

  pool.release_monitor(*m);
  EXPECT_FALSE(vdd_attached());
  EXPECT_FALSE(state_->record);
  EXPECT_EQ(lines().back(), "host: the virtual monitor \"VDD by HRW\" is taken off the desktop");
  EXPECT_TRUE(pool.in_use().empty());
}

// On the desktop without a record means somebody else set it up. The refusal has to come before
// any change, so neither a display call nor a record write may happen.
TEST_F(OutsidePoolTest, AMonitorSetUpByAnotherProgramIsLeftAlone) {
  auto& pool = outside_pool(true);
  auto m = pool.acquire(panel(1080, 2400), "Pixel 7");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), MonitorError(MonitorError::SetUpOutside{"VDD by HRW"}));
  EXPECT_EQ(computer_->calls("SetDisplayConfig"), 0u);
  EXPECT_EQ(state_->record_writes, 0);
  EXPECT_TRUE(vdd_attached());
  EXPECT_TRUE(lines().empty());
}

// The record starts as true, is cleared by taking the monitor off and is set again before the new
// attach, so it must be true at the end.
TEST_F(OutsidePoolTest, AMonitorLeftByAnEarlierRunIsReattachedInTheSessionsMode) {
  state_->record = true;
  auto& pool = outside_pool(true);
  auto m = pool.acquire(panel(1080, 2400), "Pixel 7");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_TRUE(vdd_attached());
  EXPECT_TRUE(state_->record);
  const auto l = lines();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(
      l[0],
      "host: an earlier run left the virtual monitor \"VDD by HRW\" on the desktop; taking it off to attach it in "
      "the session's mode");
  EXPECT_EQ(l[1], "host: the virtual monitor \"VDD by HRW\" is taken off the desktop");
}

// With a record the pool may take the monitor off, but the display call fails. It must then refuse
// and not stream in whatever mode the earlier run left.
TEST_F(OutsidePoolTest, ALeftMonitorThatCannotBeTakenOffIsRefused) {
  state_->record = true;
  auto& pool = outside_pool(true);
  // Lasts for the whole test, so no retry can succeed by chance.
  computer_->inject_fault("SetDisplayConfig", platform::win32::ERROR_GEN_FAILURE, sim::FOREVER);
  auto m = pool.acquire(panel(1080, 2400), "Pixel 7");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(),
            "the virtual monitor \"VDD by HRW\" did not appear: an earlier run of the host left it on the desktop and "
            "it cannot be taken off now; the host tries again when it next starts");
  EXPECT_TRUE(lines_with("host: cannot take the virtual monitor \"VDD by HRW\" off the desktop: ").size() == 1);
}

// The record comes before the attach. If it can't be written, the monitor must stay off the
// desktop, because nothing would tell the next run to take it off after a crash.
TEST_F(OutsidePoolTest, ARecordThatCannotBeWrittenRefusesTheMonitor) {
  auto& pool = outside_pool(false);
  state_->write_failure = "the disk is full";
  auto m = pool.acquire(panel(1080, 2400), "Pixel 7");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(),
            "virtual monitor: cannot record that the host attaches the Virtual Display Driver's monitor, which it "
            "needs to take the monitor off again after a crash: the disk is full");
  EXPECT_FALSE(vdd_attached());
}

// Runs the same clean-up twice on an attached monitor. Only the record differs, which shows that
// the record and not the desktop state decides.
TEST_F(OutsidePoolTest, CleanUpTakesOffOnlyAMonitorAnEarlierRunLeft) {
  auto& pool = outside_pool(true);
  pool.clean_up_earlier_run();
  EXPECT_TRUE(vdd_attached());
  EXPECT_TRUE(lines().empty());

  state_->record = true;
  pool.clean_up_earlier_run();
  EXPECT_FALSE(vdd_attached());
  EXPECT_FALSE(state_->record);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "host: an earlier run left the virtual monitor \"VDD by HRW\" on the desktop; taking it off",
                         "host: the virtual monitor \"VDD by HRW\" is taken off the desktop"}));
}

TEST_F(OutsidePoolTest, AMonitorWindowsDoesNotListIsRefusedAtOnce) {
  auto& pool = make_pool(std::make_unique<OutsideDouble>(state_));  // no outside adapter on this computer
  auto m = pool.acquire(panel(1080, 2400), "Pixel 7");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(),
            "the virtual monitor \"VDD by HRW\" did not appear: Windows does not list it among the displays");
  // No simulated time has passed: the outside monitor is looked up once, and the poll loop with
  // its timeout is never entered.
  EXPECT_EQ(clock_.since_start(), 0ms);
}

// --- choosing the backend

using Choice = cli::VirtualDriverChoice;
using Which = DriverNotInstalled::Which;

// The own driver's text when no device offers its interface; the combined message for both drivers
// begins with it.
const char* kNotInstalled = "no device offers the driver's interface; it is not installed or its device is disabled";

// The lambda holds its own reference to the state, so a temporary passed in lives as long as the
// opener.
OutsideDriverOpener answering(std::shared_ptr<OutsideState> state) {
  return [state]() -> OutsideOpenOutcome { return std::make_unique<OutsideDouble>(state); };
}
OutsideDriverOpener not_answering() {
  return []() -> OutsideOpenOutcome { return OutsideNotAnswering{"the Virtual Display Driver does not answer"}; };
}

// Uses the fixture's simulated devices, where the own driver is present, so the automatic choice
// must prefer it even though the outside driver answers too.
TEST_F(PoolFixture, OpensTheChosenBackend) {
  auto ours = open_virtual_driver(Choice::Ours, io_, not_answering());
  ASSERT_TRUE(ours.has_value());
  EXPECT_FALSE((*ours)->is_outside());
  EXPECT_EQ((*ours)->limit(), 4u);
  EXPECT_EQ((*ours)->status_text(),
            "the Lumaro driver 1.1.0, 0 of 4 monitors in use; a monitor is created for each client's panel");
  // Makes only the next query fail. The driver is already open, so this shows that a later failure
  // comes back as an error text of status_text().
  fake_->fail_next(idd::IOCTL_QUERY_DRIVER, idd::STATUS_DEVICE_NOT_READY);
  EXPECT_EQ((*ours)->status_text().error().text(),
            "cannot query the driver: the driver's display adapter is not ready yet");

  auto vdd = open_virtual_driver(Choice::Vdd, io_, answering(std::make_shared<OutsideState>()));
  ASSERT_TRUE(vdd.has_value());
  EXPECT_TRUE((*vdd)->is_outside());
  auto autod = open_virtual_driver(Choice::Auto, io_, answering(std::make_shared<OutsideState>()));
  ASSERT_TRUE(autod.has_value());
  EXPECT_FALSE((*autod)->is_outside());  // ours first
}

// The simulated device layer is empty, so opening the own driver always ends in "not installed"
// and the outside opener alone varies the result.
TEST(OpenVirtualDriverTest, NamesTheMissingDrivers) {
  auto empty = std::make_shared<platform::device_io::sim::SimDeviceIo>();
  // std::get throws if the error is of the other kind, so a wrong kind of failure fails the test
  // as well.
  auto which = [](const auto& got) { return std::get<DriverNotInstalled>(got.error()); };

  auto ours = open_virtual_driver(Choice::Ours, empty, not_answering());
  ASSERT_FALSE(ours.has_value());
  EXPECT_EQ(which(ours).which, Which::Own);
  EXPECT_EQ(which(ours).text, kNotInstalled);

  auto vdd = open_virtual_driver(Choice::Vdd, empty, not_answering());
  ASSERT_FALSE(vdd.has_value());
  EXPECT_EQ(which(vdd).which, Which::Outside);
  EXPECT_EQ(which(vdd).text, "the Virtual Display Driver does not answer");

  // Both reasons must appear, the own driver's first, so the user learns what is missing on either
  // side.
  auto both = open_virtual_driver(Choice::Auto, empty, not_answering());
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(which(both).which, Which::Both);
  EXPECT_EQ(which(both).text, std::string(kNotInstalled) + "; the Virtual Display Driver does not answer");

  auto fallback = open_virtual_driver(Choice::Auto, empty, answering(std::make_shared<OutsideState>()));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE((*fallback)->is_outside());

  // The outside driver is there but fails to open. That is reported as a failure with its text
  // alone, without the own driver's "not installed" reason in front.
  auto broken = open_virtual_driver(Choice::Auto, empty, [] { return OutsideOpenOutcome(DriverOpenFailed{"pipe"}); });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(std::get<DriverOpenFailed>(broken.error()).text, "pipe");
}

}  // namespace
}  // namespace lumaro::virtual_monitor
