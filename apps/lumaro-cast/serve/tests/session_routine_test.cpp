// ServeHost::run_session on the simulated computer with in-memory channels: what Accept promises
// about the pointer, where the session's input lines go, which rectangle input maps onto, and
// the texts of a session that cannot open its encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "lumaro/platform/pointer_input_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/serve/serve_host.h"
#include "lumaro/test_support/fixed_display_settings.h"
#include "lumaro/test_support/input_wire.h"
#include "lumaro/test_support/temp_folder.h"
#include "serve_fixture.h"
#include "session_fakes.h"

namespace lumaro::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* ONE_MONITOR = R"(
adapter description="Sim GPU A" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=64 height=48
)";
constexpr const char* MONITOR = "\\\\.\\DISPLAY1";

class SessionRoutine : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LUMARO_VAAPI", "0", 1);
    platform::pointer_input::sim::PointerInputSim::instance().reset();
    auto computer = platform::sim::load_scenario(ONE_MONITOR, platform::sim::steady_sim_clock());
    ASSERT_TRUE(computer.has_value()) << computer.error().text();
    platform::sim::SimComputer::install(*computer);
    encoders_ = test::install_encoders({protocol::VideoCodec::h264});
  }
  void TearDown() override {
    platform::media_foundation::install_transform_catalog(nullptr);
    platform::sim::SimComputer::install(nullptr);
    platform::pointer_input::sim::PointerInputSim::instance().reset();
  }

  // The host mirrors DISPLAY1, whose current settings place it at (5000, 200).
  std::unique_ptr<ServeHost> make_host(HostSource source) {
    ServeEnvironment env;
    env.display = std::make_shared<test_support::FixedDisplaySettings>(u"\\\\.\\DISPLAY1", 5000, 200, 64, 48);
    cli::ServeArgs args;
    args.metrics_dir = metrics_.path();
    ProbedEncoders probed;
    probed.offered = {protocol::VideoCodec::h264};
    probed.preference = probed.offered;
    return std::make_unique<ServeHost>(args, host_core::system_clock().now(),
                                       std::make_shared<host_core::InputModeSetting>(host_core::InputMode::on), env,
                                       std::move(source), probed, 4);
  }
  static HostSource mirror() { return HostSource{HostSource::Monitor{MONITOR}}; }

  // A session of a device that draws the pointer itself, over the in-memory channels.
  host_core::ClientSession session() {
    host_core::ClientSession s;
    auto control = std::make_unique<test::FakeControl>();
    control_ = control.get();
    s.client.device_name = "Tablet";
    s.client.peer = "127.0.0.1:5000";
    s.client.control = std::move(control);
    s.client.datagrams = std::make_unique<test::FakeVideo>();
    s.client.video_port = 47900;
    s.hello.display.width = 64;
    s.hello.display.height = 48;
    s.hello.display.refresh_mhz = 60000;
    s.hello.display.decoders = protocol::DecoderSet::of(protocol::VideoCodec::h264);
    s.hello.display.draws_pointer = true;
    s.display = std::make_unique<ServeDisplay>(MONITOR, 64, 48);
    s.orientation_request = std::make_shared<host_core::OrientationRequest>(s.setting, nullptr);
    return s;
  }
  std::optional<protocol::Accept> accept_sent() const {
    for (const auto& m : control_->sent()) {
      if (const auto* a = std::get_if<protocol::Accept>(&m)) return *a;
    }
    return std::nullopt;
  }

  test_support::TempFolder metrics_{"lm-session-routine"};
  std::vector<std::shared_ptr<platform::media_foundation::sim::SimEncoder>> encoders_;
  test::FakeControl* control_ = nullptr;
  test::HostLines lines_;
};

