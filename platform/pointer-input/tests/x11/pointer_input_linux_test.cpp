// The X server's pointer as synthetic touch and pen devices, on a private Xvfb with a window over
// the screen that records what reaches it.
#include "lumaro/platform/pointer_input_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "lumaro/test_support/xvfb_server.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::pointer_input::linux {
namespace {

using test_support::XInputWindow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Event = XInputWindow::Event;

// Carries INCONTACT besides DOWN, so it also shows that a down is not taken for a move.
constexpr std::uint32_t TOUCH_DOWN = POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
constexpr std::uint32_t TOUCH_MOVE = POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
constexpr std::uint32_t TOUCH_UP = POINTER_FLAG_UP;
constexpr std::uint32_t CANCEL = POINTER_FLAG_UP | POINTER_FLAG_CANCELED;
// In range but not in contact: moves a free pointer without pressing.
constexpr std::uint32_t HOVER = POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE;
// The pen stays in range as it lifts, so this must be taken as an up and not as a hover.
constexpr std::uint32_t PEN_UP = POINTER_FLAG_UP | POINTER_FLAG_INRANGE;
// Neither in range nor in contact, so its location must have no effect.
constexpr std::uint32_t LEAVE = POINTER_FLAG_UPDATE;

PointerTypeInfo record(std::uint32_t type, std::uint32_t id, std::uint32_t flags, std::int32_t x, std::int32_t y) {
  PointerTypeInfo r;
  r.type = type;
  PointerInfo& p = type == PT_TOUCH ? r.touch_info.pointer_info : r.pen_info.pointer_info;
  p.pointer_type = type;
  p.pointer_id = id;
  p.pointer_flags = flags;
  p.pt_pixel_location = {x, y};
  // Values that the X pointer has no place for. They ride along on each pen record to show that
  // they neither stop the injection nor change the events.
  if (type == PT_PEN) {
    r.pen_info.pressure = 700;
    r.pen_info.tilt_x = 30;
  }
  return r;
}
PointerTypeInfo touch(std::uint32_t id, std::uint32_t flags, std::int32_t x, std::int32_t y) {
  return record(PT_TOUCH, id, flags, x, y);
}
// The id is always 0, the same as the first finger's, so the tests with both devices also show
// that the holder is told by device and id together.
PointerTypeInfo pen(std::uint32_t flags, std::int32_t x, std::int32_t y) { return record(PT_PEN, 0, flags, x, y); }

Event motion(std::int16_t x, std::int16_t y) { return {XCB_MOTION_NOTIFY, 0, x, y}; }

class PointerInputX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string xvfb = test_support::find_xvfb();
    // A skip here, like a failed ASSERT below, keeps the test body from running, so the bodies can
    // use api_ and window_ without asking whether they exist.
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the X pointer is not tested";
    std::string error;
    ASSERT_TRUE(server_.start(xvfb, 640, 480, error)) << error;
    window_.emplace(server_.display());
    ASSERT_TRUE(window_->ok());
    api_ = x11_pointer_input(server_.display());
    // The first creation is what connects to the server, so a connection problem shows at the
    // ASSERT on touch_, with its error code.
    touch_ = api_->create_synthetic_pointer_device(PT_TOUCH, 10, POINTER_FEEDBACK_DEFAULT);
    pen_ = api_->create_synthetic_pointer_device(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT);
    ASSERT_NE(touch_, 0u) << api_->get_last_error();
    ASSERT_NE(pen_, 0u);
    // Drops what the window has recorded so far, so each test starts from an empty list.
    window_->take();
  }

  // Taking a vector lets the tests write a frame as a braced list, which a span parameter would
  // not allow.
  bool inject(SyntheticPointerDevice device, std::vector<PointerTypeInfo> frame) {
    return api_->inject_synthetic_pointer_input(device, frame);
  }
  // Falls back to a place off the screen, so a position that cannot be read fails the comparison.
  std::pair<std::int16_t, std::int16_t> pointer() { return window_->pointer().value_or(std::pair{-1, -1}); }

  // Declared before api_ and so destroyed after it: the release that the facility sends for a
  // button still held finds the server running.
  test_support::XvfbServer server_;
  std::optional<XInputWindow> window_;
  std::shared_ptr<PointerInputApi> api_;
  SyntheticPointerDevice touch_ = 0;
  SyntheticPointerDevice pen_ = 0;
};

