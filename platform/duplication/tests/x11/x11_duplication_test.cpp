/*
 * Checks the X11 screen capture against a private Xvfb server. An XClient draws and moves the
 * pointer on that server, a duplication opened on the same display acquires frames, and the tests
 * compare the pixels, pointer data and grab counters with what was drawn. The fixture builds the
 * chain in order: server, client, simulated D3D device, output; two tests at the end do without
 * it. An acquired frame is released before the next acquire, and a wait that timed out has nothing
 * to release. Tests that need a server are skipped where Xvfb is not installed.
 */
#include "lumaro/platform/duplication_linux.h"

#include <gtest/gtest.h>

#include "lumaro/platform/cursor_linux.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/test_support/xvfb_server.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::duplication::linux {
namespace {

using test_support::XClient;
using test_support::XvfbServer;

class X11DuplicationTest : public ::testing::Test {
 protected:
  // The server must run before the client and the output can connect to its display. A skip or a
  // failed ASSERT in here keeps the test body from running, so the bodies use client_, device_ and
  // output_ without checking them.
  void SetUp() override {
    const std::string xvfb = test_support::find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the X11 capture is not tested";
    std::string error;
    ASSERT_TRUE(server_.start(xvfb, 320, 240, error)) << error;
    client_.emplace(server_.display());
    ASSERT_TRUE(client_->ok());

    // The simulated computer needs one adapter, because the device below is created on adapter 0.
    platform::sim::AdapterSpec adapter;
    adapter.description = u"GPU";
    computer_->add_adapter(adapter);
    auto factory = platform::graphics::sim::create_sim_factory(computer_);
    // Direct3D 11 takes an explicit adapter only together with the driver type UNKNOWN.
    auto created = d3d11_create_device(*(*factory)->enum_adapters1(0), D3D_DRIVER_TYPE_UNKNOWN, 0, {},
                                       D3D11_SDK_VERSION);
    ASSERT_TRUE(created.has_value());
    device_ = created->device;

    auto output = open_x11_output(server_.display());
    ASSERT_TRUE(output.has_value()) << output.error().text();
    output_ = *output;
  }

  // A failed duplicate_output is recorded as a test failure and gives null, so callers ASSERT on
  // the result before they use it.
  ComPtr<DxgiOutputDuplication> duplicate() {
    auto output1 = output_->query_output1();
    EXPECT_TRUE(output1.has_value());
    auto duplication = (*output1)->duplicate_output(device_);
    EXPECT_TRUE(duplication.has_value()) << std::hex << duplication.error();
    return duplication ? *duplication : nullptr;
  }

  // Gives the frame's texture, or null when the frame has none. It uses EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  static ComPtr<D3dTexture2D> image_of(const AcquiredFrame& frame) {
    EXPECT_TRUE(frame.desktop_resource);
    if (!frame.desktop_resource) return nullptr;
    auto texture = frame.desktop_resource->query_texture2d();
    return texture ? *texture : nullptr;
  }

  // Members are destroyed in reverse order, so the output, the device and the client are gone
  // before the server object is.
  XvfbServer server_;
  std::optional<XClient> client_;
  std::shared_ptr<platform::sim::SimComputer> computer_ = std::make_shared<platform::sim::SimComputer>();
  ComPtr<D3dDevice> device_;
  ComPtr<DxgiOutput> output_;
};

TEST_F(X11DuplicationTest, OutputDescribesTheScreen) {
  auto desc = output_->get_desc();
  ASSERT_TRUE(desc.has_value());
  EXPECT_EQ(desc->desktop_coordinates, (Rect{0, 0, 320, 240}));
  EXPECT_TRUE(desc->attached_to_desktop);
  // The screen's output is named after the X display, which starts with a colon.
  EXPECT_EQ(desc->device_name[0], u':');
  // Only the older interface is offered here; duplications are made through query_output1.
  EXPECT_EQ(output_->query_output5().error(), E_NOINTERFACE);
}