TEST_F(SessionRoutine, WithoutACursorReaderThePointerStaysInTheVideoAndInputLinesReachTheHostLog) {
  auto host = make_host(mirror());
  auto s = session();
  auto ran = std::async(std::launch::async, [&] { return host->run_session(s); });
  // Once the stream is accepted the device touches and says Goodbye.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!accept_sent() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(accept_sent().has_value());
  std::this_thread::sleep_for(200ms);
  control_->push(test_support::touch(10, {{5, 1, 32768, 32768}}));
  control_->push(test_support::touch(20, {{5, 3, 32768, 32768}}));
  std::this_thread::sleep_for(200ms);
  control_->push(protocol::Goodbye{});
  ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ran.get(), host_core::SessionOutcome::ended());

  // No cursor reader: nothing would send the pointer, so the device is not told to draw it.
  EXPECT_FALSE(accept_sent()->features.pointer_updates);
  EXPECT_THAT(lines_.with("the mouse pointer is"), Contains(HasSubstr("the mouse pointer is in the video")));
  // The relay's own lines and the session's summary, on the host log; the rectangle is the
  // display's current settings.
  EXPECT_THAT(lines_.all(), Contains("input: touch and pen input is on (input mode on)"));
  EXPECT_THAT(lines_.all(), Contains("input: the stream maps to the desktop rectangle at (5000, 200), 64x48 pixels"));
  EXPECT_THAT(lines_.with(": input: 2 touch and 0 pen messages"), ::testing::SizeIs(1));
  const auto taps = platform::pointer_input::sim::PointerInputSim::instance().injections();
  ASSERT_FALSE(taps.empty());
  EXPECT_EQ(taps.front().records.front().touch_info.pointer_info.pt_pixel_location,
            (platform::pointer_input::Point{5032, 224}));
}

TEST_F(SessionRoutine, WithTheTestPatternTheDeviceDrawsThePointer) {
  auto host = make_host(HostSource{HostSource::TestPattern{MONITOR}});
  auto s = session();
  auto ran = std::async(std::launch::async, [&] { return host->run_session(s); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!accept_sent() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(accept_sent().has_value());
  control_->push(protocol::Goodbye{});
  ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(accept_sent()->features.pointer_updates);
}

TEST_F(SessionRoutine, TheEncodersOwnLinesReachTheHostLog) {
  namespace mf = platform::media_foundation;
  mf::sim::SimEncoderSpec quirky;
  quirky.friendly_name = u"Sim H264";
  quirky.adapter_luid = 0x1234;
  quirky.options.subtype = mf::MFVideoFormat_H264;
  quirky.options.refused_properties = {mf::CODECAPI_AVEncCommonMeanBitRate};
  encoders_ = mf::sim::install_sim_encoders({quirky});
  auto host = make_host(HostSource{HostSource::TestPattern{MONITOR}});
  auto s = session();
  auto ran = std::async(std::launch::async, [&] { return host->run_session(s); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (lines_.with("cannot change the bitrate").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  control_->push(protocol::Goodbye{});
  ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
  // The encoder's warnings (a forced keyframe that came out as a delta frame among them) go
  // through the same logger as its property lines.
  for (const char* part : {"encoder Sim H264: properties ", "encoder Sim H264: optional features, not used: ",
                           "encoder Sim H264: cannot change the bitrate while encoding ("}) {
    EXPECT_THAT(lines_.with(part), ::testing::SizeIs(1)) << part;
  }
}

TEST_F(SessionRoutine, AnEncoderRefusedAtTheGpusLimitNamesItsSession) {
  platform::media_foundation::sim::SimEncoderSpec failing;
  failing.friendly_name = u"Sim H264";
  failing.adapter_luid = 0x1234;
  failing.options.subtype = platform::media_foundation::MFVideoFormat_H264;
  failing.open_error = 0x80004005;
  encoders_ = platform::media_foundation::sim::install_sim_encoders({failing});
  auto host = make_host(mirror());
  {
    std::lock_guard lock(host->gate()->mutex);
    host->gate()->open_encoders = 1;
  }
  auto s = session();
  const host_core::SessionOutcome outcome = host->run_session(s);
  EXPECT_EQ(outcome.kind, host_core::SessionOutcome::Kind::SessionError);
  EXPECT_TRUE(std::regex_search(outcome.text, std::regex(R"(^session \d+: the GPU opened no further h264 encoder while 1 other device\(s\) stream \()")))
      << outcome.text;
}

}  // namespace
}  // namespace lumaro::serve
