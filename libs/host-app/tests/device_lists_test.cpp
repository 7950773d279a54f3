#include "lumaro/host_app/device_lists.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace lumaro::host_app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

CableDevice usb(std::string name, std::string serial, std::uint8_t status = CABLE_READY,
                std::optional<std::string> instance = std::nullopt) {
  CableDevice d;
  d.status = status;
  d.name = std::move(name);
  d.cable_id = serial;
  d.label = "usb " + serial;
  d.usb_serial = serial;
  d.instance_id = std::move(instance);
  return d;
}

transport::FoundDevice announced(std::uint64_t id, std::string name, const char* ip = "192.168.1.20") {
  transport::FoundDevice f;
  f.device.name = std::move(name);
  f.device.model = "Tab S9";
  f.device.display = {60000, std::nullopt, 2560, 1600};
  f.device.device_id = id;
  f.device.battery = 80;
  f.source.sin_family = AF_INET;
  f.source.sin_port = htons(47803);
  ::inet_pton(AF_INET, ip, &f.source.sin_addr);
  return f;
}

TEST(DeviceListsTest, ReplacingAListAnswersWhetherItChanged) {
  DeviceLists lists;
  EXPECT_TRUE(lists.set_usb_devices({usb("Pixel", "A1")}));
  EXPECT_FALSE(lists.set_usb_devices({usb("Pixel", "A1")}));
  auto failed = usb("Pixel", "A1", CABLE_FAILED);
  failed.status_text = "one";
  EXPECT_TRUE(lists.set_usb_devices({failed}));
  failed.status_text = "two";
  EXPECT_TRUE(lists.set_usb_devices({failed}));
  EXPECT_TRUE(lists.set_usb_devices({usb("Pixel", "A1", CABLE_NO_ACCESSORY)}));
  EXPECT_TRUE(lists.device_rows().empty());  // status 1 has no row but counts as a change
  EXPECT_TRUE(lists.set_cable_setup_ids({"USB\\X"}));
  EXPECT_FALSE(lists.set_cable_setup_ids({"USB\\X"}));
  EXPECT_TRUE(lists.set_usbmux_devices({cable_device_from(usbmux::UsbmuxDeviceRow{"usbmux:u1", "iPad", "usbmux u1", {}})}));
}

TEST(DeviceListsTest, NetworkDevicesExpireAfterSixWholeSeconds) {
  DeviceLists lists;
  const host_core::Instant t0{seconds(100)};
  EXPECT_TRUE(lists.merge_announcements({announced(1, "Tab")}, t0));
  EXPECT_FALSE(lists.merge_announcements({announced(1, "Tab")}, t0 + seconds(5)));  // refreshes its time
  EXPECT_FALSE(lists.merge_announcements({}, t0 + seconds(11) + milliseconds(900)));
  EXPECT_EQ(lists.network_devices().size(), 1u);
  EXPECT_TRUE(lists.merge_announcements({}, t0 + seconds(12)));
  EXPECT_TRUE(lists.network_devices().empty());
  EXPECT_TRUE(lists.merge_announcements({announced(1, "Tab")}, t0));
  EXPECT_TRUE(lists.merge_announcements({announced(1, "Tab", "192.168.1.21")}, t0));  // a moved address
}

TEST(DeviceListsTest, RowsAreCableRowsThenNetworkRowsEachInOrder) {
  DeviceLists lists;
  auto setup = usb("Pixel", "B2", CABLE_NEEDS_SETUP, "USB\\VID_18D1&PID_4EE7\\b2");
  setup.status_text = "set it up";
  ASSERT_TRUE(lists.set_usb_devices({usb("Pixel", "C3", CABLE_IN_USE), setup, usb("Galaxy", "Z9", CABLE_DRIVER_INSTALLING)}));
  ASSERT_TRUE(lists.set_usbmux_devices({cable_device_from(
      usbmux::UsbmuxDeviceRow{"usbmux:u1", "iPad", "usbmux u1", std::string("KIVO is not open on the device")})}));
  ASSERT_TRUE(lists.set_cable_setup_ids({"usb\\vid_18d1&pid_4ee7\\B2"}));
  ASSERT_TRUE(lists.merge_announcements({announced(9, "Pixel"), announced(3, "Pixel"), announced(5, "Atlas")},
                                        host_core::Instant{}));
  const auto rows = lists.device_rows();
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row.name + "/" + row.cable_id.value_or(std::to_string(row.network_id)));
  EXPECT_EQ(order, (std::vector<std::string>{"Galaxy/Z9", "Pixel/B2", "Pixel/C3", "iPad/usbmux:u1", "Atlas/5",
                                             "Pixel/3", "Pixel/9"}));
  EXPECT_EQ(rows[0].cable_state, CableState::driver_installing);
  EXPECT_EQ(rows[1].cable_state, CableState::needs_setup);
  EXPECT_EQ(rows[1].state_text, "set it up");
  EXPECT_TRUE(rows[1].file_transfer_off);  // matched without regard to letter case
  EXPECT_FALSE(rows[2].file_transfer_off);
  EXPECT_EQ(rows[2].cable_state, CableState::in_use);
  EXPECT_EQ(rows[3].cable_state, CableState::failed);
  EXPECT_EQ(rows[3].state_text, "KIVO is not open on the device");
  EXPECT_EQ(rows[3].usb_serial, "u1");  // the udid, under which a paired Apple device is matched
  EXPECT_EQ(rows[4].link, LinkKind::wifi);
  EXPECT_EQ(rows[4].panel, (PanelInfo{60000, 2560, 1600}));
  EXPECT_EQ(rows[4].battery, 80);
  EXPECT_EQ(rows[4].address, transport::IpAddress::parse("192.168.1.20"));
  EXPECT_TRUE(rows_equal(rows, lists.device_rows()));
}

