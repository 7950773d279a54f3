// Serve set-up on the simulated computer: the source, the probed encoders and the session
// limit for each kind of source, with the host's log lines; and the COM / Media Foundation
// start-up around it.
#include <gtest/gtest.h>

#include <mutex>

#include "lumaro/platform/com.h"
#include "lumaro/platform/com_sim.h"
#include "lumaro/platform/device_io_sim.h"
#include "lumaro/platform/media_foundation_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/serve/com_apartment.h"
#include "lumaro/serve/host_log.h"
#include "lumaro/serve/serve_host.h"
#include "lumaro/test_support/fixed_display_settings.h"
#include "serve_fixture.h"

namespace lumaro::serve {
namespace {

using test::HostLines;
using test::StubDriver;

// In a raw string the backslashes stay doubled, so the scenario loader has to undo the escapes:
// the log shows the name as \\.\DISPLAY1. Monitor indexes follow the order of the output lines, so
// DISPLAY1 is monitor 0.
constexpr const char* TWO_MONITORS = R"(
adapter description="Sim GPU A" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=1920 height=1080
output name="\\\\.\\DISPLAY2" width=1280 height=720
)";
// A computer without any monitor: only virtual monitors can be streamed.
constexpr const char* NO_MONITOR = R"(
adapter description="Sim GPU A" luid=0x1234:0
)";

// Compared as a whole line, so a change to the properties the sim encoder accepts, or to their
// order in the log, has to be made here too.
constexpr const char* SIM_H264_PROPERTIES =
    "encoder Sim H264: properties accepted: MF_LOW_LATENCY, low-latency mode, CBR, bitrate, B-frames off, long GOP";
constexpr const char* SIM_H264_FEATURES =
    "encoder Sim H264: optional features, not used: not supported: gradual intra refresh, intra layer prediction, "
    "slice generation mode, slice control mode, slice control size";

// Puts a simulated computer and its encoders in place process-wide, runs the set-up against them
// and reads the result from the host and its log lines. load() must come before setup(), since the
// set-up looks for adapters, monitors and encoders there.
class ServeSetup : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs that. It may be called again within a test to replace
  // the computer and the encoders.
  void load(const char* scenario, std::vector<VideoCodec> encoders = {VideoCodec::h264}) {
    auto computer = platform::sim::load_scenario(scenario);
    ASSERT_TRUE(computer.has_value());
    platform::sim::SimComputer::install(*computer);
    sim_encoders_ = test::install_encoders(encoders);
  }
  // Both installs are global and outlast the fixture unless they are taken out here, where they
  // would reach the next test.
  ~ServeSetup() override {
    platform::media_foundation::install_transform_catalog(nullptr);
    platform::sim::SimComputer::install(nullptr);
  }
  std::expected<std::unique_ptr<ServeHost>, HostError> setup(const cli::ServeArgs& args, ServeEnvironment env = {}) {
    return serve_setup(args, host_core::system_clock().now(), nullptr, std::move(env));
  }

  HostLines lines_;
  std::vector<std::shared_ptr<platform::media_foundation::sim::SimEncoder>> sim_encoders_;
};

// Fills in the fields these tests vary, plus a fixed bitrate. The codec defaults to H264, which
// matches the one encoder load() installs by default.
cli::ServeArgs args_for(cli::MonitorChoice monitor, cli::SourceKind source, std::uint32_t max_devices,
                        cli::CodecChoice codec = cli::CodecChoice::H264) {
  cli::ServeArgs a;
  a.monitor = monitor;
  a.source = source;
  a.max_devices = max_devices;
  a.codec = codec;
  a.bitrate_kbps = 8000;
  return a;
}

