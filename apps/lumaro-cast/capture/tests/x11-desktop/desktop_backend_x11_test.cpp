// The desktop choice and the X server's monitors as the capture and the encoder see them: a
// private Xvfb whose screen is split into two RandR monitors (one screen-sized monitor where
// RandR 1.5 is missing).
#include <sys/uio.h>

#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "lumaro/capture/desktop_capture.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/encode/session_encoder.h"
#include "lumaro/platform/media_foundation.h"
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/platform/graphics_linux.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/test_support/xvfb_server.h"

namespace lumaro::capture {
namespace {

using namespace std::chrono_literals;
using platform::graphics::linux::choose_desktop_backend;
using platform::graphics::linux::DesktopBackend;
using platform::graphics::linux::DesktopKind;
using platform::graphics::linux::use_desktop_backend;
using test_support::XClient;
using test_support::XvfbServer;

// Colours as texture_pixel reports them, with alpha in the top byte; the X fills take the lower 24
// bits.
constexpr std::uint32_t LEFT = 0xFFC03010;
constexpr std::uint32_t RIGHT = 0xFF1080F0;
constexpr std::uint32_t GREEN = 0xFF00FF00;
constexpr std::uint32_t YELLOW = 0xFFFFFF00;

// xcb hands out replies made with malloc, which the caller must free. A null reply is fine: the
// deleter is not run for it.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// RandR SetMonitor as bytes (the xcb-randr call pads its request wrongly): `name` at x, y, w x h
// with `output` (none: 0).
bool set_monitor(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name, std::int16_t x, std::int16_t y,
                 std::uint16_t w, std::uint16_t h, xcb_randr_output_t output) {
  // 32 fixed bytes plus 4 for one output. Bytes 0 to 3, the opcodes and the length, are filled in
  // by xcb_send_request; bytes 12 and 13 stay 0, so the monitor is neither primary nor automatic.
  std::uint8_t request[36] = {};
  const std::uint16_t outputs = output ? 1 : 0;
  const std::uint32_t millimetres = 50;
  std::memcpy(request + 4, &root, 4);
  std::memcpy(request + 8, &name, 4);
  std::memcpy(request + 14, &outputs, 2);
  std::memcpy(request + 16, &x, 2);
  std::memcpy(request + 18, &y, 2);
  std::memcpy(request + 20, &w, 2);
  std::memcpy(request + 22, &h, 2);
  std::memcpy(request + 24, &millimetres, 4);
  std::memcpy(request + 28, &millimetres, 4);
  std::memcpy(request + 32, &output, 4);
  // xcb_send_request uses the two entries before the ones it is given, so the data starts at index
  // 2 and parts + 2 is passed. Without the spare entries it would write in front of the array.
  iovec parts[4] = {};
  parts[2] = {request, output ? 36u : 32u};
  // Two parts, the second one empty; 43 is SetMonitor in RandR, and the last 1 says that no reply
  // follows.
  xcb_protocol_request_t info{2, &xcb_randr_id, 43, 1};
  const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &info)};
  // Waits until the server has handled the request, so the monitor exists once this returns true.
  // Because the request is sent as checked, an error arrives here and not among the events.
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return error == nullptr;
}

// Splits the screen (w x h) into a left and a right monitor; false without RandR 1.5.
bool split_screen(const std::string& display, std::uint16_t w, std::uint16_t h) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owner(c, &xcb_disconnect);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (!randr || !randr->present) return false;
  // The server answers with the version it will speak, at most the 1.5 asked for; SetMonitor came
  // with 1.5.
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr), &std::free);
  if (!version || version->major_version != 1 || version->minor_version < 5) return false;
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr),
      &std::free);
  // The left monitor needs an output to take over, so a screen with none counts as one that cannot
  // be split.
  if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) < 1) return false;
  const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
  auto atom = [c](const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : XCB_NONE;
  };
  // 400 gives two halves of 200. An odd width would leave its last column in neither monitor.
  const auto half = static_cast<std::uint16_t>(w / 2);
  // The left monitor takes the screen's output, which drops the server's own monitor.
  return set_monitor(c, root, atom("LEFT"), 0, 0, half, h, output) &&
         set_monitor(c, root, atom("RIGHT"), static_cast<std::int16_t>(half), 0, half, h, 0);
}

