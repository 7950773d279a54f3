#include "lumaro/usb_host/usb_device_table.h"

#include <gtest/gtest.h>

namespace lumaro::usb_host {
namespace {

using namespace std::chrono_literals;

const EnumeratedInterface ADB{1, 0xFF, 0x42, 0x01};
const EnumeratedInterface MTP{0, 6, 1, 1};

EnumeratedDevice device(std::uint16_t vid, std::uint16_t pid, std::vector<EnumeratedInterface> interfaces = {},
                        std::vector<std::uint8_t> ports = {3, 2}) {
  EnumeratedDevice d;
  d.vendor_id = vid;
  d.product_id = pid;
  d.bus_id = "1";
  d.port_chain = std::move(ports);
  d.devinst = 7;
  d.interfaces = std::move(interfaces);
  return d;
}

TEST(UsbDeviceTable, KindsAndDrivers) {
  struct Case {
    EnumeratedDevice device;
    UsbDeviceKind kind;
  };
  const std::vector<Case> kinds = {
      {device(0x18D1, 0x2D01, {ADB}), UsbDeviceKind::AccessoryMode},
      {device(0x18D1, 0x2D00), UsbDeviceKind::AccessoryMode},
      {device(0x18D1, 0x2D02), UsbDeviceKind::NotAndroid},
      {device(0x04E8, 0x6860, {MTP}), UsbDeviceKind::AndroidNormal},
      {device(0x1234, 0x6860, {MTP}), UsbDeviceKind::NotAndroid},
      {device(0x1234, 0x0001, {ADB}), UsbDeviceKind::AndroidNormal},
  };
  for (const auto& c : kinds) EXPECT_EQ(classify(c.device), c.kind) << c.device.vendor_id << ":" << c.device.product_id;

  EXPECT_EQ(driver_verdict(" WinUSB "), (DriverVerdict{DriverVerdict::Kind::Usable, {}}));
  EXPECT_EQ(driver_verdict("usbccgp"), (DriverVerdict{DriverVerdict::Kind::Usable, {}}));
  EXPECT_EQ(driver_verdict("   "), (DriverVerdict{DriverVerdict::Kind::NoDriver, {}}));
  EXPECT_EQ(driver_verdict(std::nullopt), (DriverVerdict{DriverVerdict::Kind::NoDriver, {}}));
  EXPECT_EQ(driver_verdict(" ssudbus "), (DriverVerdict{DriverVerdict::Kind::Hiding, "ssudbus"}));
  EXPECT_EQ(claim_order({MTP, ADB, {2, 0xFF, 0xFF, 0}}), (std::vector<std::uint8_t>{1, 0, 2}));
}

TEST(UsbDeviceTable, RecordsNameLabelKeyAndLocation) {
  EnumeratedDevice phone = device(0x18D1, 0x4EE7, {ADB});
  phone.manufacturer = "Google";
  phone.product = "Pixel 7";
  phone.serial_number = " R58M ";
  phone.instance_id = "USB\\VID_18D1&PID_4EE7\\R58M";
  const UsbDeviceRecord r = UsbDeviceRecord::from_info(phone);
  EXPECT_EQ(r.key, "18d1:4ee7@1:[3, 2]");
  EXPECT_EQ(r.location, "1:[3, 2]");
  EXPECT_EQ(r.name, "Google Pixel 7");
  EXPECT_EQ(r.label, "usb Google Pixel 7 (18d1:4ee7, bus 1 port [3, 2])");
  EXPECT_EQ(r.serial, "R58M");

  EnumeratedDevice bare = device(0x18D1, 0x2D01, {}, {});
  bare.product = "  Tab  ";
  const UsbDeviceRecord b = UsbDeviceRecord::from_info(bare);
  EXPECT_EQ(b.key, "18d1:2d01#DeviceId(DevInst(7))");
  EXPECT_EQ(b.location, std::nullopt);
  EXPECT_EQ(b.name, "Tab");
  EXPECT_EQ(b.label, "usb Tab (18d1:2d01, bus 1 port [])");
  EXPECT_EQ(b.instance_id, std::nullopt);
  EXPECT_EQ(UsbDeviceRecord::from_info(device(1, 2)).name, "USB device");

  // A device's strings cannot break the log lines its label opens.
  EnumeratedDevice forger = device(0x18D1, 0x4EE7, {ADB});
  forger.manufacturer = "Evil\n2026-01-01T00:00:00Z pairing:";
  forger.product = "pai\rred";
  const UsbDeviceRecord f = UsbDeviceRecord::from_info(forger);
  EXPECT_EQ(f.name, "Evil\\u000a2026-01-01T00:00:00Z pairing: pai\\u000dred");
  EXPECT_EQ(f.label.find('\n'), std::string::npos);
}

TEST(UsbDeviceTable, TheSerialFilterFollowsThePortFor15Seconds) {
  const UsbInstant t0{};
  const FilterEntry phone{"18d1:4ee7@1:[3]", "r58m", "1:[3]", UsbDeviceKind::AndroidNormal};
  const FilterEntry accessory{"18d1:2d01@1:[3]", "other", "1:[3]", UsbDeviceKind::AccessoryMode};
  {
    SerialFilter filter(std::vector<std::string>{"R58M"});
    EXPECT_EQ(filter.verdicts({phone}, t0), std::vector{FilterVerdict::Allowed});
    EXPECT_EQ(filter.verdicts({accessory}, t0 + 14s), std::vector{FilterVerdict::Allowed});
    EXPECT_EQ(filter.verdicts({accessory}, t0 + 60s), std::vector{FilterVerdict::Allowed});  // stays allowed
  }
  {
    SerialFilter filter(std::vector<std::string>{"R58M"});
    EXPECT_EQ(filter.verdicts({phone}, t0), std::vector{FilterVerdict::Allowed});
    EXPECT_EQ(filter.verdicts({accessory}, t0 + 15s), std::vector{FilterVerdict::LeftAlone});
    EXPECT_EQ(filter.verdicts({accessory}, t0 + 16s), std::vector{FilterVerdict::Skip});
    EXPECT_EQ(filter.verdicts({}, t0 + 17s), std::vector<FilterVerdict>{});
    EXPECT_EQ(filter.verdicts({accessory}, t0 + 18s), std::vector{FilterVerdict::LeftAlone});  // a new stay
  }
  SerialFilter all;
  EXPECT_EQ(all.verdicts({accessory, {"k", std::nullopt, std::nullopt, UsbDeviceKind::NotAndroid}}, t0),
            (std::vector{FilterVerdict::Allowed, FilterVerdict::Skip}));
}

TEST(UsbDeviceTable, SwitchesAtMostEvery30SecondsOrOnRequest) {
  const UsbInstant t0{};
  const std::vector<PresentDevice> phone = {{"p", UsbDeviceKind::AndroidNormal}};
  const std::vector<UsbAction> sw = {{UsbAction::Kind::Switch, "p"}};
  UsbDeviceTable table(false);
  EXPECT_EQ(table.plan(phone, t0), sw);
  EXPECT_TRUE(table.plan(phone, t0 + 29s).empty());
  table.request("p");
  EXPECT_EQ(table.plan(phone, t0 + 29s), sw);
  EXPECT_EQ(table.plan(phone, t0 + 59s), sw);

  UsbDeviceTable on_request(true);
  EXPECT_TRUE(on_request.plan(phone, t0).empty());
  on_request.request("gone");
  EXPECT_TRUE(on_request.plan(phone, t0 + 1s).empty());
  on_request.request("p");
  EXPECT_EQ(on_request.plan(phone, t0 + 2s), sw);
}

TEST(UsbDeviceTable, AnAccessoryWithoutDriverBacksOffThenFailsOncePerMinute) {
  const UsbInstant t0{};
  const std::vector<PresentDevice> acc = {{"a", UsbDeviceKind::AccessoryMode}};
  const OpenFailure missing{OpenFailure::Kind::NoDriver, "the device has no driver yet"};
  UsbDeviceTable table(false);
  std::vector<int> tried;
  std::vector<std::string> lines;
  for (int second = 0; second <= 135; ++second) {
    const UsbInstant now = t0 + std::chrono::seconds(second);
    if (table.plan(acc, now).empty()) continue;
    tried.push_back(second);
    const auto verdict = table.open_failed("a", missing.kind, missing.message(), now);
    if (auto line = failure_line(OPEN_ACTION, missing.message(), verdict)) lines.push_back(*line);
  }
  // Back-off inside the first minute, then every 3 s.
  const std::vector<int> expected_first = {0, 1, 2, 4, 8, 12};
  EXPECT_EQ(std::vector<int>(tried.begin(), tried.begin() + 6), expected_first);
  EXPECT_EQ(tried[tried.size() - 1] - tried[tried.size() - 2], 3);
  const std::string message = missing.message();
  EXPECT_EQ(lines.front(),
            "cannot open the accessory yet: Windows is still installing its driver (attempt 1, 0.0 s after it "
            "appeared): " + message);
  EXPECT_EQ(message,
            "the device has no driver yet. Windows has no WinUSB driver for the accessory interface (the installer adds "
            "the driver package aoa-winusb.inf; the app's Repair adds it again)");
  // After the install window: one line, then one per minute counting the repeats.
  std::vector<std::string> after;
  for (const auto& l : lines) {
    if (l.find("yet:") == std::string::npos) after.push_back(l);
  }
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], "cannot open the accessory: " + message);
  EXPECT_EQ(after[1], "still cannot open the accessory (20 more attempts failed the same way): " + message);
  EXPECT_EQ(table.status_of("a", UsbDeviceKind::AccessoryMode), UsbStatus::of(UsbStatus::Kind::Problem, message));
}