TEST_F(X11DuplicationTest, CapturesTheScreensPixels) {
  // The arguments are x, y, width, height and an RGB colour. Later fills cover earlier ones, so
  // the order matters for the probes below.
  client_->fill(0, 0, 320, 240, 0x336699);
  client_->fill(10, 20, 30, 40, 0xFF8000);
  client_->fill(319, 239, 1, 1, 0x00FF00);
  auto duplication = duplicate();
  ASSERT_TRUE(duplication);
  EXPECT_EQ(duplication->get_desc().mode_desc.width, 320u);

  // The timeout is in milliseconds. Two seconds is only an upper limit for a slow machine; the
  // frame is expected as soon as there is one.
  auto frame = duplication->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value()) << std::hex << frame.error();
  // A present time other than 0 marks a frame with a new image; a frame that only updates the
  // pointer has 0.
  EXPECT_NE(frame->info.last_present_time, 0);
  auto image = image_of(*frame);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->get_desc().format, dxgi_format::B8G8R8A8_UNORM);
  struct Probe {
    std::uint32_t x, y, argb;
  };
  // The second fill covers x 10 to 39 (10 + 30 - 1) and y 20 to 59 (20 + 40 - 1). So (39, 59) is
  // its last pixel and (40, 59) and (39, 60) are background again. The alpha byte reads as FF
  // although the fills give none.
  const Probe probes[] = {{0, 0, 0xFF336699},   {10, 20, 0xFFFF8000}, {39, 59, 0xFFFF8000},
                          {40, 59, 0xFF336699}, {39, 60, 0xFF336699}, {319, 239, 0xFF00FF00}};
  for (const Probe& p : probes)
    EXPECT_EQ(platform::graphics::sim::texture_pixel(image, p.x, p.y), p.argb) << p.x << "," << p.y;
  EXPECT_EQ(duplication->release_frame(), S_OK);

  // Nothing changes: the wait passes. Then a change is a new image.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(duplication->acquire_next_frame(60).error(), DXGI_ERROR_WAIT_TIMEOUT);
  // Only the lower bound is checked: the wait must not end early, but a busy machine may make it
  // longer.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(60));
  client_->fill(100, 100, 5, 5, 0xFFFFFF);
  frame = duplication->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value()) << std::hex << frame.error();
  EXPECT_NE(frame->info.last_present_time, 0);
  // The fill covers 100 to 104 in both directions, so (102, 102) is its centre.
  EXPECT_EQ(platform::graphics::sim::texture_pixel(image_of(*frame), 102, 102), 0xFFFFFFFFu);
  EXPECT_EQ(duplication->release_frame(), S_OK);
}

// The server reports what was drawn on: a still screen is not read again, and a drawn rectangle
// is the only area grabbed and updated.
TEST_F(X11DuplicationTest, GrabsOnlyTheDamagedArea) {
  client_->fill(0, 0, 320, 240, 0x336699);
  auto duplication = duplicate();
  ASSERT_TRUE(duplication);
  auto frame = duplication->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value()) << std::hex << frame.error();
  // The texture is kept past release_frame on purpose: the second frame below is compared with it.
  auto image = image_of(*frame);
  EXPECT_EQ(duplication->release_frame(), S_OK);
  // This is the baseline after the first frame, which has to read the whole screen: 320 x 240 =
  // 76800 pixels.
  auto counts = x11_grab_counts(*duplication);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->pixels, 320u * 240);

  // Still: nothing new and nothing read.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(duplication->acquire_next_frame(30).error(), DXGI_ERROR_WAIT_TIMEOUT);
  // Both counters must stand still: a poll that read the screen and found it equal would also time
  // out, but would raise them.
  EXPECT_EQ(x11_grab_counts(*duplication)->pixels, counts->pixels);
  EXPECT_EQ(x11_grab_counts(*duplication)->grabs, counts->grabs);

  client_->fill(50, 60, 7, 3, 0xFF8000);
  frame = duplication->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value()) << std::hex << frame.error();
  EXPECT_NE(frame->info.last_present_time, 0);
  // The duplication updates one texture in place, so `image` from the first frame shows the new
  // pixels as well.
  EXPECT_EQ(frame->desktop_resource, image);
  struct Probe {
    std::uint32_t x, y, argb;
  };
  // The fill covers x 50 to 56 and y 60 to 62. The probes take two of its corners, then neighbours
  // just outside it and a far corner, which must keep the background from the first grab.
  const Probe probes[] = {{50, 60, 0xFFFF8000}, {56, 62, 0xFFFF8000}, {57, 62, 0xFF336699},
                          {56, 63, 0xFF336699}, {49, 60, 0xFF336699}, {0, 0, 0xFF336699}};
  for (const Probe& p : probes)
    EXPECT_EQ(platform::graphics::sim::texture_pixel(image, p.x, p.y), p.argb) << p.x << "," << p.y;
  EXPECT_EQ(duplication->release_frame(), S_OK);
  // The counters are running totals, so the difference is what this one change cost: 21 pixels.
  EXPECT_EQ(x11_grab_counts(*duplication)->pixels - counts->pixels, 7u * 3);
}

