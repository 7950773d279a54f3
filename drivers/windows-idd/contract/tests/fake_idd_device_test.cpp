/*
 * Sends raw control requests to the fake driver through simulated device I/O and checks the byte
 * counts, Win32 errors and monitors that result. The fixture registers the driver under an
 * interface name, opens it, and passes each request through one helper that keeps the latest
 * output. Driver state lasts for a whole test, so the order of calls matters within a test but not
 * between tests.
 */
#include "lumaro/idd/fake_idd_device.h"

#include <gtest/gtest.h>

namespace lumaro::idd::fake {
namespace {

namespace dio = platform::device_io;

// Raw control requests against the fake through the simulated interfaces.
class FakeIddDeviceTest : public testing::Test {
 protected:
  // The interface has to be registered before the open, which finds it by the same name, u"idd".
  FakeIddDeviceTest() {
    io_.add_interface(platform::win32::Guid{kInterfaceClass.data1, kInterfaceClass.data2, kInterfaceClass.data3,
                                            kInterfaceClass.data4},
                      u"idd", driver_);
    handle_ = *io_.create_file(u"idd", dio::GENERIC_READ | dio::GENERIC_WRITE, 0, dio::OPEN_EXISTING, 0);
  }

  std::expected<std::uint32_t, platform::win32::Win32Error> call(std::uint32_t code, base::ByteView in,
                                                                 std::size_t out_len) {
    // Each call replaces the previous output with out_len zero bytes, so a reply has to be decoded
    // before the next call.
    out_.assign(out_len, 0);
    return io_.device_io_control(handle_, code, in, out_);
  }

  static base::Bytes request(std::size_t size, std::uint32_t number = 0, std::uint16_t mm_w = 0,
                             std::uint16_t mm_h = 0) {
    AddMonitorRequest r;
    r.size = static_cast<std::uint32_t>(size);
    r.width = 1920;
    r.height = 1080;
    r.refresh_millihertz = 60000;
    r.key = MonitorKey{{'L', 'M', 'P', '1'}, 1920, 1080, number};
    r.width_mm = mm_w;
    r.height_mm = mm_h;
    base::Bytes b = encode(r, size == 100 ? AddRequestForm::WithoutPhysicalSize : AddRequestForm::WithPhysicalSize);
    // The long form encodes to 104 bytes, so this cuts 102 and pads 105 with a zero. The size
    // field already holds the requested length.
    b.resize(size, 0);
    return b;
  }

  // Members are destroyed in reverse order, so the handle goes before the driver and the simulator
  // that issued it.
  dio::sim::SimDeviceIo io_;
  std::shared_ptr<FakeIddDevice> driver_ = std::make_shared<FakeIddDevice>();
  dio::DeviceHandle handle_;
  base::Bytes out_;
};

TEST_F(FakeIddDeviceTest, AnswersAddsByTheContractsChecks) {
  struct Case {
    const char* what;
    base::Bytes input;
    std::size_t output;
    std::optional<platform::win32::Win32Error> error;
    std::uint32_t code = IOCTL_ADD_MONITOR;
  };
  // Rows run in order on one driver. The fifth adds key number 2, so the sixth collides with it
  // and gets 183 although it uses the other request form. The refused rows must add nothing, hence
  // one monitor at the end.
  const std::vector<Case> cases = {
      {"102 bytes", request(102), 76, 122},
      {"105 bytes", request(105), 76, 87},
      {"75-byte output", request(100), 75, 122},
      {"0 x 300 mm", request(104, 0, 0, 300), 76, 87},
      {"104 bytes 0 x 0 mm", request(104, 2), 76, std::nullopt},
      {"same key, other size fields", request(100, 2), 76, 183},
      {"unknown code", request(100, 3), 76, 1, 0x22E00C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = call(c.code, c.input, c.output);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_EQ(r, 76u);
    }
  }
  EXPECT_EQ(driver_->monitors().size(), 1u);
}

TEST_F(FakeIddDeviceTest, IgnoresQueryInputAndRemovalOutput) {
  const base::Bytes junk(300, 0xAB);
  ASSERT_EQ(call(IOCTL_QUERY_DRIVER, junk, 64), 20u);
  // The output buffer is 64 bytes but the decoder demands exactly 20, so only the written part is
  // passed on.
  EXPECT_EQ(decode_driver_info(base::ByteView(out_).first(20))->max_monitors, 4u);
  EXPECT_EQ(call(IOCTL_QUERY_DRIVER, {}, 19).error(), 122u);

  ASSERT_EQ(call(IOCTL_ADD_MONITOR, request(100), 76), 76u);
  const std::uint32_t id = decode_add_monitor_reply(out_)->monitor_id;
  // Id 0 is well-formed by the contract, so the refusal here comes from looking the monitor up.
  EXPECT_EQ(call(IOCTL_REMOVE_MONITOR, encode(RemoveMonitorRequest{1, 12, 0}), 0).error(), 1168u);
  EXPECT_EQ(call(IOCTL_REMOVE_MONITOR, encode(RemoveMonitorRequest{1, 12, id}), 500), 0u);
  EXPECT_TRUE(driver_->monitors().empty());
}

// Starting at 0xFFFFFFFF, the counter wraps past 0 and gives 1, then 2. Reset to 1, it finds 1 and
// 2 still present and gives 3. The key numbers differ because a repeated key would be refused, and
// the four adds just reach the maximum of four monitors.
TEST_F(FakeIddDeviceTest, IdsSkipZeroAndPresentMonitors) {
  driver_->set_next_monitor_id(0xFFFFFFFF);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t n : {0u, 2u, 3u}) {
    ASSERT_EQ(call(IOCTL_ADD_MONITOR, request(100, n), 76), 76u);
    ids.push_back(decode_add_monitor_reply(out_)->monitor_id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0xFFFFFFFF, 1, 2}));
  driver_->set_next_monitor_id(1);
  ASSERT_EQ(call(IOCTL_ADD_MONITOR, request(100, 4), 76), 76u);
  EXPECT_EQ(decode_add_monitor_reply(out_)->monitor_id, 3u);
}

}  // namespace
}  // namespace lumaro::idd::fake
