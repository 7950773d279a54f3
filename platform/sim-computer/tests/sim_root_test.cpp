// One simulated computer per root folder, shared by every attachment and process; and how the
// display driver's monitors arrive on the desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lumaro/platform/sim_scenario.h"

namespace lumaro::platform::sim {
namespace {

class SimRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/lm-sim-root-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    base_ = dir;
    root_ = base_ + "/root";
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::shared_ptr<SimComputer> attach() {
    auto c = SimComputer::attach(root_);
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? *c : nullptr;
  }

  std::string base_;
  std::string root_;
};

TEST_F(SimRootTest, AFreshRootHoldsTheDefaultComputerInAPrivateFolder) {
  auto c = attach();
  ASSERT_TRUE(c);
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(c->root(), root_);
  const auto snapshot = c->snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].spec.description, u"Sim GPU");
  ASSERT_EQ(snapshot[0].monitors.size(), 1u);
  const MonitorSpec& m = snapshot[0].monitors[0].second;
  EXPECT_EQ(m.rect, (DesktopRect{0, 0, 1920, 1080}));
  EXPECT_EQ(m.content, MonitorContent::Animated);
  EXPECT_TRUE(m.attached);
}

TEST_F(SimRootTest, AScenarioFileSetsUpAFreshRootAndABrokenOneIsRefused) {
  ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
  std::ofstream(root_ + "/scenario") << "adapter description=\"A\" luid=1:0\nadapter description=\"B\" luid=2:0\n"
                                        "driver_monitors arrival=clone adapter=1\n";
  auto c = attach();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->adapter_count(), 2u);
  EXPECT_EQ(c->driver_arrival(), (DriverArrival{DriverArrival::Kind::Clone, 0, 1}));

  const std::string other = base_ + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  std::ofstream(other + "/scenario") << "adapter luid=1:0\n";
  auto refused = SimComputer::attach(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("scenario line 1"), std::string::npos) << refused.error();
}

TEST_F(SimRootTest, TwoAttachmentsShareTheTopology) {
  auto a = attach();
  auto b = attach();
  ASSERT_TRUE(a && b);
  MonitorSpec spec;
  spec.device_name = u"\\\\.\\DISPLAY2";
  spec.rect = {1920, 0, 3200, 720};
  const MonitorId id = a->add_monitor(0, spec);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(b->monitor(id).has_value());
  EXPECT_EQ(b->monitor(id)->rect, spec.rect);
  EXPECT_EQ(b->find_monitor("\\\\.\\DISPLAY2"), id);

  // A mode change by one ends the other's duplications of that monitor.
  auto begun = a->begin_duplication(id);
  ASSERT_EQ(begun.code, 0u);
  b->set_mode(id, {1920, 0, 3840, 1080});
  EXPECT_FALSE(a->duplication_valid(begun.ticket));
  EXPECT_EQ(a->monitor(id)->rect, (DesktopRect{1920, 0, 3840, 1080}));
  ASSERT_NE(a->content(id), nullptr);
  EXPECT_EQ(a->content(id)->width, 1920u);

  // Ids stay unique across attachments; a removal is seen by both.
  const MonitorId next = b->add_monitor(0, spec);
  EXPECT_GT(next, id);
  a->remove_monitor(id);
  EXPECT_FALSE(b->monitor(id).has_value());
  EXPECT_EQ(b->monitors_of(0).size(), 2u);
}

TEST_F(SimRootTest, AnotherProcessesChangesAreSeen) {
  auto a = attach();
  ASSERT_TRUE(a);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = SimComputer::attach(root_);
    MonitorSpec spec;
    spec.rect = {0, 0, 800, 600};
    spec.driver_monitor = 7;
    const bool ok = c && (*c)->add_monitor(0, spec) != 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto ids = a->monitors_of(0);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(a->monitor(ids[1])->driver_monitor, 7u);
  a->remove_driver_monitors();
  EXPECT_EQ(attach()->monitors_of(0).size(), 1u);
}

TEST_F(SimRootTest, ATornStateFileLeavesTheLastTopology) {
  auto a = attach();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->monitors_of(0).size(), 1u);
  std::ofstream(root_ + "/computer.state") << "lumaro-sim-state 1\ngeneration 99\nmonitor 5";
  EXPECT_EQ(a->monitors_of(0).size(), 1u);
}

// The desk monitor at (0, 0) to (1920, 1080) on source 0 and a second display right of it.
constexpr const char* kDesk = R"(
adapter description="GPU" luid=1:0 sources=4
output name="\\\\.\\DISPLAY1" width=1920 height=1080
output name="\\\\.\\DISPLAY2" left=1920 top=-200 width=1280 height=1024
)";

TEST(DriverArrival, MonitorsArriveAsTheComputerSays) {
  struct Case {
    const char* name;
    DriverArrival arrival;
    bool attached;
    DesktopRect rect;
    std::optional<std::uint32_t> source;
  };
  const Case cases[] = {
      {"extended at once", {DriverArrival::Kind::Extend, 0, 0}, true, {3200, -200, 4480, 520}, 2},
      {"extended later", {DriverArrival::Kind::Extend, 300, 0}, false, {0, 0, 1280, 720}, std::nullopt},
      {"inactive", {DriverArrival::Kind::Inactive, 0, 0}, false, {0, 0, 1280, 720}, std::nullopt},
      {"clone", {DriverArrival::Kind::Clone, 0, 0}, true, {0, 0, 1280, 720}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto computer = load_scenario(kDesk);
    ASSERT_TRUE(computer.has_value());
    SimComputer& sim = **computer;
    sim.set_driver_arrival(c.arrival);
    MonitorSpec spec;
    spec.rect = {0, 0, 1280, 720};
    spec.friendly_name = u"Tablet";
    const MonitorId id = sim.driver_monitor_arrives(3, spec);
    const auto m = sim.monitor(id);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->attached, c.attached);
    EXPECT_EQ(m->rect, c.rect);
    EXPECT_EQ(m->source_id, c.source);
    EXPECT_EQ(m->driver_monitor, 3u);
    EXPECT_EQ(m->device_name, u"\\\\.\\DISPLAY3");
    EXPECT_EQ(m->friendly_name, u"Tablet");
    if (!c.attached) {
      sim.extend_onto(id);
      EXPECT_EQ(sim.monitor(id)->rect, (DesktopRect{3200, -200, 4480, 520}));
      EXPECT_TRUE(sim.monitor(id)->attached);
    }
  }
}

}  // namespace
}  // namespace lumaro::platform::sim