TEST_F(PointerInputX11Test, ATouchContactPressesAndReleasesButtonOneWhereItIs) {
  ASSERT_TRUE(inject(touch_, {touch(0, TOUCH_DOWN | POINTER_FLAG_PRIMARY, 160, 360)}));
  // The motion must come before the press, or the button would go down at the old place.
  EXPECT_THAT(window_->take(), ElementsAre(motion(160, 360), XInputWindow::press(160, 360)));
  ASSERT_TRUE(inject(touch_, {touch(0, TOUCH_MOVE, 200, 300)}));
  ASSERT_TRUE(inject(touch_, {touch(0, TOUCH_UP, 210, 290)}));
  // The up brings its own motion to 210, 290 before the release, so the click ends where the
  // finger lifted and not at the last move.
  EXPECT_THAT(window_->take(), ElementsAre(motion(200, 300), motion(210, 290), XInputWindow::release(210, 290)));
  EXPECT_EQ(pointer(), (std::pair<std::int16_t, std::int16_t>{210, 290}));

  // A cancel lets go where the pointer is.
  ASSERT_TRUE(inject(touch_, {touch(3, TOUCH_DOWN, 10, 20)}));
  // The location 99, 99 differs from the down's on purpose: the release expected at 10, 20 shows
  // that a cancel's location is not used.
  ASSERT_TRUE(inject(touch_, {touch(3, CANCEL, 99, 99)}));
  EXPECT_THAT(window_->take_buttons(), ElementsAre(XInputWindow::press(10, 20), XInputWindow::release(10, 20)));
}

TEST_F(PointerInputX11Test, APenInContactClicksAndAHoveringPenOnlyMoves) {
  ASSERT_TRUE(inject(pen_, {pen(HOVER, 50, 60)}));
  EXPECT_THAT(window_->take(), ElementsAre(motion(50, 60)));
  // The barrel button is held during the down, yet the press expected below is the same button 1
  // as for a plain contact.
  ASSERT_TRUE(inject(pen_, {pen(POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT |
                                    POINTER_FLAG_SECONDBUTTON,
                                70, 80)}));
  ASSERT_TRUE(inject(pen_, {pen(TOUCH_MOVE | POINTER_FLAG_FIRSTBUTTON, 90, 100)}));
  ASSERT_TRUE(inject(pen_, {pen(PEN_UP, 90, 100)}));
  // The pen is already lifted, so there is nothing to release, and 300, 300 must show neither in
  // the events nor in the final position.
  ASSERT_TRUE(inject(pen_, {pen(LEAVE, 300, 300)}));
  // The up moves the pointer to where the pen lifted, even when it is there already.
  EXPECT_THAT(window_->take(), ElementsAre(motion(70, 80), XInputWindow::press(70, 80), motion(90, 100),
                                           motion(90, 100), XInputWindow::release(90, 100)));
  EXPECT_EQ(pointer(), (std::pair<std::int16_t, std::int16_t>{90, 100}));
}

TEST_F(PointerInputX11Test, TheFirstContactHoldsThePointerUntilItIsLifted) {
  // Two fingers in one frame: the first record wins; the second finger, the pen's hover and its
  // down are dropped while the first finger is down.
  ASSERT_TRUE(inject(touch_, {touch(0, TOUCH_DOWN, 100, 100), touch(1, TOUCH_DOWN, 400, 400)}));
  // Only contact 0 passes: the motion to 110, 100 is expected, the one to 410, 400 is not.
  ASSERT_TRUE(inject(touch_, {touch(0, TOUCH_MOVE, 110, 100), touch(1, TOUCH_MOVE, 410, 400)}));
  // This pen has the id of the finger that holds the pointer. If ids alone were compared, the
  // hover would count as the holder's and release the button.
  ASSERT_TRUE(inject(pen_, {pen(HOVER, 500, 50)}));
  ASSERT_TRUE(inject(pen_, {pen(TOUCH_DOWN, 500, 60)}));
  // The up of 0 frees the pointer before the second record is applied, but a move cannot take it;
  // only a down can.
  ASSERT_TRUE(inject(touch_, {touch(0, TOUCH_UP, 120, 100), touch(1, TOUCH_MOVE, 420, 400)}));
  // Lifted: the second finger, down since before, stays dropped until it is lifted.
  ASSERT_TRUE(inject(touch_, {touch(1, TOUCH_MOVE, 430, 400)}));
  ASSERT_TRUE(inject(touch_, {touch(1, TOUCH_UP, 440, 400)}));
  EXPECT_THAT(window_->take(), ElementsAre(motion(100, 100), XInputWindow::press(100, 100), motion(110, 100),
                                           motion(120, 100), XInputWindow::release(120, 100)));
  // Then the pen may take it.
  ASSERT_TRUE(inject(pen_, {pen(TOUCH_DOWN, 30, 40)}));
  // Dropped while the pen holds the pointer, so it adds nothing to the two events expected next.
  ASSERT_TRUE(inject(touch_, {touch(2, TOUCH_DOWN, 600, 400)}));
  EXPECT_THAT(window_->take(), ElementsAre(motion(30, 40), XInputWindow::press(30, 40)));
  // Destroying the holding device lets go.
  api_->destroy_synthetic_pointer_device(pen_);
  // A release without a motion: the button is let go where the pen last was.
  EXPECT_THAT(window_->take(), ElementsAre(XInputWindow::release(30, 40)));
  EXPECT_EQ(pointer(), (std::pair<std::int16_t, std::int16_t>{30, 40}));
}