// Gives each test its own 400 x 200 X server, painted in two halves with a small square in each,
// and split into two monitors where the server can. Expectations depend on split_, so the tests
// also run on a server with a single monitor.
class DesktopBackendX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string xvfb = test_support::find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the X11 desktop is not tested";
    std::string error;
    ASSERT_TRUE(server_.start(xvfb, 400, 200, error)) << error;
    client_.emplace(server_.display());
    ASSERT_TRUE(client_->ok());
    client_->fill(0, 0, 200, 200, LEFT & 0xFFFFFF);
    client_->fill(200, 0, 200, 200, RIGHT & 0xFFFFFF);
    // The squares go on top of the halves, so they are painted later. They sit at different
    // heights, 20 and 30, so that mixed up monitors would show.
    client_->fill(10, 20, 4, 4, GREEN & 0xFFFFFF);
    client_->fill(210, 30, 4, 4, YELLOW & 0xFFFFFF);
    split_ = split_screen(server_.display(), 400, 200);
  }

  // The backend and the encoder catalog are set outside the fixture; left in place, later tests in
  // the process would still look for this test's stopped server.
  void TearDown() override {
    use_desktop_backend(DesktopBackend{});
    platform::media_foundation::install_transform_catalog(nullptr);
  }

  struct Expected {
    std::string name;
    std::int32_t left, top;
    std::uint32_t width, height;
  };
  // Names are numbered in listing order and do not come from LEFT and RIGHT. The halves are 200
  // wide, so the second monitor starts at x = 200.
  std::vector<Expected> expected_monitors() const {
    if (!split_) return {{"\\\\.\\DISPLAY1", 0, 0, 400, 200}};
    return {{"\\\\.\\DISPLAY1", 0, 0, 200, 200}, {"\\\\.\\DISPLAY2", 200, 0, 200, 200}};
  }

  // The first image of `monitor`'s duplication, the pointer kept apart.
  static CapturedFrame first_image(const MonitorOutput& monitor) {
    auto device = create_d3d_device(monitor.adapter);
    EXPECT_TRUE(device.has_value()) << device.error().text();
    if (!device) return {};
    auto capture = open_capture(*device, monitor, std::chrono::steady_clock::now(),
                                std::make_shared<host_core::PointerShapeSlot>(),
                                CaptureEnvironment{nullptr, nullptr, base::Logger(base::null_line_sink())});
    EXPECT_TRUE(capture.has_value()) << capture.error().text();
    if (!capture) return {};
    // An outcome may be empty, or a frame without a texture, so up to 20 waits of 100 ms, about 2
    // s, are made. The capture ends on return, while the frame keeps its texture.
    for (int i = 0; i < 20; ++i) {
      auto outcome = capture->acquire_frame(100ms);
      EXPECT_TRUE(outcome.has_value()) << outcome.error().text();
      if (outcome && *outcome && (*outcome)->texture) return **outcome;
    }
    ADD_FAILURE() << "no image of " << monitor.name;
    return {};
  }

  XvfbServer server_;
  std::optional<XClient> client_;
  bool split_ = false;
};

