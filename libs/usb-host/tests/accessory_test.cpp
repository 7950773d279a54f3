#include "lumaro/usb_host/accessory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lumaro/platform/usb_accessory_control.h"
#include "lumaro/platform/usb_sim.h"

namespace lumaro::usb_host {
namespace {

namespace usb = platform::usb;
using usb::UsbError;
using usb::sim::SimControlRecord;
using usb::sim::SimUsbDevice;
using usb::sim::SimUsbOp;

base::Bytes with_zero(std::string_view text) {
  base::Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

std::shared_ptr<SimUsbDevice> phone() {
  usb::UsbDeviceInfo info;
  info.instance_id = "USB\\VID_18D1&PID_4EE7\\ABC123";
  info.vendor_id = 0x18D1;
  info.product_id = 0x4EE7;
  info.interfaces = {{0, 0xFF, 0x42, 0x01}};
  return std::make_shared<SimUsbDevice>(info);
}

// Answers "get protocol" with `answer` and takes every write.
void answer_protocol(SimUsbDevice& device, base::Bytes answer) {
  device.set_control_handler([answer](const usb::SetupPacket& setup, std::span<const std::uint8_t>)
                                 -> std::expected<base::Bytes, UsbError> {
    if (setup.request == AOA_GET_PROTOCOL) return answer;
    return base::Bytes{};
  });
}

struct Switched {
  std::expected<std::uint16_t, AccessoryError> result;
  std::vector<SimControlRecord> controls;
};

Switched run_switch(const std::shared_ptr<SimUsbDevice>& device,
                    const AccessoryIdentity& identity = AccessoryIdentity::make(0x1234)) {
  usb::sim::SimUsbContext context;
  context.plug(device);
  auto handle = context.open(device->info());
  EXPECT_TRUE(handle.has_value());
  EXPECT_TRUE((*handle)->claim_interface(0).has_value());
  usb::UsbAccessoryControl control(**handle);
  auto result = switch_to_accessory(control, identity);
  return {result, device->controls()};
}

TEST(AccessoryIdentityTest, SerialIsSixteenLowerCaseHexDigits) {
  EXPECT_EQ(AccessoryIdentity::make(255).serial, "00000000000000ff");
  EXPECT_EQ(AccessoryIdentity::make(~std::uint64_t{0}).serial, "ffffffffffffffff");
  EXPECT_EQ(AccessoryIdentity::make(0xABCDEF0123456789).serial, "abcdef0123456789");
  const AccessoryIdentity identity = AccessoryIdentity::make(0);
  EXPECT_EQ(identity.manufacturer, "Vandrell");
  EXPECT_EQ(identity.model, "LumaroApp");
  EXPECT_EQ(identity.description, "KIVO: use this device as a display for your computer");
  EXPECT_EQ(identity.version, "1");
  EXPECT_EQ(identity.uri, "");
}

TEST(AccessoryStringsTest, DefaultPlanHasEightStepsWithZeroTerminatedStrings) {
  const AccessoryIdentity identity = AccessoryIdentity::make(255);
  auto plan = accessory_strings(identity);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 8u);
  EXPECT_EQ(plan->front().kind, AccessoryStep::Kind::GetProtocol);
  EXPECT_EQ(plan->back().kind, AccessoryStep::Kind::Start);
  for (std::size_t id = 0; id < 6; ++id) {
    const AccessoryStep& step = (*plan)[id + 1];
    EXPECT_EQ(step.kind, AccessoryStep::Kind::SendString);
    EXPECT_EQ(step.string_id, id);
    EXPECT_EQ(step.data, with_zero(identity.text_of(id)));
  }
  EXPECT_EQ((*plan)[5].data, base::Bytes{0});  // the empty URI
}

TEST(AccessoryStringsTest, LengthAndZeroByteLimits) {
  struct Case {
    std::size_t id;
    std::string text;
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {2, std::string(255, 'd'), true, ""},
      {0, std::string(256, 'm'), false, "accessory string Manufacturer cannot be sent"},
      {2, std::string(256, 'd'), false, "accessory string Description cannot be sent"},
      {1, std::string("Lu\0maro", 7), false, "accessory string Model cannot be sent"},
      {3, std::string(1, '\0'), false, "accessory string Version cannot be sent"},
      {4, std::string(300, 'u'), false, "accessory string Uri cannot be sent"},
      {5, std::string("ab\0", 3), false, "accessory string Serial cannot be sent"},
  };
  for (const Case& c : cases) {
    AccessoryIdentity identity = AccessoryIdentity::make(1);
    identity.text_of(c.id) = c.text;
    auto plan = accessory_strings(identity);
    EXPECT_EQ(plan.has_value(), c.ok) << c.id;
    if (c.ok) {
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ((*plan)[c.id + 1].data.size(), 256u);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().kind, AccessoryError::Kind::BadString);
      EXPECT_EQ(plan.error().string_id, c.id);
      EXPECT_EQ(plan.error().text(), c.message);
    }
  }
}

TEST(AccessoryStringsTest, FirstInvalidTextInIdOrderIsReported) {
  AccessoryIdentity identity = AccessoryIdentity::make(1);
  identity.serial = std::string(256, 's');
  identity.model = std::string("a\0", 2);
  auto plan = accessory_strings(identity);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().string_id, 1u);
}