TEST(DeviceListsTest, LookupsByConnectIdSerialAndPeer) {
  DeviceLists lists;
  ASSERT_TRUE(lists.set_usb_devices({usb("Pixel", "B2", CABLE_READY, "USB\\X\\b2"), usb("Moto", "M1")}));
  ASSERT_TRUE(lists.set_cable_setup_ids({"USB\\X\\B2"}));
  ASSERT_TRUE(lists.set_usbmux_devices({cable_device_from(usbmux::UsbmuxDeviceRow{"usbmux:u1", "iPad", "usbmux u1", {}})}));
  ASSERT_TRUE(lists.merge_announcements({announced(7, "Tab")}, host_core::Instant{}));

  EXPECT_EQ(lists.find_row(NetworkDeviceId{7})->name, "Tab");
  EXPECT_EQ(lists.find_row(NetworkDeviceId{8}), std::nullopt);
  EXPECT_EQ(lists.find_row(CableDeviceId{"usbmux:u1"})->name, "iPad");
  EXPECT_EQ(lists.find_row_by_serial("M1")->name, "Moto");
  EXPECT_EQ(lists.cable_target(CableDeviceId{"B2"}), (CableTargetInfo{"Pixel", "USB\\X\\b2", true}));
  EXPECT_EQ(lists.cable_target(CableDeviceId{"M1"}), std::nullopt);  // no instance id
  EXPECT_EQ(lists.cable_target(CableDeviceId{"usbmux:u1"}), std::nullopt);
  EXPECT_EQ(lists.cable_target(NetworkDeviceId{7}), std::nullopt);
  EXPECT_TRUE(lists.find_network_row(7, *transport::IpAddress::parse("192.168.1.20")));
  EXPECT_FALSE(lists.find_network_row(7, *transport::IpAddress::parse("192.168.1.21")));
  EXPECT_FALSE(lists.find_network_row(7, *transport::IpAddress::parse("::ffff:192.168.1.20")));
}

// The watchers name a device's streams by its label; a session finds its row by that name or by
// the cable id, and only among rows that are shown.
TEST(DeviceListsTest, FindRowBySerialTakesTheCableIdOrTheStreamName) {
  DeviceLists lists;
  const usb_host::UsbDeviceRow accessory{usb_host::UsbStatus::of(usb_host::UsbStatus::Kind::LinkOpen), "18d1:2d01@1:[3]",
                                         "Galaxy Tab", "usb Galaxy Tab (18d1:2d01, bus 1 port [3])",
                                         std::string("R58M"), std::nullopt, true};
  const usb_host::UsbDeviceRow hidden{usb_host::UsbStatus::of(usb_host::UsbStatus::Kind::NoAccessorySupport), "1:2@1:[4]",
                                      "Old", "usb Old (0001:0002, bus 1 port [4])", std::string("OLD1"), std::nullopt,
                                      false};
  ASSERT_TRUE(lists.set_usb_devices({cable_device_from(accessory), cable_device_from(hidden)}));
  ASSERT_TRUE(lists.set_usbmux_devices({cable_device_from(usbmux::UsbmuxDeviceRow{"usbmux:u1", "iPad", "usbmux u1", {}})}));
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::optional<std::string> serial;
  };
  const std::vector<Case> cases = {
      {"usb Galaxy Tab (18d1:2d01, bus 1 port [3])", "Galaxy Tab", "R58M"},
      {"R58M", "Galaxy Tab", "R58M"},
      {"usbmux u1", "iPad", "u1"},
      {"usbmux:u1", "iPad", "u1"},
      {"r58m", std::nullopt, std::nullopt},        // the stream names its row exactly
      {"OLD1", std::nullopt, std::nullopt},        // a device without a row
      {"usb Old (0001:0002, bus 1 port [4])", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto row = lists.find_row_by_serial(c.text);
    EXPECT_EQ(row ? std::optional<std::string>(row->name) : std::nullopt, c.name);
    EXPECT_EQ(row ? row->usb_serial : std::nullopt, c.serial);
  }
}

TEST(DeviceListsTest, WatcherRowsBecomeCableDevices) {
  usb_host::UsbDeviceRow row{usb_host::UsbStatus::of(usb_host::UsbStatus::Kind::Problem, "no WinUSB driver"),
                             "18d1:4ee7@1-2", "Pixel 8", "Pixel 8 (1-2)", std::string("A1"), std::string("USB\\A1"), false};
  const CableDevice device = cable_device_from(row);
  EXPECT_EQ(device, (CableDevice{CABLE_FAILED, "no WinUSB driver", "Pixel 8", "A1", "Pixel 8 (1-2)", "A1", "USB\\A1"}));
  row.serial.reset();
  row.status = usb_host::UsbStatus::of(usb_host::UsbStatus::Kind::LinkOpen);
  EXPECT_EQ(cable_device_from(row).cable_id, "18d1:4ee7@1-2");
  EXPECT_EQ(cable_device_from(row).status, CABLE_IN_USE);
}

TEST(ConnectIdDebugTest, CableIdsAreQuotedAndEscaped) {
  EXPECT_EQ(connect_id_debug(NetworkDeviceId{12}), "Network(12)");
  EXPECT_EQ(connect_id_debug(CableDeviceId{"R58M"}), "Usb(\"R58M\")");
  EXPECT_EQ(connect_id_debug(CableDeviceId{"a\"b\\c\nd\te\x01\xC2\x85"}), "Usb(\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{85}\")");
}

}  // namespace
}  // namespace lumaro::host_app