TEST_F(DesktopBackendX11Test, ListsTheXServersMonitorsAsOneAdaptersOutputs) {
  const DesktopBackend backend = choose_desktop_backend(server_.display().c_str());
  EXPECT_EQ(backend.kind, DesktopKind::XServer);
  EXPECT_EQ(backend.text, "monitors of the X server " + server_.display());
  // Choosing only returns a description; from here on enum_adapters_outputs lists the X server's
  // monitors.
  use_desktop_backend(backend);

  auto monitors = enum_adapters_outputs();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().text();
  const auto expected = expected_monitors();
  ASSERT_EQ(monitors->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const MonitorOutput& m = (*monitors)[i];
    EXPECT_EQ(m.name, expected[i].name);
    EXPECT_EQ(m.index, i);
    EXPECT_EQ(m.adapter_description, "X server " + server_.display());
    // One signed 64-bit type holds both the signed positions and the unsigned sizes, and a failure
    // shows all four numbers together.
    EXPECT_EQ((std::vector<std::int64_t>{m.left, m.top, m.width, m.height}),
              (std::vector<std::int64_t>{expected[i].left, expected[i].top, expected[i].width, expected[i].height}));
    EXPECT_EQ(m.adapter_luid, monitors->front().adapter_luid);
  }
  // A second listing is the same adapter, so encoders found for it stay valid.
  auto again = enum_adapters_outputs();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->front().adapter_luid, monitors->front().adapter_luid);
}

TEST_F(DesktopBackendX11Test, DuplicatesEachMonitorsRectangleOfTheRootWindow) {
  use_desktop_backend(choose_desktop_backend(server_.display().c_str()));
  auto monitors = enum_adapters_outputs();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().text();
  ASSERT_FALSE(monitors->empty());

  CapturedFrame first = first_image(monitors->front());
  ASSERT_TRUE(first.texture);
  EXPECT_EQ(first.texture->get_desc().width, monitors->front().width);
  EXPECT_EQ(first.texture->get_desc().height, 200u);
  using platform::graphics::sim::texture_pixel;
  // The square covers x 10 to 13 and y 20 to 23: (11, 21) is inside and (9, 20) is just left of
  // its edge, so a picture shifted left by one pixel fails.
  EXPECT_EQ(texture_pixel(first.texture, 11, 21), GREEN);
  EXPECT_EQ(texture_pixel(first.texture, 100, 150), LEFT);
  EXPECT_EQ(texture_pixel(first.texture, 9, 20), LEFT);
  if (!split_) {
    EXPECT_EQ(texture_pixel(first.texture, 211, 31), YELLOW);
    return;
  }
  CapturedFrame second = first_image((*monitors)[1]);
  ASSERT_TRUE(second.texture);
  EXPECT_EQ(second.texture->get_desc().width, 200u);
  // Pixels count from the monitor's own corner: x 11 is 200 + 11 = 211 on the root window, inside
  // the yellow square.
  EXPECT_EQ(texture_pixel(second.texture, 11, 31), YELLOW);  // (210, 30) on the root window
  EXPECT_EQ(texture_pixel(second.texture, 0, 0), RIGHT);
  EXPECT_EQ(texture_pixel(second.texture, 199, 199), RIGHT);
}

// The encoders are found for the X adapter and take its images as they are.
TEST_F(DesktopBackendX11Test, EncodesAMonitorsImage) {
  use_desktop_backend(choose_desktop_backend(server_.display().c_str()));
  platform::media_foundation::linux::install_libavcodec_encoders();
  auto monitors = enum_adapters_outputs();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().text();
  const MonitorOutput& monitor = monitors->front();
  auto device = create_d3d_device(monitor.adapter);
  ASSERT_TRUE(device.has_value()) << device.error().text();
  CapturedFrame image = first_image(monitor);
  ASSERT_TRUE(image.texture);

  // Packs the two halves into one number, high part on top: high 1 and low 2 give 0x100000002. The
  // cast to unsigned comes first because the braces refuse a signed value.
  const std::uint64_t luid = std::uint64_t{monitor.adapter_luid.low_part} |
                             std::uint64_t{static_cast<std::uint32_t>(monitor.adapter_luid.high_part)} << 32;
  auto encoder = encode::open_session_encoder(
      *device, luid, encode::EncoderConfig{monitor.width, monitor.height, 60000, 2000, protocol::VideoCodec::h264},
      encode::SourceFormat{monitor.width, monitor.height, image.format}, base::Logger(base::null_line_sink()));
  ASSERT_TRUE(encoder.has_value()) << encoder.error().text();
  std::optional<transport::EncodedFrame> encoded;
  bool submitted = false;
  // The picture is handed over once the encoder asks for input, which may take some pumping, and
  // the result can need further rounds. So the loop submits once, pumps in each round, and gives
  // up after 200 waits of 50 ms, about 10 s.
  for (int tries = 0; !encoded && tries < 200; ++tries) {
    if (!submitted && encoder->input_requests > 0) {
      auto done = encode::submit_frame(*encoder, image, 0, true);
      ASSERT_TRUE(done.has_value()) << done.error().text();
      submitted = true;
    }
    auto pumped = encode::pump_encoder(*encoder, 50ms);
    ASSERT_TRUE(pumped.has_value()) << pumped.error().text();
    encoded = std::move(*pumped);
  }
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(encoded->keyframe);
}

