// A whole session through the real frame loop: the test pattern on the simulated computer's
// encoder, sent over a sealed in-memory link to the test device, which answers with feedback
// until it says Goodbye; the session's report then lands in the metrics folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "lumaro/capture/graphics_device.h"
#include "lumaro/capture/session_source.h"
#include "lumaro/capture/test_pattern_source.h"
#include "lumaro/encode/session_encoder.h"
#include "lumaro/encode/session_frame_source.h"
#include "lumaro/platform/media_foundation_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/serve/pipeline_start.h"
#include "lumaro/serve/session_report.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/lossy_link.h"
#include "session_fakes.h"

namespace lumaro::serve {
namespace {

using namespace std::chrono_literals;

constexpr const char* ONE_ADAPTER = R"(
adapter description="Sim GPU A" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=64 height=48
)";
constexpr std::uint64_t LUID = 0x1234;
constexpr std::uint32_t EPOCH = 11;

transport::ChannelKeys keys(std::uint8_t send, std::uint8_t recv) {
  const std::vector<std::uint8_t> s(32, send), r(32, recv);
  return {base::SecretBytes::from(s), base::SecretBytes::from(r)};
}

TEST(SessionToDevice, TheDeviceReceivesEveryFrameUntilItSaysGoodbyeAndTheReportIsWritten) {
  ::setenv("LUMARO_VAAPI", "0", 1);
  auto computer = platform::sim::load_scenario(ONE_ADAPTER, platform::sim::steady_sim_clock());
  ASSERT_TRUE(computer.has_value()) << computer.error().text();
  platform::sim::SimComputer::install(*computer);
  platform::media_foundation::sim::SimEncoderSpec spec;
  spec.friendly_name = u"Sim";
  spec.adapter_luid = LUID;
  spec.options.subtype = platform::media_foundation::MFVideoFormat_H264;
  auto encoders = platform::media_foundation::sim::install_sim_encoders({spec});
  {
    auto monitors = capture::enum_adapters_outputs();
    ASSERT_TRUE(monitors.has_value() && monitors->size() == 1);
    auto device = capture::create_d3d_device(monitors->front().adapter);
    ASSERT_TRUE(device.has_value()) << device.error().text();

    auto& clock = host_core::system_clock();
    const host_core::Instant origin = clock.now();
    const encode::EncoderConfig config{64, 48, 60000, 2000, protocol::VideoCodec::h264};
    auto encoder = encode::open_session_encoder(*device, LUID, config, encode::SourceFormat{64, 48, 87},
                                                base::Logger(base::null_line_sink()), clock);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().text();
    auto pattern = capture::create_test_pattern_texture(*device, 64, 48, origin, false, true, 60000, clock);
    ASSERT_TRUE(pattern.has_value()) << pattern.error().text();
    capture::SessionSource source(std::move(*pattern));
    encode::SessionFrameSource frames(source);

    auto [host_end, device_end] = transport::make_lossy_pair({}, {});
    auto host_link = std::make_shared<transport::DatagramSealer>(std::move(host_end), keys(0x41, 0x42));
    auto device_link = std::make_shared<transport::DatagramSealer>(std::move(device_end), keys(0x42, 0x41));
    test_device::VideoReceiverConfig rc;
    rc.epoch = EPOCH;
    test_device::VideoReceiver receiver(device_link, rc, origin);

    test::FakeControl control;
    test::FakeKeeper keeper;
    PipelineStart start;
    start.control = &control;
    start.video = host_link;
    start.epoch = EPOCH;
    start.width = 64;
    start.height = 48;
    start.source = &frames;
    start.encoder = &*encoder;
    start.keeper = &keeper;
    start.origin = origin;
    start.log = base::Logger(base::null_line_sink());

    // The device plays its side on this thread: it takes the video, sends feedback, and says
    // Goodbye after a second; then it takes what is still on its way.
    std::optional<PipelineOutcome> outcome;
    std::atomic<bool> ended{false};
    std::thread session([&] {
      outcome = start_pipeline(std::move(start));
      ended = true;
    });
    const auto device_start = std::chrono::steady_clock::now();
    bool said_goodbye = false;
    for (int quiet = 0; quiet < 20 && std::chrono::steady_clock::now() - device_start < 10s;) {
      (void)receiver.poll(std::chrono::steady_clock::now(), 5ms);
      if (!said_goodbye && std::chrono::steady_clock::now() - device_start >= 1s) {
        control.push(protocol::Goodbye{});
        said_goodbye = true;
      }
      if (said_goodbye && ended) ++quiet;
    }
    session.join();
    ASSERT_TRUE(outcome.has_value());

    EXPECT_EQ(outcome->end_reason, host_core::EndReason::client_goodbye());
    EXPECT_TRUE(outcome->pipeline.succeeded());
    EXPECT_GE(outcome->pipeline.frames_encoded, 10u);
    EXPECT_EQ(receiver.stats().frames_completed, outcome->pipeline.frames_encoded);
    EXPECT_EQ(outcome->sender.frames, outcome->pipeline.frames_encoded);
    EXPECT_GT(outcome->sender.rate.reports, 0u);  // the feedback thread took the device's reports
    // The device ended the session: the host says no Goodbye of its own.
    for (const auto& m : control.sent()) EXPECT_FALSE(std::holds_alternative<protocol::Goodbye>(m));

    SessionReport report;
    report.transport = host_core::ClientKind::Stream;
    report.source = "test-pattern";
    report.encoder = encoder->encoder.name;
    report.width = 64;
    report.height = 48;
    report.frame_rate_millihertz = 60000;
    report.session_id = 77;
    report.fill_from(std::move(*outcome));
    report.security = SecuritySection::from(
        transport::CryptoStats::Handle{"Tablet", transport::PublicKey{}, false, host_link->stats()});
    EXPECT_GT(report.security->video.sealed, 0u);

    const test_support::TempFolder root("lm-session");
    auto written = write_session_report(root / "metrics", report);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    std::ifstream in(*written);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), session_report_text(report));
    EXPECT_NE(text.str().find("  \"end_reason\": \"client_goodbye\",\n"), std::string::npos);
    EXPECT_NE(text.str().find(fmt::format("    \"frames_encoded\": {},\n", report.pipeline->frames_encoded)),
              std::string::npos);
  }
  platform::media_foundation::install_transform_catalog(nullptr);
  platform::sim::SimComputer::install(nullptr);
}

}  // namespace
}  // namespace lumaro::serve
