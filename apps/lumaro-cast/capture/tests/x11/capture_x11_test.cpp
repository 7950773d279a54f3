// The capture on a real X11 screen (a private Xvfb): the desktop duplication of the screen with
// the X cursor drawn into the picture or sent apart, and the cursor source over the X pointer.
#include <gtest/gtest.h>

#include "lumaro/capture/cursor_pointer.h"
#include "lumaro/capture/desktop_capture.h"
#include "lumaro/platform/cursor_linux.h"
#include "lumaro/platform/duplication_linux.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/test_support/xvfb_server.h"

namespace lumaro::capture {
namespace {

using namespace std::chrono_literals;
using test_support::XClient;
using test_support::XvfbServer;

constexpr std::uint32_t BACKGROUND = 0xFF204060;
constexpr std::uint32_t RED = 0xFFFF0000;

class CaptureX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string xvfb = test_support::find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the X11 capture is not tested";
    std::string error;
    ASSERT_TRUE(server_.start(xvfb, 200, 150, error)) << error;
    client_.emplace(server_.display());
    ASSERT_TRUE(client_->ok());
    client_->fill(0, 0, 200, 150, BACKGROUND & 0xFFFFFF);
    client_->set_half_red_cursor();
    client_->warp(50, 40);

    platform::sim::AdapterSpec adapter;
    adapter.description = u"GPU";
    computer_->add_adapter(adapter);
    auto factory = platform::graphics::sim::create_sim_factory(computer_);
    auto created = platform::graphics::d3d11_create_device(*(*factory)->enum_adapters1(0),
                                                           platform::graphics::D3D_DRIVER_TYPE_UNKNOWN, 0, {},
                                                           platform::graphics::D3D11_SDK_VERSION);
    ASSERT_TRUE(created.has_value());
    device_ = GraphicsDevice{created->device, created->context};

    auto output = platform::duplication::linux::open_x11_output(server_.display());
    ASSERT_TRUE(output.has_value()) << output.error().text();
    monitor_.name = server_.display();
    monitor_.width = 200;
    monitor_.height = 150;
    monitor_.output = *output;
  }

  // The next frame within two seconds.
  static CapturedFrame next_frame(DesktopCapture& capture) {
    for (int i = 0; i < 20; ++i) {
      auto outcome = capture.acquire_frame(100ms);
      EXPECT_TRUE(outcome.has_value()) << outcome.error().text();
      if (outcome && *outcome) return **outcome;
    }
    ADD_FAILURE() << "no frame";
    return {};
  }

  XvfbServer server_;
  std::optional<XClient> client_;
  std::shared_ptr<platform::sim::SimComputer> computer_ = std::make_shared<platform::sim::SimComputer>();
  GraphicsDevice device_;
  MonitorOutput monitor_;
};

TEST_F(CaptureX11Test, DrawsTheXCursorIntoTheScreen) {
  auto capture = open_capture(device_, monitor_, std::chrono::steady_clock::now(), nullptr,
                              CaptureEnvironment{nullptr, nullptr, base::Logger(base::null_line_sink())});
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  ASSERT_TRUE(capture->draws_pointer());
  CapturedFrame f = next_frame(*capture);
  ASSERT_TRUE(f.texture);
  EXPECT_TRUE(f.has_present_time);
  // The cursor's image starts one left of and two above the pointer's position.
  EXPECT_EQ(platform::graphics::sim::texture_pixel(f.texture, 49, 38), RED);
  EXPECT_EQ(platform::graphics::sim::texture_pixel(f.texture, 52, 45), RED);
  EXPECT_EQ(platform::graphics::sim::texture_pixel(f.texture, 53, 38), BACKGROUND);  // outside the cursor's mask
  EXPECT_EQ(platform::graphics::sim::texture_pixel(f.texture, 10, 10), BACKGROUND);

  client_->warp(150, 100);
  f = next_frame(*capture);
  EXPECT_EQ(platform::graphics::sim::texture_pixel(f.texture, 149, 98), RED);
  EXPECT_EQ(platform::graphics::sim::texture_pixel(f.texture, 49, 38), BACKGROUND);  // no trail
}

TEST_F(CaptureX11Test, SendsTheXCursorApartAndSamplesItsPosition) {
  auto slot = std::make_shared<host_core::PointerShapeSlot>();
  const auto origin = std::chrono::steady_clock::now();
  auto capture = open_capture(device_, monitor_, origin, slot,
                              CaptureEnvironment{nullptr, nullptr, base::Logger(base::null_line_sink())});
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  CapturedFrame f = next_frame(*capture);
  EXPECT_EQ(platform::graphics::sim::texture_pixel(f.texture, 49, 38), BACKGROUND);  // never in the picture
  auto shape = slot->current();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->width, 8u);
  EXPECT_EQ(shape->hot_x, 1u);
  EXPECT_EQ(shape->hot_y, 2u);
  EXPECT_EQ((std::vector<std::uint8_t>(shape->pixels.begin(), shape->pixels.begin() + 4)),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));

  auto reader = platform::cursor::linux::open_x11_cursor_reader(server_.display());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  CursorPointer cursor({0, 0}, capture->picture_size().width, capture->picture_size().height, nullptr, slot, origin,
                       *reader);
  auto sample = cursor.next_sample(20ms);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->x, 50);
  EXPECT_EQ(sample->y, 40);
  EXPECT_TRUE(sample->visible);
  EXPECT_EQ(sample->shape, shape);
}

}  // namespace
}  // namespace lumaro::capture