// A monitor's duplication takes only the part of the damage inside its rectangle.
TEST_F(X11DuplicationTest, MonitorGrabsOnlyTheDamageInsideItsRectangle) {
  // The rectangle is left, top, right, bottom with the last two exclusive: 200 x 150 pixels from
  // (100, 50).
  X11Monitor monitor{0, 320, 240, Rect{100, 50, 300, 200}, "m", 1};
  auto duplication = (*make_x11_monitor_output(server_.display(), monitor)->query_output1())->duplicate_output(device_);
  ASSERT_TRUE(duplication.has_value());
  // The first frame takes the whole rectangle. It has to be out of the way before the baseline is
  // read, or its pixels would count as damage.
  ASSERT_TRUE((*duplication)->acquire_next_frame(2000).has_value());
  EXPECT_EQ((*duplication)->release_frame(), S_OK);
  const auto before = *x11_grab_counts(**duplication);

  client_->fill(10, 10, 20, 20, 0x00FF00);  // outside: no new image
  EXPECT_EQ((*duplication)->acquire_next_frame(60).error(), DXGI_ERROR_WAIT_TIMEOUT);
  EXPECT_EQ(x11_grab_counts(**duplication)->pixels, before.pixels);

  // The fill covers x 90 to 109 and y 190 to 209; inside the rectangle are x 100 to 109 and y 190
  // to 199.
  client_->fill(90, 190, 20, 20, 0x00FF00);  // straddles the bottom-left corner: 10 x 10 inside
  auto frame = (*duplication)->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value());
  // Texture coordinates start at the monitor's corner: (0, 149) is (100, 199) on the root window.
  EXPECT_EQ(platform::graphics::sim::texture_pixel(image_of(*frame), 0, 149), 0xFF00FF00u);
  EXPECT_EQ(x11_grab_counts(**duplication)->pixels - before.pixels, 100u);
  EXPECT_EQ((*duplication)->release_frame(), S_OK);
}

TEST_F(X11DuplicationTest, ReportsTheCursorsShapeAndPosition) {
  // The cursor is set and placed before the duplication exists, so the first frame already carries
  // its shape and position.
  client_->set_half_red_cursor();
  client_->warp(100, 50);
  auto duplication = duplicate();
  ASSERT_TRUE(duplication);
  auto frame = duplication->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_NE(frame->info.last_mouse_update_time, 0);
  EXPECT_TRUE(frame->info.pointer_position.visible);
  EXPECT_EQ(frame->info.pointer_position.x, 99);  // top-left of the image: hot spot (1, 2)
  EXPECT_EQ(frame->info.pointer_position.y, 48);
  // Four bytes per pixel for an 8 x 8 image, 256 in all. The frame gives the size so that the
  // caller can allocate the buffer before it asks for the shape.
  ASSERT_EQ(frame->info.pointer_shape_buffer_size, 8u * 8 * 4);
  std::vector<std::uint8_t> shape(frame->info.pointer_shape_buffer_size);
  auto read = duplication->get_frame_pointer_shape(shape);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->info.type, DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR);
  EXPECT_EQ(read->info.width, 8u);
  EXPECT_EQ(read->info.height, 8u);
  EXPECT_EQ(read->info.pitch, 32u);
  EXPECT_EQ(read->info.hot_spot_x, 1);
  EXPECT_EQ(read->info.hot_spot_y, 2);
  // The bytes are in the order blue, green, red, alpha, so this first pixel is opaque red.
  EXPECT_EQ((std::vector<std::uint8_t>(shape.begin(), shape.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 255, 255}));
  // Byte 31 is the alpha of the eighth pixel in the top row.
  EXPECT_EQ(shape[7 * 4 + 3], 0);  // outside the mask: transparent
  EXPECT_EQ(duplication->release_frame(), S_OK);

  // Moving the pointer alone is a pointer update without a new image.
  client_->warp(200, 120);
  frame = duplication->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value());
  // No image came with this frame, so the present time is 0. The shape size is 0 too, because the
  // shape is the same as in the frame before.
  EXPECT_EQ(frame->info.last_present_time, 0);
  EXPECT_EQ(frame->info.pointer_position.x, 199);
  EXPECT_EQ(frame->info.pointer_shape_buffer_size, 0u);
  EXPECT_EQ(duplication->release_frame(), S_OK);

  // The cursor reader gives the hot spot itself, here (200, 120), while the duplication gives the
  // image's top-left corner, 199 for x.
  auto reader = cursor::linux::open_x11_cursor_reader(server_.display());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto info = (*reader)->get_cursor_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->x, 200);
  EXPECT_EQ(info->y, 120);
  EXPECT_EQ(info->flags, cursor::CURSOR_SHOWING);
}