// A display without a server. Not the number of a server this test stopped: other tests' private
// servers pick the lowest free number and may take it at once.
TEST(DesktopBackendTest, ADisplayThatDoesNotAnswerLeavesTheSimulatedComputer) {
  const std::string display = ":4093";
  // A local X server numbered 4093 has its socket at this path, so the file tells whether the
  // number is taken.
  if (std::filesystem::exists("/tmp/.X11-unix/X4093")) GTEST_SKIP() << "an X server listens on " << display;
  const DesktopBackend backend = choose_desktop_backend(display.c_str());
  EXPECT_EQ(backend.kind, DesktopKind::SimulatedComputer);
  EXPECT_EQ(backend.text, "the simulated computer (no X server: " + display + " does not answer)");
}

// Without a display the choice is the simulated computer, whose monitors create_dxgi_factory1 lists
// as before.
TEST(DesktopBackendTest, WithoutDisplayTheSimulatedComputerApplies) {
  // Unset and empty mean the same. The cast gives both list entries the type const char*, as
  // nullptr has a type of its own.
  for (const char* display : {static_cast<const char*>(nullptr), ""}) {
    const DesktopBackend backend = choose_desktop_backend(display);
    EXPECT_EQ(backend.kind, DesktopKind::SimulatedComputer);
    EXPECT_EQ(backend.text, "the simulated computer (no X server: DISPLAY is not set)");
  }
  // Copied into a string because the pointer from getenv may no longer be valid after unsetenv.
  const char* saved = std::getenv("DISPLAY");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("DISPLAY");
  // Reads DISPLAY itself, so it must run while the variable is unset. The old value returns before
  // the checks below, some of which can end the test early.
  const DesktopBackend backend = platform::graphics::linux::desktop_backend();
  if (restore) ::setenv("DISPLAY", restore->c_str(), 1);
  EXPECT_EQ(backend.kind, DesktopKind::SimulatedComputer);

  auto computer = std::make_shared<platform::sim::SimComputer>();
  platform::sim::AdapterSpec adapter;
  adapter.description = u"Sim GPU";
  const auto id = computer->add_adapter(adapter);
  platform::sim::MonitorSpec monitor;
  monitor.device_name = u"\\\\.\\DISPLAY1";
  monitor.rect = {0, 0, 1920, 1080};
  computer->add_monitor(id, monitor);
  const auto previous = platform::sim::SimComputer::current();
  platform::sim::SimComputer::install(computer);
  use_desktop_backend(backend);
  auto monitors = enum_adapters_outputs();
  // The previous computer goes back before the ASSERT lines, which return from the test when they
  // fail.
  platform::sim::SimComputer::install(previous);
  ASSERT_TRUE(monitors.has_value()) << monitors.error().text();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().adapter_description, "Sim GPU");
  EXPECT_EQ(monitors->front().width, 1920u);
}

}  // namespace
}  // namespace lumaro::capture
