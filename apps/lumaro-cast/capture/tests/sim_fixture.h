// Test support: one fake clock that drives both the capture's monotonic clock and the simulated
// computer, a simulated computer made from a scenario and installed as the process's computer,
// and a logger that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/platform/duplication_sim.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"

namespace lumaro::capture::testing {

// Time moves only when a test advances it or something sleeps.
class FakeTime final : public host_core::MonotonicClock, public platform::sim::SimClock {
 public:
  explicit FakeTime(std::chrono::nanoseconds start = std::chrono::seconds(100)) : now_(start.count()) {}

  host_core::Instant now() override { return host_core::Instant(std::chrono::nanoseconds(now_ns())); }
  void sleep_until(host_core::Instant deadline) override { sleep_until_ns(deadline.time_since_epoch().count()); }
  std::int64_t now_ns() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until_ns(std::int64_t deadline) override {
    std::lock_guard lock(mutex_);
    if (deadline > now_) now_ = deadline;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d.count();
  }

 private:
  std::mutex mutex_;
  std::int64_t now_;
};

// The lines a logger was given.
class LogLines {
 public:
  base::Logger logger() {
    return base::Logger([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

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

  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
  std::shared_ptr<platform::sim::SimComputer> computer_;
  MonitorOutput monitor_;
  GraphicsDevice device_;
  LogLines log_;
};

}  // namespace lumaro::capture::testing
