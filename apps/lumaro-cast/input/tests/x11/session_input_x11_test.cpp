// The whole input path of the host onto an X desktop: decoded control messages through the input
// relay, the handover and the X server's pointer (XTEST), onto the X server's monitor as the
// graphics layer lists it, seen by a window over a private Xvfb's screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/input/monitor_locator.h"
#include "lumaro/input/session_input.h"
#include "lumaro/platform/graphics_linux.h"
#include "lumaro/platform/pointer_input_linux.h"
#include "lumaro/test_support/control_fakes.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/input_wire.h"
#include "lumaro/test_support/xvfb_server.h"

namespace lumaro::input {
namespace {

using namespace std::chrono_literals;
using test_support::pen;
using test_support::touch;
using test_support::XInputWindow;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace graphics = platform::graphics::linux;

class SessionInputX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string xvfb = test_support::find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the X pointer is not tested";
    std::string error;
    ASSERT_TRUE(server_.start(xvfb, 1280, 720, error)) << error;
    graphics::use_desktop_backend(graphics::choose_desktop_backend(server_.display().c_str()));
    window_.emplace(server_.display());
    ASSERT_TRUE(window_->ok());
  }
  void TearDown() override { graphics::use_desktop_backend(graphics::choose_desktop_backend(nullptr)); }

  host_core::InputRelay make_relay() {
    return session_input_relay(handover_, mode_, monitor_locator(nullptr, u"\\\\.\\DISPLAY1"),
                               [this](std::string_view line) { lines_.emplace_back(line); },
                               platform::pointer_input::linux::x11_pointer_input(server_.display()));
  }

  test_support::XvfbServer server_;
  std::optional<XInputWindow> window_;
  test_support::FakeClock clock_{1h};
  std::shared_ptr<InputHandover> handover_ = std::make_shared<InputHandover>(clock_);
  std::shared_ptr<host_core::InputModeSetting> mode_ = std::make_shared<host_core::InputModeSetting>();
  test_support::RecordingControl control_;
  std::vector<std::string> lines_;
};

TEST_F(SessionInputX11Test, TouchAndPenClickTheXPointerWhereTheStreamShowsThem) {
  auto relay = make_relay();
  relay.tick(clock_.now(), control_);
  EXPECT_THAT(lines_, Contains("input: the stream maps to the desktop rectangle at (0, 0), 1280x720 pixels"));

  // A tap at (0.25, 0.75) of the picture; then two fingers at once, of which the first holds the
  // pointer while both are down.
  relay.handle_event(touch(10, {{1, 1, 16384, 49151}}), clock_.now());
  relay.handle_event(touch(20, {{1, 3, 16384, 49151}}), clock_.now());
  relay.handle_event(touch(30, {{2, 1, 0, 0}, {3, 1, 65535, 65535}}), clock_.now());
  relay.handle_event(touch(40, {{2, 3, 0, 0}, {3, 3, 65535, 65535}}), clock_.now());
  EXPECT_THAT(window_->take_buttons(), ElementsAre(XInputWindow::press(320, 539), XInputWindow::release(320, 539),
                                                   XInputWindow::press(0, 0), XInputWindow::release(0, 0)));

  // A pen stroke with pressure and tilt: hover, down, move, up, leave.
  relay.handle_event(pen({{50, 1, 32768, 16384, 0, 0, 0},
                          {60, 2, 32768, 16384, 40000, 2000, -1000},
                          {70, 3, 49151, 32768, 40000, 2000, -1000},
                          {80, 4, 49151, 32768, 0},
                          {90, 5, 49151, 32768, 0}}),
                     clock_.now());
  EXPECT_THAT(window_->take_buttons(), ElementsAre(XInputWindow::press(640, 180), XInputWindow::release(959, 360)));
  EXPECT_EQ(window_->pointer(), (std::pair<std::int16_t, std::int16_t>{959, 360}));

  const host_core::InputReport report = relay.finish();
  EXPECT_EQ(report.stats.touch_frames_applied, 4u);
  EXPECT_EQ(report.stats.pen_samples_applied, 5u);
  EXPECT_EQ(report.stats.sink_errors, 0u);
}

}  // namespace
}  // namespace lumaro::input