TEST(UsbDeviceTable, BusyIsAProblemAtOnceAndStatusesFollowTheTable) {
  const UsbInstant t0{};
  UsbDeviceTable table(false);
  (void)table.plan({{"a", UsbDeviceKind::AccessoryMode}}, t0);
  const OpenFailure busy{OpenFailure::Kind::Busy, "resource busy"};
  EXPECT_EQ(busy.message(), "another program is using it (resource busy)");
  EXPECT_EQ(table.open_failed("a", busy.kind, busy.message(), t0).kind, FailureVerdict::Kind::First);
  EXPECT_EQ(table.status_of("a", UsbDeviceKind::AccessoryMode).text(), "has a problem");
  table.accessory_opened("a");
  EXPECT_EQ(table.status_of("a", UsbDeviceKind::AccessoryMode).text(), "its accessory link is open");
  table.link_closed("a");
  EXPECT_EQ(table.status_of("a", UsbDeviceKind::AccessoryMode).text(), "ready to switch to accessory mode");
  table.mark_no_accessory_support("a");
  EXPECT_EQ(table.status_of("a", UsbDeviceKind::AccessoryMode).text(), "has no accessory support");

  const OpenFailure hiding{OpenFailure::Kind::HidingDriver, "ssudbus"};
  (void)table.plan({{"h", UsbDeviceKind::AccessoryMode}}, t0);
  EXPECT_EQ(table.open_failed("h", hiding.kind, hiding.message(), t0 + 61s).kind, FailureVerdict::Kind::First);
  EXPECT_EQ(table.status_of("h", UsbDeviceKind::AccessoryMode).text(), "needs the one-time cable setup");
}

}  // namespace
}  // namespace lumaro::usb_host