// A monitor's output copies its rectangle of the root window; the pointer's position is relative
// to it, and the pointer shows only while its hot spot is inside.
TEST_F(X11DuplicationTest, MonitorOutputCopiesItsRectangleAndHoldsThePointerWhileInside) {
  // The small square starts exactly at the monitor's corner, so a copy that is off by one pixel
  // shows in the probes.
  client_->fill(0, 0, 320, 240, 0x336699);
  client_->fill(100, 50, 2, 2, 0xFF8000);
  client_->set_half_red_cursor();
  client_->warp(150, 80);
  X11Monitor monitor{0, 320, 240, Rect{100, 50, 300, 200}, "\\\\.\\DISPLAY2", 7};
  auto output = make_x11_monitor_output(server_.display(), monitor);
  auto desc = output->get_desc();
  ASSERT_TRUE(desc.has_value());
  EXPECT_EQ(desc->desktop_coordinates, monitor.area);
  EXPECT_EQ(desc->monitor, 7u);
  // The name's first four characters are two backslashes, a dot and a backslash; index 4 is the
  // first letter after them.
  EXPECT_EQ(desc->device_name[4], u'D');
  auto duplication = (*output->query_output1())->duplicate_output(device_);
  ASSERT_TRUE(duplication.has_value()) << std::hex << duplication.error();
  // The mode has the size of the rectangle and not of the root window: 300 - 100 wide and 200 - 50
  // high.
  EXPECT_EQ((*duplication)->get_desc().mode_desc.width, 200u);
  EXPECT_EQ((*duplication)->get_desc().mode_desc.height, 150u);

  auto frame = (*duplication)->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value()) << std::hex << frame.error();
  auto image = image_of(*frame);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->get_desc().width, 200u);
  // Pixel (1, 1) is (101, 51) on the root window, the last one of the 2 x 2 square; (2, 2) is just
  // past it.
  EXPECT_EQ(platform::graphics::sim::texture_pixel(image, 1, 1), 0xFFFF8000u);
  EXPECT_EQ(platform::graphics::sim::texture_pixel(image, 2, 2), 0xFF336699u);
  EXPECT_TRUE(frame->info.pointer_position.visible);
  EXPECT_EQ(frame->info.pointer_position.x, 49);  // 150 - 1 - 100
  EXPECT_EQ(frame->info.pointer_position.y, 28);  // 80 - 2 - 50
  EXPECT_EQ((*duplication)->release_frame(), S_OK);

  // Leaving the rectangle is itself an update: one frame tells that the pointer is hidden, and
  // later moves outside give no frame.
  client_->warp(20, 20);
  frame = (*duplication)->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(frame->info.pointer_position.visible);
  EXPECT_EQ((*duplication)->release_frame(), S_OK);
  client_->warp(30, 30);  // moves elsewhere: nothing for this monitor
  EXPECT_EQ((*duplication)->acquire_next_frame(100).error(), DXGI_ERROR_WAIT_TIMEOUT);

  // The right edge 340 is past the root window's width of 320. The output can still be made;
  // duplicate_output is the call that refuses.
  monitor.area = Rect{200, 0, 340, 100};  // leaves the root window
  EXPECT_EQ((*make_x11_monitor_output(server_.display(), monitor)->query_output1())->duplicate_output(device_).error(),
            E_INVALIDARG);
}

