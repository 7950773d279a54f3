// Test support: a simulated computer made from a scenario on one fake clock (the capture's
// monotonic clock and the simulated computer's), installed as the process's computer, and a
// logger that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "lumaro/capture/graphics_device.h"
#include "lumaro/platform/duplication_sim.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/log_lines.h"

namespace lumaro::capture::test {

using test_support::FakeClock;
using test_support::LogLines;

inline constexpr const char* ONE_MONITOR = R"(
adapter description="Sim GPU" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=64 height=48
)";

// A simulated computer on a fake clock, installed for the duration of a test.
class SimTest : public ::testing::Test {
 protected:
  void load(const char* scenario) {
    auto loaded = platform::sim::load_scenario(scenario, time_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    computer_ = *loaded;
    platform::sim::SimComputer::install(computer_);
  }
  void TearDown() override { platform::sim::SimComputer::install(nullptr); }

  // The first listed monitor and a device on its adapter.
  void open_first_monitor() {
    auto monitors = enum_adapters_outputs();
    ASSERT_TRUE(monitors.has_value()) << monitors.error().text();
    ASSERT_FALSE(monitors->empty());
    monitor_ = monitors->front();
    auto device = create_d3d_device(monitor_.adapter);
    ASSERT_TRUE(device.has_value()) << device.error().text();
    device_ = *device;
  }

  platform::sim::MonitorId first_monitor_id() const {
    return *platform::graphics::sim::output_monitor(monitor_.output);
  }

  std::shared_ptr<FakeClock> time_ = std::make_shared<FakeClock>(std::chrono::seconds(100));
  std::shared_ptr<platform::sim::SimComputer> computer_;
  MonitorOutput monitor_;
  GraphicsDevice device_;
  LogLines log_;
};

}  // namespace lumaro::capture::test
