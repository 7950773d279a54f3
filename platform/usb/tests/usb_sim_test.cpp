#include "lumaro/platform/usb_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace lumaro::platform::win32;

namespace lumaro::platform::usb::sim {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<SimUsbDevice> accessory() {
  UsbDeviceInfo info;
  info.instance_id = "USB\\VID_18D1&PID_2D01\\1";
  info.devinst = 7;
  info.vendor_id = 0x18D1;
  info.product_id = 0x2D01;
  info.interfaces = {{0, 0xFF, 0xFF, 0x00}, {1, 0xFF, 0x42, 0x01}};
  auto device = std::make_shared<SimUsbDevice>(info);
  UsbConfigDescriptor config;
  config.configuration_value = 1;
  config.interfaces = {{{{0, 0, 0xFF, 0xFF, 0, {{0x81, 0x02, 512}, {0x01, 0x02, 512}}}}}};
  device->set_configuration(config);
  return device;
}

TEST(UsbErrorTest, TextsNameKindDetailAndWindowsCode) {
  EXPECT_EQ((UsbError{UsbError::Kind::Busy, 0, {}}).text(), "resource busy");
  EXPECT_EQ((UsbError{UsbError::Kind::Access, ERROR_ACCESS_DENIED, {}}).text(),
            "access denied (insufficient permissions) (Windows error 5)");
  EXPECT_EQ((UsbError{UsbError::Kind::Io, 0, "3 of 4 bytes sent"}).text(), "input/output error: 3 of 4 bytes sent");
  EXPECT_TRUE((UsbError{UsbError::Kind::NoDevice, 0, {}}).disconnected());
  EXPECT_FALSE((UsbError{UsbError::Kind::Pipe, 0, {}}).disconnected());
}

TEST(SimUsbTest, InjectedFailureHitsAfterSkippedCallsOnce) {
  auto device = accessory();
  SimUsbContext context;
  context.plug(device);
  auto handle = context.open(device->info());
  ASSERT_TRUE(handle.has_value());
  device->set_control_handler([](const SetupPacket&, std::span<const std::uint8_t>) {
    return std::expected<Bytes, UsbError>(Bytes{});
  });
  device->fail(SimUsbOp::ControlOut, UsbError{UsbError::Kind::Pipe, 0, {}}, 1);
  const SetupPacket setup{REQUEST_TYPE_VENDOR_OUT, 52, 0, 0, 0};
  const Bytes data{1, 2};
  EXPECT_TRUE((*handle)->control_out(setup, data, 1s).has_value());
  auto second = (*handle)->control_out(setup, data, 1s);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, UsbError::Kind::Pipe);
  EXPECT_TRUE((*handle)->control_out(setup, data, 1s).has_value());
  ASSERT_EQ(device->controls().size(), 3u);
  EXPECT_EQ(device->controls()[0].setup.length, 2) << "the length is taken from the data";
}

TEST(SimUsbTest, ClaimsAreExclusiveAndReleasedWithTheHandle) {
  auto device = accessory();
  SimUsbContext context;
  context.plug(device);
  auto first = context.open(device->info());
  auto second = context.open(device->info());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*first)->claim_interface(0).has_value());
  EXPECT_EQ((*second)->claim_interface(0).error().kind, UsbError::Kind::Busy);
  EXPECT_EQ((*second)->claim_interface(5).error().kind, UsbError::Kind::NotFound);
  first->reset();
  EXPECT_TRUE(device->claimed().empty());
  EXPECT_TRUE((*second)->claim_interface(0).has_value());
  EXPECT_EQ(device->open_handles(), 1u);
}

TEST(SimUsbTest, BulkEndpointsQueueSplitAndFailWhenUnplugged) {
  auto device = accessory();
  SimUsbContext context;
  context.plug(device);
  auto handle = context.open(device->info());
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE((*handle)->open_in_endpoint(0x81).has_value()) << "interface 0 is not claimed";
  ASSERT_TRUE((*handle)->claim_interface(0).has_value());
  EXPECT_FALSE((*handle)->open_in_endpoint(0x01).has_value()) << "0x01 is the OUT endpoint";
  auto in = (*handle)->open_in_endpoint(0x81);
  auto out = (*handle)->open_out_endpoint(0x01);
  ASSERT_TRUE(in && out);
  EXPECT_EQ((*in)->max_packet_size(), 512);

  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*in)->submit(4).has_value());
  EXPECT_EQ(device->queued_in(), 4u);
  auto idle = (*in)->wait(1ms);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value()) << "nothing completed";
  EXPECT_EQ((*in)->queued(), 4u);

  device->push_in({1, 2, 3, 4, 5, 6});
  auto a = (*in)->wait(1s);
  auto b = (*in)->wait(1s);
  ASSERT_TRUE(a && a->has_value() && b && b->has_value());
  EXPECT_EQ(**a, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(**b, (Bytes{5, 6}));
  EXPECT_EQ((*in)->queued(), 2u);

  device->push_in({});
  auto empty = (*in)->wait(1s);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty()) << "a zero-length transfer completes with no data";

  const Bytes payload{9, 9};
  EXPECT_TRUE((*out)->transfer(payload, 2s).has_value());
  device->hold_out(true);
  EXPECT_EQ((*out)->transfer(payload, 2s).error().kind, UsbError::Kind::Timeout);
  EXPECT_EQ(device->bulk_out(), std::vector<Bytes>{payload});

  device->unplug();
  auto gone = (*in)->wait(1s);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().disconnected());
  EXPECT_TRUE((*out)->transfer(payload, 2s).error().disconnected());
  EXPECT_TRUE(context.list_devices()->empty());
  in->reset();
  EXPECT_EQ(device->queued_in(), 0u);
}

TEST(SimUsbTest, ContextFailuresAndLookup) {
  auto device = accessory();
  SimUsbContext context;
  context.plug(device);
  context.fail(SimUsbOp::List, UsbError{UsbError::Kind::NoMem, 0, {}});
  EXPECT_FALSE(context.list_devices().has_value());
  auto listed = context.list_devices();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  UsbDeviceInfo other = listed->front();
  other.devinst = 8;
  EXPECT_TRUE(context.open(other).error().disconnected());
  device->fail(SimUsbOp::Open, UsbError{UsbError::Kind::Access, ERROR_ACCESS_DENIED, {}});
  EXPECT_EQ(context.open(listed->front()).error().win32, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(context.open(listed->front()).has_value());
}

}  // namespace
}  // namespace lumaro::platform::usb::sim