TEST_F(X11DuplicationTest, LostServerIsAccessLost) {
  auto duplication = duplicate();
  ASSERT_TRUE(duplication);
  // One frame is taken and released first, so the later error comes from the lost server and not
  // from a failed start.
  ASSERT_TRUE(duplication->acquire_next_frame(2000).has_value());
  EXPECT_EQ(duplication->release_frame(), S_OK);
  server_.stop();
  // A lost server must not look like a still screen, which would be a timeout. In DXGI, access
  // lost tells the caller to make a new duplication.
  auto frame = duplication->acquire_next_frame(100);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), DXGI_ERROR_ACCESS_LOST);
}

// Without DAMAGE every poll grabs the whole screen and a change shows by comparison.
TEST(X11OutputWithoutDamage, ComparesWholeGrabs) {
  const std::string xvfb = test_support::find_xvfb();
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the X11 capture is not tested";
  XvfbServer server;
  std::string error;
  // The arguments switch the DAMAGE extension off for this server. The fixture's server starts
  // without them, so this test builds its own server, device and output.
  ASSERT_TRUE(server.start(xvfb, 64, 48, error, {"-extension", "DAMAGE"})) << error;
  XClient client(server.display());
  client.fill(0, 0, 64, 48, 0x336699);
  auto computer = std::make_shared<platform::sim::SimComputer>();
  platform::sim::AdapterSpec adapter;
  adapter.description = u"GPU";
  computer->add_adapter(adapter);
  auto factory = platform::graphics::sim::create_sim_factory(computer);
  auto created =
      d3d11_create_device(*(*factory)->enum_adapters1(0), D3D_DRIVER_TYPE_UNKNOWN, 0, {}, D3D11_SDK_VERSION);
  ASSERT_TRUE(created.has_value());
  auto output = open_x11_output(server.display());
  ASSERT_TRUE(output.has_value());
  auto duplication = (*(*output)->query_output1())->duplicate_output(created->device);
  ASSERT_TRUE(duplication.has_value());
  ASSERT_TRUE((*duplication)->acquire_next_frame(2000).has_value());
  EXPECT_EQ((*duplication)->release_frame(), S_OK);
  // The counts are copied here, so later grabs do not change the baseline.
  const auto before = *x11_grab_counts(**duplication);
  EXPECT_EQ((*duplication)->acquire_next_frame(30).error(), DXGI_ERROR_WAIT_TIMEOUT);
  // The wait timed out as on a still screen with DAMAGE, but the grab count rose, since only
  // reading the screen can show a change.
  EXPECT_GT(x11_grab_counts(**duplication)->grabs, before.grabs);
  // The total is a multiple of 64 x 48 = 3072 pixels as long as every grab takes the whole screen.
  EXPECT_EQ(x11_grab_counts(**duplication)->pixels % (64 * 48), 0u);
  // A single changed pixel is the smallest difference the comparison has to find.
  client.fill(3, 4, 1, 1, 0xFFFFFF);
  auto frame = (*duplication)->acquire_next_frame(2000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(platform::graphics::sim::texture_pixel(*frame->desktop_resource->query_texture2d(), 3, 4), 0xFFFFFFFFu);
  EXPECT_EQ((*duplication)->release_frame(), S_OK);
}

// Needs no Xvfb, so it runs where the others are skipped. The message must name the display that
// was asked for.
TEST(X11Output, MissingDisplayIsAnError) {
  auto output = open_x11_output(":12345");
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().text(), "cannot connect to the X display :12345");
}

}  // namespace
}  // namespace lumaro::platform::duplication::linux
