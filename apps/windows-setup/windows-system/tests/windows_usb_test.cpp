/*
 * Reads, binds, restarts and removes USB devices through the system layer on a simulated device
 * tree, and compares results and error texts. SetUp writes the tree under root_, the system_ calls
 * work on it, and read_device_tree gets it back to show what changed. Binding takes several calls
 * in order: ask which driver is offered, set the class, install with that offer, write the
 * interface GUID, restart. Failures come from faults(), and CONFIGRET values, HRESULTs and plain
 * registry codes keep their own forms in the texts.
 */
#include <fstream>
#include <functional>

#include "sandbox_computer.h"

namespace lumaro::windows_setup::test {
namespace {

namespace sapi = platform::setup_api;

// The interface ids below add MI_01 and MI_00 to the phone's VID and PID, but what links them to
// the phone in the tree is the parent passed to device().
constexpr std::string_view kPhone = "USB\\VID_18D1&PID_4EE7\\QK7PW20ZTNM";
constexpr std::string_view kAdb = "USB\\VID_18D1&PID_4EE7&MI_01\\6&2A1B&0&0001";
constexpr std::string_view kMtp = "USB\\VID_18D1&PID_4EE7&MI_00\\6&2A1B&0&0000";

// A composite phone: the device under usb.inf and two interfaces, the ADB one without driver.
class WindowsUsbTest : public SandboxComputer {
 protected:
  // A failed ASSERT in here keeps googletest from running the test body, so no test starts on a
  // tree that was not written.
  void SetUp() override {
    SandboxComputer::SetUp();
    sapi::DeviceTree tree;
    auto phone = device(std::string(kPhone), {"USB\\VID_18D1&PID_4EE7&REV_0440", "USB\\VID_18D1&PID_4EE7"});
    phone.compatible_ids = {"USB\\COMPOSITE", "USB\\Class_00"};
    phone.service = "usbccgp";
    phone.class_guid = std::string(usb_class_guid);
    auto mtp = device(std::string(kMtp), {"USB\\VID_18D1&PID_4EE7&MI_00"}, std::string(kPhone));
    mtp.service = "WUDFRd";
    auto adb = device(std::string(kAdb), {"USB\\VID_18D1&PID_4EE7&MI_01"}, std::string(kPhone));
    adb.compatible_ids = {"USB\\Class_ff&SubClass_42&Prot_01"};
    // Still in the tree but not present, which sets a device that was connected once apart from
    // one never seen.
    auto unplugged = device("USB\\VID_18D1&PID_2D01\\OLD", {"USB\\VID_18D1&PID_2D01"});
    unplugged.present = false;
    // The order matters: a test below expects the MTP node as child 0 and the ADB node as child 1.
    tree.devices = {phone, mtp, adb, unplugged};
    ASSERT_TRUE(sapi::write_device_tree(root_, tree));
  }
};

TEST_F(WindowsUsbTest, ACompositePhoneReadsOneLevelOfInterfaceNodes) {
  auto node = system_.device_with_children(kPhone);
  ASSERT_TRUE(node.has_value()) << node.error().text();
  ASSERT_TRUE(node->has_value());
  EXPECT_EQ((*node)->service, "usbccgp");
  ASSERT_EQ((*node)->children.size(), 2u);
  EXPECT_EQ((*node)->children[0].instance_id, kMtp);
  EXPECT_EQ((*node)->children[0].service, "WUDFRd");
  EXPECT_EQ((*node)->children[1].instance_id, kAdb);
  EXPECT_EQ((*node)->children[1].compatible_ids, std::vector<std::string>{"USB\\Class_ff&SubClass_42&Prot_01"});
  // A node without a driver has no service at all, not an empty string.
  EXPECT_FALSE((*node)->children[1].service.has_value());
}

TEST_F(WindowsUsbTest, PresenceSeparatesPluggedUnpluggedAndUnknownDevices) {
  EXPECT_EQ(*system_.locate_device(kPhone), DevicePresence::Present);
  EXPECT_EQ(*system_.locate_device("USB\\VID_18D1&PID_2D01\\OLD"), DevicePresence::Absent);
  // An unplugged device reads as no device and not as an error, although the tree still holds it.
  EXPECT_FALSE(system_.device_with_children("USB\\VID_18D1&PID_2D01\\OLD")->has_value());
  EXPECT_EQ(*system_.locate_device("USB\\VID_1234&PID_0001\\NEVER"), DevicePresence::Unknown);
  // This fault hits the look-up that also covers unplugged devices. Unknown is the answer only
  // when that look-up finds nothing; when it fails, the caller gets an error.
  faults().inject("CM_Locate_DevNodeW:Phantom", 51);
  EXPECT_EQ(system_.locate_device("USB\\VID_1234&PID_0001\\NEVER").error().text(),
            "CM_Locate_DevNodeW failed for USB\\VID_1234&PID_0001\\NEVER (CONFIGRET 51)");
}

TEST_F(WindowsUsbTest, TheAdbInterfaceGetsWinUsbFromTheClassList) {
  // The ADB interface matches no id in winusb.inf, so its driver is offered by class alone. The
  // phone reports USB\COMPOSITE and gets Compatible for the composite driver.
  auto offer = system_.offered_drivers(kAdb, DriverChoice::winusb());
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  EXPECT_EQ(*offer, DriverOffer::ClassOnly);
  EXPECT_EQ(*system_.offered_drivers(kPhone, DriverChoice::composite()), DriverOffer::Compatible);

  // The GUID is written before the restart so that the device comes up with it: WinUSB registers
  // the interfaces listed there when the device starts.
  ASSERT_TRUE(system_.set_device_class(kAdb, usb_device_class_guid).has_value());
  auto installed = system_.install_driver_on_device(kAdb, DriverChoice::winusb(), *offer);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  ASSERT_TRUE(system_.write_interface_guids(kAdb, winusb_interface_guid).has_value());
  EXPECT_FALSE(*system_.restart_device(kAdb));

  const sapi::DeviceTree tree = sapi::read_device_tree(root_);
  const auto* adb = tree.find(kAdb);
  ASSERT_NE(adb, nullptr);
  EXPECT_EQ(adb->driver_inf, "winusb.inf");
  EXPECT_EQ(adb->service, "WinUSB");
  EXPECT_EQ(adb->class_guid, usb_device_class_guid);
  ASSERT_EQ(adb->hardware_values.size(), 1u);
  EXPECT_EQ(adb->hardware_values[0].second, std::vector<std::string>{std::string(winusb_interface_guid)});
}

TEST_F(WindowsUsbTest, DriversNotOfferedNameTheirInf) {
  // oem5.inf lists the MTP node's exact hardware id, but with the install section Other_Install.
  // own_inf asks for WinUsb_Install, so a matching id alone does not count as an offer.
  std::ofstream(local("C:\\Windows\\INF\\oem5.inf"))
      << "[Version]\nClass=USBDevice\nClassGuid={88BAE032-5A81-49F0-BC3D-A4FF138216D6}\n[Manufacturer]\nQ=Q\n"
         "[Q]\nOther=Other_Install,USB\\VID_18D1&PID_4EE7&MI_00\n";
  EXPECT_EQ(*system_.offered_drivers(kMtp, DriverChoice::own_inf("oem5.inf")), DriverOffer::NotOffered);
  EXPECT_EQ(*system_.offered_drivers(kMtp, DriverChoice::composite()), DriverOffer::ClassOnly);
  // The offer passed in already says NotOffered, and the install refuses on it.
  EXPECT_EQ(system_.install_driver_on_device(kAdb, DriverChoice::own_inf("oem41.inf"), DriverOffer::NotOffered)
                .error()
                .text(),
            std::string("oem41.inf has no WinUsb_Install driver for ") + std::string(kAdb));
  // The caller claims Compatible although winusb.inf has no such match for the MTP node. The
  // install looks again by itself, so an outdated offer ends in an error and not in a wrong
  // driver.
  EXPECT_EQ(system_.install_driver_on_device(kMtp, DriverChoice::winusb(), DriverOffer::Compatible).error().text(),
            std::string("C:\\Windows\\INF\\winusb.inf no longer offers its WINUSB driver for ") + std::string(kMtp));
}

TEST_F(WindowsUsbTest, RemovalFindsDevicesOfTheEnumeratorAlsoWhenUnplugged) {
  // The id is given in lower case and the device is unplugged; it is found all the same.
  // Afterwards its presence is Unknown and not Absent, because removal takes it out of the tree.
  auto removed = system_.remove_usb_device("usb\\vid_18d1&pid_2d01\\old");
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_EQ(*system_.locate_device("USB\\VID_18D1&PID_2D01\\OLD"), DevicePresence::Unknown);
  // Without a backslash the name simply matches no device. With nothing before the first backslash
  // there is no enumerator to search, so that input gets its own text.
  EXPECT_EQ(system_.remove_usb_device("NOSLASH").error().text(), "NOSLASH is not on this PC");
  EXPECT_EQ(system_.remove_usb_device("\\X").error().text(), "\\X names no enumerator");
  ASSERT_TRUE(system_.rescan_devices().has_value());
  faults().inject("CM_Reenumerate_DevNode", 51);
  EXPECT_EQ(system_.rescan_devices().error().text(), "CM_Reenumerate_DevNode failed (CONFIGRET 51)");
}

TEST_F(WindowsUsbTest, USBCallFailuresNameWhatFailed) {
  // call is a std::function so that building the table runs nothing; the operation starts once its
  // fault is set. An op may come twice, as SetupDiSetClassInstallParamsW does for restart and
  // removal, and then the text tells them apart.
  struct Case {
    const char* op;
    std::function<SetupResult<bool>()> call;
    std::string text;
  };
  const std::string adb(kAdb);
  // The install rows pair the phone with the composite driver and Compatible, an offer that holds
  // in this tree, so the call gets as far as the faulted step. Code 5 becomes 0x80070005 with the
  // hint to run elevated, except for the system folder, whose text carries no code.
  const Case cases[] = {
      {"SetupDiOpenDeviceInfoW", [&] { return system_.restart_device(kAdb); },
       "cannot open the device " + adb + ": Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiSetClassInstallParamsW", [&] { return system_.restart_device(kAdb); },
       "cannot ask for the device's restart: Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiCallClassInstaller:DIF_PROPERTYCHANGE", [&] { return system_.restart_device(kAdb); },
       "cannot restart " + adb + ": Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiSetClassInstallParamsW", [&] { return system_.remove_usb_device(kAdb); },
       "cannot ask for the device's removal: Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiCallClassInstaller:DIF_REMOVE", [&] { return system_.remove_usb_device(kAdb); },
       "cannot remove the device " + adb + ": Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiGetClassDevsW", [&] { return system_.remove_usb_device(kAdb); },
       "cannot list the USB devices: Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiSetSelectedDriverW",
       [&] { return system_.install_driver_on_device(kPhone, DriverChoice::composite(), DriverOffer::Compatible); },
       "cannot select the driver: Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"DiInstallDevice",
       [&] { return system_.install_driver_on_device(kPhone, DriverChoice::composite(), DriverOffer::Compatible); },
       "cannot install the driver on the device: Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiGetDeviceInstallParamsW",
       [&] { return system_.install_driver_on_device(kPhone, DriverChoice::composite(), DriverOffer::Compatible); },
       "cannot read the install parameters: Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiSetDeviceInstallParamsW",
       [&] { return system_.install_driver_on_device(kPhone, DriverChoice::composite(), DriverOffer::Compatible); },
       "cannot set the install parameters: Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiBuildDriverInfoList",
       [&] { return system_.install_driver_on_device(kPhone, DriverChoice::composite(), DriverOffer::Compatible); },
       "cannot read the drivers of C:\\Windows\\INF\\usb.inf: Access is denied. (0x80070005) (0x80070005) (run "
       "elevated)"},
      {"GetSystemDirectoryW",
       [&] { return system_.install_driver_on_device(kPhone, DriverChoice::composite(), DriverOffer::Compatible); },
       "cannot find the Windows system folder"},
  };
  for (const Case& c : cases) {
    // Clears what the previous row may have left unused, so a row fails only on its own fault.
    faults().clear();
    faults().inject(c.op, 5);
    auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.op;
    EXPECT_EQ(result.error().text(), c.text) << c.op;
  }
  faults().clear();
  faults().inject("SetupDiSetDeviceRegistryPropertyW", 5);
  EXPECT_EQ(system_.set_device_class(kAdb, usb_device_class_guid).error().text(),
            "cannot move " + adb + " into the driver's class: Access is denied. (0x80070005) (0x80070005) (run elevated)");
  faults().inject("SetupDiOpenDevRegKey", 5);
  EXPECT_EQ(system_.write_interface_guids(kAdb, winusb_interface_guid).error().text(),
            "cannot open the hardware key of " + adb + ": Access is denied. (0x80070005) (0x80070005) (run elevated)");
  // A failed registry write keeps the plain code 5, unlike the Setup API calls above, which report
  // it as 0x80070005.
  faults().inject("RegSetValueExW:DeviceInterfaceGUIDs", 5);
  EXPECT_EQ(system_.write_interface_guids(kAdb, winusb_interface_guid).error().text(),
            "cannot write DeviceInterfaceGUIDs for " + adb + " (error 5)");
}

TEST_F(WindowsUsbTest, AnInfPathOf260UnitsIsTooLong) {
  faults().inject("GetSystemDirectoryW", 0, 0);  // none: the real folder
  const std::string published(250, 'o');
  auto offer = system_.offered_drivers(kAdb, DriverChoice::own_inf(published));
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error().text(), "C:\\Windows\\INF\\" + published + " is too long a path");
}

}  // namespace
}  // namespace lumaro::windows_setup::test