// Compares the session limit and the complete log for each source. The test pattern keeps the 4
// asked for, mirroring cuts 4 down to 1, and 0 is raised to 1.
TEST_F(ServeSetup, EachSourceGivesItsLimitAndLines) {
  struct Case {
    const char* name;
    cli::ServeArgs args;
    std::size_t limit;
    bool test_pattern;
    std::vector<std::string> lines;
  };
  // The probe's encoder says what it took, on the host log.
  const std::vector<std::string> probe = {
      std::string(SIM_H264_PROPERTIES), std::string(SIM_H264_FEATURES), "host: h264 available (Sim H264)",
      "host: offering h264 (best first)"};
  // Puts a case's own lines around the shared ones: head, the probe's four lines, tail, then the
  // touch and pen line. For mirroring that makes 1 + 4 + 1 + 1 = 7 lines. head is taken by value,
  // so probe stays unchanged for the next case.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), probe.begin(), probe.end());
    head.insert(head.end(), tail.begin(), tail.end());
    head.push_back("host: touch and pen input: on, injected into the streamed monitor (synthetic pointer devices)");
    return head;
  };
  const std::vector<Case> cases = {
      {"test pattern keeps 4", args_for(cli::MonitorChoice::of_index(1), cli::SourceKind::TestPattern, 4), 4, true,
       with({"host: streaming the test pattern (at the client's panel size, at most 1920x1080), encoded on Sim GPU A"},
            {})},
      {"mirroring with 4", args_for(cli::MonitorChoice::of_index(0), cli::SourceKind::Monitor, 4), 1, false,
       with({"host: monitor 0 is \\\\.\\DISPLAY1 (1920x1080) on Sim GPU A"},
            {"host: mirroring serves one device at a time (several devices need --monitor virtual)"})},
      {"max devices 0 counts as 1", args_for(cli::MonitorChoice::of_index(1), cli::SourceKind::TestPattern, 0), 1,
       true,
       with({"host: streaming the test pattern (at the client's panel size, at most 1920x1080), encoded on Sim GPU A"},
            {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(TWO_MONITORS);
    // Cleared after load() and before setup(), so the exact comparison below sees nothing from the
    // previous case or from loading.
    lines_.clear();
    auto host = setup(c.args);
    ASSERT_TRUE(host.has_value()) << host.error().text();
    EXPECT_EQ((*host)->max_sessions(), c.limit);
    EXPECT_EQ((*host)->test_pattern(), c.test_pattern);
    EXPECT_EQ(offered_codecs(**host), std::vector<VideoCodec>{VideoCodec::h264});
    EXPECT_EQ(lines_.all(), c.lines);
  }
}

// Two failures that come back as typed errors with their details: a monitor index past the end,
// and a codec that has no encoder.
TEST_F(ServeSetup, FailuresComeBackAsHostErrors) {
  load(TWO_MONITORS, {VideoCodec::h264});
  auto past_end = setup(args_for(cli::MonitorChoice::of_index(3), cli::SourceKind::Monitor, 1));
  ASSERT_FALSE(past_end.has_value());
  ASSERT_TRUE(past_end.error().is<HostError::NoSuchMonitor>());
  const auto& nsm = std::get<HostError::NoSuchMonitor>(past_end.error().value);
  // The error carries the index as asked and the number of monitors found. With two monitors the
  // valid indexes are 0 and 1.
  EXPECT_EQ(nsm.index, 3u);
  EXPECT_EQ(nsm.count, 2u);

  lines_.clear();
  // load() installed an encoder for h264 alone, so the probe for hevc finds nothing to offer and
  // the set-up fails.
  auto hevc = setup(args_for(cli::MonitorChoice::of_index(0), cli::SourceKind::Monitor, 1, cli::CodecChoice::Hevc));
  ASSERT_FALSE(hevc.has_value());
  ASSERT_TRUE(hevc.error().is<HostError::NoHardwareEncoder>());
  const std::string detail = std::get<HostError::NoHardwareEncoder>(hevc.error().value).detail;
  // rfind() with position 0 tests whether the text starts with "hevc: ".
  EXPECT_EQ(detail.rfind("hevc: ", 0), 0u) << detail;
  // One codec was asked for, so the detail must hold one entry and no "; ".
  EXPECT_EQ(detail.find("; "), std::string::npos) << detail;
  // "hevc: " is 6 characters long, so substr(6) leaves the bare reason, which the log line repeats
  // in brackets.
  EXPECT_EQ(lines_.all().back(), "host: hevc not available (" + detail.substr(6) + ")");
}

// No monitor exists to take a size or a GPU from, so the probe runs on the adapter at 2560x1600.
// The driver's limit of 1 wins over the 4 devices asked for, and the log gives both numbers.
TEST_F(ServeSetup, AVirtualHostProbesOnTheGpuEvenWithoutAMonitor) {
  load(NO_MONITOR);
  ServeEnvironment env;
  // Hands the set-up a stub driver with room for one monitor, so no installed driver is needed.
  env.open_outside = [] { return virtual_monitor::OutsideOpenOutcome(std::make_unique<StubDriver>(1)); };
  // Supplies the display configuration. The next test leaves this out and is refused for it.
  env.display = std::make_shared<test_support::FixedDisplaySettings>(u"\\\\.\\DISPLAY9", 0, 0, 1920, 1080);
  cli::ServeArgs args = args_for(cli::MonitorChoice::virtual_monitor(), cli::SourceKind::Monitor, 4);
  args.virtual_driver = cli::VirtualDriverChoice::Vdd;
  auto host = setup(args, std::move(env));
  ASSERT_TRUE(host.has_value()) << host.error().text();
  EXPECT_EQ((*host)->max_sessions(), 1u);
  const std::vector<std::string> expected = {
      "host: virtual monitor mode: stub driver",
      "host: up to 1 device(s) at the same time: the driver keeps 1 monitor(s) (--max-devices 4)",
      "host: encoders are probed on Sim GPU A at 2560x1600",
      SIM_H264_PROPERTIES,
      SIM_H264_FEATURES,
      "host: h264 available (Sim H264)",
      "host: offering h264 (best first)",
      "host: touch and pen input: on, injected into the streamed monitor (synthetic pointer devices)",
  };
  EXPECT_EQ(lines_.all(), expected);
}

// The driver opens just as in the test above, but env.display stays unset, so the set-up ends in
// an error that points to mirroring.
TEST_F(ServeSetup, ADriverIsRefusedWhereNoDisplayConfigurationShowsItsMonitors) {
  load(NO_MONITOR);
  ServeEnvironment env;
  env.open_outside = [] { return virtual_monitor::OutsideOpenOutcome(std::make_unique<StubDriver>(1)); };
  cli::ServeArgs args = args_for(cli::MonitorChoice::virtual_monitor(), cli::SourceKind::Monitor, 1);
  args.virtual_driver = cli::VirtualDriverChoice::Vdd;
  auto host = setup(args, std::move(env));
  ASSERT_FALSE(host.has_value());
  EXPECT_TRUE(host.error().is<HostError::Failed>());
  // The stub stands for the own driver's backend.
  EXPECT_EQ(host.error().text(),
            "the Lumaro display driver answers, but this computer has no display configuration to show a virtual "
            "monitor in; mirror a monitor instead (--monitor <index>)");
  // The refusal comes before the first log line, so the host does not announce a virtual monitor
  // mode it cannot serve.
  EXPECT_TRUE(lines_.all().empty());
}

// Makes each start-up call fail in turn and checks that the counts of COM and Media Foundation
// return to zero. Then it follows a successful start through its shutdown, and last a start
// without a driver.
TEST_F(ServeSetup, ComAndMediaFoundationFailuresStopTheEntryAndUndoWhatStarted) {
  namespace com = platform::com;
  load(TWO_MONITORS);
  cli::ServeArgs args = args_for(cli::MonitorChoice::of_index(0), cli::SourceKind::Monitor, 1);
  struct Case {
    com::sim::ComCall call;
    com::HResult code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {com::sim::ComCall::CoInitializeEx, com::RPC_E_CHANGED_MODE,
       "COM is already initialised in another apartment on this thread"},
      {com::sim::ComCall::CoInitializeEx, platform::win32::E_OUTOFMEMORY,
       "CoInitializeEx failed: " + platform::win32::hresult_text(platform::win32::E_OUTOFMEMORY)},
      {com::sim::ComCall::MFStartup, platform::win32::E_FAIL,
       "MFStartup failed: " + platform::win32::hresult_text(platform::win32::E_FAIL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    com::sim::fail(c.call, c.code);
    auto entered = serve_entry(args, true, host_core::system_clock().now(), nullptr, {});
    ASSERT_FALSE(entered.has_value());
    EXPECT_EQ(entered.error().kind, EntryError::Kind::Fatal);
    EXPECT_EQ(entered.error().text(), c.text);
    // This matters most for the MFStartup case: COM had already started by then, so the entry has
    // to uninitialise it before returning the error.
    EXPECT_EQ(com::apartment_depth(), 0u);
    EXPECT_EQ(com::mf_start_count(), 0u);
  }
  // The steps below need working start-up calls, so no injected failure may be left over.
  com::sim::clear_failures();

  // A thread in the other apartment cannot take COM for the host.
  ASSERT_EQ(com::co_initialize_ex(com::COINIT_APARTMENTTHREADED), platform::win32::S_OK);
  // The thread now belongs to a single-threaded apartment, and asking for the other kind must give
  // an error instead of using what is there.
  auto com_for_session = ensure_com();
  ASSERT_FALSE(com_for_session.has_value());
  EXPECT_EQ(com_for_session.error(), "COM is already initialised in another apartment on this thread");
  // Balances the co_initialize_ex above. Left out, the serve_entry below would meet the same
  // apartment conflict and fail.
  com::co_uninitialize();

  // Success keeps both started for the caller, who shuts them down after dropping the host.
  auto entered = serve_entry(args, true, host_core::system_clock().now(), nullptr, {});
  ASSERT_TRUE(entered.has_value()) << entered.error().text();
  EXPECT_EQ(com::apartment_depth(), 1u);
  EXPECT_EQ(com::mf_start_count(), 1u);
  // Undone in reverse order of starting: the host goes first while both are still up, then Media
  // Foundation, then COM.
  entered->reset();
  shutdown_media_foundation();
  com::co_uninitialize();
  EXPECT_EQ(com::mf_start_count(), 0u);

  // Without a driver the entry says mirroring may still work.
  ServeEnvironment no_interfaces;
  // This simulated device I/O has no interfaces registered, so the search for the display driver
  // comes up empty.
  no_interfaces.device_io = std::make_shared<platform::device_io::sim::SimDeviceIo>();
  auto no_driver = serve_entry(args, false, host_core::system_clock().now(), nullptr, no_interfaces);
  ASSERT_FALSE(no_driver.has_value());
  EXPECT_EQ(no_driver.error().kind, EntryError::Kind::NoVirtualDisplay);
  EXPECT_EQ(no_driver.error().text().rfind("the Lumaro display driver is not installed. To extend the desktop", 0), 0u);
  // The failed entry leaves nothing for the caller to shut down, unlike the successful one above.
  EXPECT_EQ(com::apartment_depth(), 0u);
  EXPECT_EQ(com::mf_start_count(), 0u);
}

}  // namespace
}  // namespace lumaro::serve
