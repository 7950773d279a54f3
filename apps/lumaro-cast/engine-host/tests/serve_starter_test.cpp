// The serve host's start behind start_host on the simulated computer: a serving cycle leaves the
// host thread as it found it, with no COM apartment entered and Media Foundation shut down.
#include <gtest/gtest.h>

#include <thread>

#include "lumaro/engine_host/serve_starter.h"
#include "lumaro/platform/com.h"
#include "lumaro/platform/media_foundation_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/test_support/host_server.h"
#include "lumaro/test_support/loopback.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::engine_host {
namespace {

using namespace std::chrono_literals;

constexpr const char* ONE_MONITOR = R"(
adapter description="Sim GPU A" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=64 height=48
)";

TEST(ServeStarterCycle, TheHostThreadLeavesItsComApartmentWhenTheCycleEnds) {
  ::setenv("LUMARO_VAAPI", "0", 1);
  auto computer = platform::sim::load_scenario(ONE_MONITOR);
  ASSERT_TRUE(computer.has_value()) << computer.error().text();
  platform::sim::SimComputer::install(*computer);
  platform::media_foundation::sim::SimEncoderSpec spec;
  spec.friendly_name = u"Sim H264";
  // The same value as the monitor's adapter luid above, which ties the encoder to that simulated
  // adapter.
  spec.adapter_luid = 0x1234;
  spec.options.subtype = platform::media_foundation::MFVideoFormat_H264;
  auto encoders = platform::media_foundation::sim::install_sim_encoders({spec});
  {
    // The inner block ends the starter, the waiter and the temporary folder before the encoder
    // catalog and the simulated computer are taken away below.
    const test_support::TempFolder root("lm-serve-starter");
    std::vector<std::string> line{"lumaro-cast", "serve", "--source", "test-pattern", "--codec", "h264",
                                  "--metrics-dir", (root.path() / "metrics").string()};
    auto parsed = cli::validate_cli(line);
    ASSERT_TRUE(parsed);
    ServeStarter starter(std::get<cli::ServeArgs>(parsed->command), host_core::system_clock().now(),
                         std::make_shared<host_core::InputModeSetting>(host_core::InputMode::on),
                         serve::ServeEnvironment{});
    host_core::EngineWaiter waiter(100ms);
    test_support::EngineLog engine;
    host_core::HostServerConfig config;
    config.network_listen = test_support::loopback();
    // 99 marks a value not yet written: had the host thread not reached its two reads, the zero
    // checks would fail, not pass by accident.
    std::uint32_t depth_after = 99;
    std::uint32_t mf_after = 99;
    // COM apartments belong to a thread, so the depth is read on the host thread itself, once
    // start_host has returned.
    std::thread host([&] {
      host_core::HostEnvironment env{starter, test_support::pairing_window(), waiter};
      env.engine = engine.sink();
      env.log = base::null_line_sink();
      env.observer = nullptr;
      host_core::start_host(config, env);
      depth_after = platform::com::apartment_depth();
      mf_after = platform::com::mf_start_count();
    });
    // Waits for a HostState that carries Ready. The outcome is stored, not asserted here: a failed
    // ASSERT returns at once and would destroy a thread that is still joinable, which ends the
    // process.
    const bool ready = engine.wait_for([](const host_core::EngineCommand& c) {
      const auto* s = std::get_if<host_core::engine_command::HostState>(&c);
      return s && std::holds_alternative<host_core::engine_command::Ready>(s->state);
    });
    // Stop has to come before join, since join waits for start_host to return.
    waiter.stop();
    // The join also orders the host thread's writes before the checks, so the two plain integers
    // need no lock.
    host.join();
    ASSERT_TRUE(ready);
    EXPECT_EQ(depth_after, 0u);
    EXPECT_EQ(mf_after, 0u);
  }
  platform::media_foundation::install_transform_catalog(nullptr);
  platform::sim::SimComputer::install(nullptr);
}

}  // namespace
}  // namespace lumaro::engine_host
