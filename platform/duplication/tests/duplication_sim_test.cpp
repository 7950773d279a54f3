#include "lumaro/platform/duplication_sim.h"

#include <gtest/gtest.h>

#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/test_support/fake_clock.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::sim;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::duplication {
namespace {

using namespace std::chrono_literals;

using test_support::FakeClock;

class DuplicationSimTest : public ::testing::Test {
 protected:
  void start(const char* scenario) {
    auto computer = platform::sim::load_scenario(scenario, clock_);
    ASSERT_TRUE(computer.has_value()) << computer.error().text();
    computer_ = *computer;
    auto factory = platform::graphics::sim::create_sim_factory(computer_);
    auto adapter = (*factory)->enum_adapters1(0);
    ASSERT_TRUE(adapter.has_value());
    auto output = (*adapter)->enum_outputs(0);
    ASSERT_TRUE(output.has_value());
    output_ = *output;
    monitor_ = *platform::graphics::sim::output_monitor(output_);
    auto created = d3d11_create_device(*adapter, D3D_DRIVER_TYPE_UNKNOWN, 0, {}, D3D11_SDK_VERSION);
    ASSERT_TRUE(created.has_value());
    device_ = created->device;
    auto output1 = output_->query_output1();
    ASSERT_TRUE(output1.has_value());
    auto duplication = (*output1)->duplicate_output(device_);
    ASSERT_TRUE(duplication.has_value()) << std::hex << duplication.error();
    duplication_ = *duplication;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(5s);
  std::shared_ptr<platform::sim::SimComputer> computer_;
  ComPtr<DxgiOutput> output_;
  platform::sim::MonitorId monitor_ = 0;
  ComPtr<D3dDevice> device_;
  ComPtr<DxgiOutputDuplication> duplication_;
};

TEST_F(DuplicationSimTest, AnimatedDesktopPresentsAtItsRefreshRate) {
  start("adapter description=\"G\" luid=1:0\noutput name=\"A\" width=32 height=16 content=animated refresh_mhz=50000\n");
  EXPECT_EQ(duplication_->get_desc().mode_desc.width, 32u);
  std::vector<std::int64_t> presents;
  for (int i = 0; i < 20; ++i) {
    auto frame = duplication_->acquire_next_frame(100);
    ASSERT_TRUE(frame.has_value()) << std::hex << frame.error();
    if (frame->info.last_present_time != 0) presents.push_back(frame->info.last_present_time);
    EXPECT_EQ(duplication_->release_frame(), S_OK);
  }
  ASSERT_GE(presents.size(), 19u);
  for (std::size_t i = 2; i < presents.size(); ++i) EXPECT_EQ(presents[i] - presents[i - 1], 200'000);  // 20 ms
}

TEST_F(DuplicationSimTest, FrameProtocolAndShapeBuffer) {
  start("adapter description=\"G\" luid=1:0\noutput name=\"A\" width=8 height=8\n");
  auto first = duplication_->acquire_next_frame(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->info.last_present_time, 0);
  EXPECT_TRUE(first->desktop_resource);
  EXPECT_EQ(duplication_->acquire_next_frame(0).error(), DXGI_ERROR_INVALID_CALL);  // one frame at a time
  EXPECT_EQ(duplication_->release_frame(), S_OK);
  EXPECT_EQ(duplication_->release_frame(), DXGI_ERROR_INVALID_CALL);

  const std::int64_t before = clock_->now_ns();
  EXPECT_EQ(duplication_->acquire_next_frame(30).error(), DXGI_ERROR_WAIT_TIMEOUT);
  EXPECT_EQ(clock_->now_ns() - before, 30'000'000);

  platform::sim::PointerShapeData shape;
  shape.type = 2;
  shape.width = 2;
  shape.height = 2;
  shape.pitch = 8;
  shape.hot_x = 1;
  shape.bytes.assign(16, 0xAB);
  computer_->script(monitor_, platform::sim::DuplicationEvent::cursor_shape(shape));
  auto frame = duplication_->acquire_next_frame(0);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->info.last_present_time, 0);
  EXPECT_NE(frame->info.last_mouse_update_time, 0);
  ASSERT_EQ(frame->info.pointer_shape_buffer_size, 16u);
  std::vector<std::uint8_t> small(15);
  EXPECT_EQ(duplication_->get_frame_pointer_shape(small).error(), DXGI_ERROR_MORE_DATA);
  std::vector<std::uint8_t> buffer(16);
  auto read = duplication_->get_frame_pointer_shape(buffer);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->required_size, 16u);
  EXPECT_EQ(read->info.hot_spot_x, 1);
  EXPECT_EQ(buffer, shape.bytes);
  EXPECT_EQ(duplication_->release_frame(), S_OK);
  EXPECT_EQ(duplication_->get_frame_pointer_shape(buffer).error(), DXGI_ERROR_INVALID_CALL);
}

TEST_F(DuplicationSimTest, LossesAndTheSecureDesktop) {
  start("adapter description=\"G\" luid=1:0\noutput name=\"A\" width=8 height=8\n");
  ASSERT_TRUE(duplication_->acquire_next_frame(0).has_value());
  computer_->set_secure_desktop(true);
  EXPECT_EQ(duplication_->release_frame(), DXGI_ERROR_ACCESS_LOST);
  EXPECT_EQ(duplication_->acquire_next_frame(0).error(), DXGI_ERROR_ACCESS_LOST);
  auto output1 = output_->query_output1();
  EXPECT_EQ((*output1)->duplicate_output(device_).error(), E_ACCESSDENIED);
  computer_->set_secure_desktop(false);
  EXPECT_EQ(duplication_->acquire_next_frame(0).error(), DXGI_ERROR_ACCESS_LOST);  // stays lost
  auto again = (*output1)->duplicate_output(device_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->acquire_next_frame(0).has_value());  // the current image first
}

TEST_F(DuplicationSimTest, DuplicationNeedsADeviceOnTheOutputsAdapter) {
  start(R"(
adapter description="G0" luid=1:0
output name="A" width=8 height=8
adapter description="G1" luid=2:0
)");
  auto factory = platform::graphics::sim::create_sim_factory(computer_);
  auto other = d3d11_create_device(*(*factory)->enum_adapters1(1), D3D_DRIVER_TYPE_UNKNOWN, 0, {}, D3D11_SDK_VERSION);
  ASSERT_TRUE(other.has_value());
  auto output5 = output_->query_output5();
  ASSERT_TRUE(output5.has_value());
  const std::uint32_t formats[] = {dxgi_format::B8G8R8A8_UNORM};
  EXPECT_EQ((*output5)->duplicate_output1(other->device, 0, formats).error(), E_INVALIDARG);
  const std::uint32_t refused[] = {dxgi_format::R8G8B8A8_UNORM};
  EXPECT_EQ((*output5)->duplicate_output1(device_, 0, refused).error(), E_INVALIDARG);
  EXPECT_TRUE((*output5)->duplicate_output1(device_, 0, formats).has_value());
}

}  // namespace
}  // namespace lumaro::platform::duplication
