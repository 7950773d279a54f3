// Test support for the Windows host's input: a fixture that starts each test with fresh synthetic
// pointer devices and a simulated computer with one streamed monitor.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lumaro/platform/display_config_sim.h"
#include "lumaro/platform/pointer_input_sim.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::input::input_test {

inline constexpr const char16_t* STREAMED = u"\\\\.\\DISPLAY2";

class InputSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim().reset();
    computer = std::make_shared<platform::sim::SimComputer>();
    const auto adapter = computer->add_adapter({u"Sim GPU", {0x1234, 0}});
    platform::sim::MonitorSpec main;
    main.device_name = u"\\\\.\\DISPLAY1";
    main.rect = {0, 0, 1920, 1080};
    main.content = platform::sim::MonitorContent::None;
    computer->add_monitor(adapter, main);
    platform::sim::MonitorSpec streamed = main;
    streamed.device_name = STREAMED;
    streamed.rect = {1920, 0, 3840, 1080};
    monitor = computer->add_monitor(adapter, streamed);
    platform::sim::SimComputer::install(computer);
  }
  void TearDown() override { sim().reset(); }

  // The display configuration of the fixture's computer.
  std::shared_ptr<platform::display_config::DisplayConfigApi> display() const {
    return platform::display_config::sim::sim_display_config(computer);
  }

  static platform::pointer_input::sim::PointerInputSim& sim() {
    return platform::pointer_input::sim::PointerInputSim::instance();
  }

  // The records of accepted injections on devices of `type`, one vector per call.
  static std::vector<std::vector<platform::pointer_input::PointerTypeInfo>> frames(std::uint32_t type) {
    std::vector<std::vector<platform::pointer_input::PointerTypeInfo>> out;
    for (const auto& i : sim().injections()) {
      if (i.accepted() && i.device_type == type) out.push_back(i.records);
    }
    return out;
  }
  static std::vector<std::uint32_t> flags_of(const std::vector<platform::pointer_input::PointerTypeInfo>& records) {
    std::vector<std::uint32_t> out;
    for (const auto& r : records) {
      out.push_back(r.type == platform::pointer_input::PT_TOUCH ? r.touch_info.pointer_info.pointer_flags
                                                                : r.pen_info.pointer_info.pointer_flags);
    }
    return out;
  }

  std::shared_ptr<platform::sim::SimComputer> computer;
  platform::sim::MonitorId monitor = 0;
};

}  // namespace lumaro::input::input_test