TEST_F(PointerInputX11Test, RefusesWhatTheDevicesDoNotTake) {
  struct Case {
    const char* what;
    SyntheticPointerDevice device;
    std::vector<PointerTypeInfo> frame;
    Win32Error error;
  };
  // The first two frames fit a touch device, so the handle is the only thing to refuse. 0x1234
  // lies below 0x7000, where the handles start, and is never given out.
  const Case cases[] = {
      {"no device", 0, {touch(0, TOUCH_DOWN, 1, 1)}, ERROR_INVALID_HANDLE},
      {"an unknown device", 0x1234, {touch(0, TOUCH_DOWN, 1, 1)}, ERROR_INVALID_HANDLE},
      {"no records", touch_, {}, ERROR_INVALID_PARAMETER},
      {"a pen record on the touch device", touch_, {pen(HOVER, 1, 1)}, ERROR_INVALID_PARAMETER},
      {"two records on the pen", pen_, {pen(HOVER, 1, 1), pen(HOVER, 2, 2)}, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(inject(c.device, c.frame)) << c.what;
    EXPECT_EQ(api_->get_last_error(), c.error) << c.what;
  }
  EXPECT_EQ(api_->create_synthetic_pointer_device(PT_PEN, 2, POINTER_FEEDBACK_DEFAULT), 0u);
  EXPECT_EQ(api_->get_last_error(), ERROR_INVALID_PARAMETER);
  // Refusals come before anything is sent, so the window must have seen nothing from all the calls
  // above.
  EXPECT_THAT(window_->take(), IsEmpty());

  // A destroyed device is gone; a lost server fails the injection and the next creation.
  api_->destroy_synthetic_pointer_device(touch_);
  EXPECT_FALSE(inject(touch_, {touch(0, TOUCH_DOWN, 1, 1)}));
  EXPECT_EQ(api_->get_last_error(), ERROR_INVALID_HANDLE);
  window_.reset();
  server_.stop();
  // The pen's handle is still good, so the error can only come from the connection. It is the same
  // whether xcb notices the loss before the call or while it waits for the server's answer.
  EXPECT_FALSE(inject(pen_, {pen(HOVER, 1, 1)}));
  EXPECT_EQ(api_->get_last_error(), ERROR_DEVICE_NOT_CONNECTED);
  // Creation tries a fresh connection where injection does not; with the server stopped, that
  // fails as well.
  EXPECT_EQ(api_->create_synthetic_pointer_device(PT_TOUCH, 10, POINTER_FEEDBACK_DEFAULT), 0u);
  EXPECT_EQ(api_->get_last_error(), ERROR_DEVICE_NOT_CONNECTED);
}

// Stands outside the fixture, whose server has XTEST and whose SetUp needs both devices to be
// made.
TEST(PointerInputX11, AServerWithoutXtestMakesNoDevices) {
  const std::string xvfb = test_support::find_xvfb();
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  test_support::XvfbServer server;
  std::string error;
  // The server runs and accepts the connection, so the creation gets as far as the extension check
  // and fails with ERROR_NOT_SUPPORTED, not with ERROR_DEVICE_NOT_CONNECTED.
  ASSERT_TRUE(server.start(xvfb, 64, 48, error, {"-extension", "XTEST"})) << error;
  const auto api = x11_pointer_input(server.display());
  EXPECT_EQ(api->create_synthetic_pointer_device(PT_TOUCH, 10, POINTER_FEEDBACK_DEFAULT), 0u);
  EXPECT_EQ(api->get_last_error(), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace lumaro::platform::pointer_input::linux