TEST(SwitchToAccessoryTest, SendsTheExactControlRequests) {
  auto device = phone();
  answer_protocol(*device, {0x02, 0x00});
  const AccessoryIdentity identity = AccessoryIdentity::make(0xff);
  auto switched = run_switch(device, identity);
  ASSERT_TRUE(switched.result.has_value()) << switched.result.error().text();
  EXPECT_EQ(*switched.result, 2);

  const std::chrono::nanoseconds second = std::chrono::seconds(1);
  std::vector<SimControlRecord> expected = {{{0xC0, 51, 0, 0, 2}, {}, second}};
  const std::vector<std::string> texts = {"Vandrell", "LumaroApp",
                                          "KIVO: use this device as a display for your computer", "1", "",
                                          "00000000000000ff"};
  for (std::uint16_t id = 0; id < 6; ++id) {
    const base::Bytes data = with_zero(texts[id]);
    expected.push_back({{0x40, 52, 0, id, static_cast<std::uint16_t>(data.size())}, data, second});
  }
  expected.push_back({{0x40, 53, 0, 0, 0}, {}, second});
  EXPECT_EQ(switched.controls, expected);
  EXPECT_EQ(switched.controls[1].data.size(), 9u);   // "Vandrell" and its zero byte
  EXPECT_EQ(switched.controls[5].data, base::Bytes{0});  // the empty URI
  EXPECT_EQ(switched.controls[6].data.size(), 17u);
}

TEST(SwitchToAccessoryTest, AcceptsAnyVersionAboveZeroReadLittleEndian) {
  for (const auto& [answer, version] : std::vector<std::pair<base::Bytes, std::uint16_t>>{
           {{1, 0}, 1}, {{2, 0}, 2}, {{0x00, 0x01}, 256}, {{0xff, 0xff}, 0xffff}}) {
    auto device = phone();
    answer_protocol(*device, answer);
    auto switched = run_switch(device);
    ASSERT_TRUE(switched.result.has_value());
    EXPECT_EQ(*switched.result, version);
    EXPECT_EQ(switched.controls.size(), 8u);
  }
}

TEST(SwitchToAccessoryTest, ProtocolAnswerFailures) {
  struct Case {
    base::Bytes answer;
    AccessoryError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0, 0}, AccessoryError::Kind::NotSupported, "the device does not support Android Open Accessory"},
      {{2}, AccessoryError::Kind::BadProtocolAnswer,
       "the device answered the protocol request with 1 bytes instead of 2"},
      {{}, AccessoryError::Kind::BadProtocolAnswer,
       "the device answered the protocol request with 0 bytes instead of 2"},
  };
  for (const Case& c : cases) {
    auto device = phone();
    answer_protocol(*device, c.answer);
    auto switched = run_switch(device);
    ASSERT_FALSE(switched.result.has_value());
    EXPECT_EQ(switched.result.error().kind, c.kind);
    EXPECT_EQ(switched.result.error().text(), c.text);
    EXPECT_EQ(switched.controls.size(), 1u) << "no string is sent";
  }
}

TEST(SwitchToAccessoryTest, TransferFailuresStopAtTheFailingStep) {
  const UsbError stall{UsbError::Kind::Pipe, 0, {}};
  const UsbError gone{UsbError::Kind::NoDevice, platform::win32::ERROR_DEVICE_NOT_CONNECTED, {}};
  struct Case {
    SimUsbOp op;
    UsbError error;
    std::size_t skip;
    std::string step;
    std::size_t transfers;
  };
  const std::vector<Case> cases = {
      {SimUsbOp::ControlIn, gone, 0, "get protocol", 1},
      {SimUsbOp::ControlOut, stall, 2, "send string", 4},  // the third string
      {SimUsbOp::ControlOut, stall, 0, "send string", 2},
      {SimUsbOp::ControlOut, stall, 6, "start", 8},
  };
  for (const Case& c : cases) {
    auto device = phone();
    answer_protocol(*device, {1, 0});
    device->fail(c.op, c.error, c.skip);
    auto switched = run_switch(device);
    ASSERT_FALSE(switched.result.has_value());
    EXPECT_EQ(switched.result.error().kind, AccessoryError::Kind::Transfer);
    EXPECT_EQ(switched.result.error().text(), c.step + " failed: " + c.error.text());
    EXPECT_EQ(switched.controls.size(), c.transfers) << c.step;
    EXPECT_NE(switched.controls.back().setup.request, c.step == "start" ? 0 : AOA_START);
  }
}

TEST(SwitchToAccessoryTest, BadStringSendsNothing) {
  auto device = phone();
  answer_protocol(*device, {1, 0});
  AccessoryIdentity identity = AccessoryIdentity::make(1);
  identity.description = std::string(256, 'x');
  auto switched = run_switch(device, identity);
  ASSERT_FALSE(switched.result.has_value());
  EXPECT_EQ(switched.result.error().text(), "accessory string Description cannot be sent");
  EXPECT_TRUE(switched.controls.empty());
}

TEST(SwitchToAccessoryTest, StalledGetProtocolOnANonAccessoryDevice) {
  auto device = phone();  // no handler: every request stalls
  auto switched = run_switch(device);
  ASSERT_FALSE(switched.result.has_value());
  EXPECT_EQ(switched.result.error().text(), "get protocol failed: pipe error (the endpoint stalled)");
}

}  // namespace
}  // namespace lumaro::usb_host
