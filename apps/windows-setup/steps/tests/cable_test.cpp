/*
 * Checks binding a phone to WinUSB for the cable and giving it back, against a FakeComputer that
 * keeps its USB devices, driver offers and cable record in memory. Most tests build the phone with
 * computer_with_phone, run a step through run_step, then compare the report's lines with what
 * changed in the fake. The recurring rule is that pc.cable names what was bound, because giving
 * back works from that record.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "lumaro/windows_setup/cable_setup.h"
#include "lumaro/windows_setup/setup_text.h"
#include "lumaro/windows_setup/steps.h"
#include "step_fixture.h"

namespace lumaro::windows_setup {
namespace {

// The part after the last backslash is the phone's serial, which the give-back test uses again
// under another vendor and product. The two nodes repeat the vendor and product and add an
// interface number.
const std::string phone = "USB\\VID_04E8&PID_6860\\R58M10ABCDE";
const std::string mtp_node = "USB\\VID_04E8&PID_6860&MI_00\\6&1A2B&0&0000";
const std::string adb_node = "USB\\VID_04E8&PID_6860&MI_01\\6&1A2B&0&0001";

DeviceNode node(std::string id, std::vector<std::string> compatible, std::optional<std::string> service) {
  // The hardware ID is the instance ID cut at its last backslash, so mtp_node gives
  // USB\VID_04E8&PID_6860&MI_00. id is copied, not moved, because the next initializer still reads
  // it.
  return DeviceNode{id, {id.substr(0, id.rfind('\\'))}, std::move(compatible), {}, std::move(service)};
}

// A composite phone: MTP on interface 00, ADB on interface 01.
FakeComputer computer_with_phone(bool adb = true) {
  FakeComputer pc;
  DeviceNode device = node(phone, {"USB\\DevClass_00&SubClass_00"}, "usbccgp");
  device.children.push_back(node(mtp_node, {"USB\\MS_COMP_MTP", "USB\\Class_06&SubClass_01"}, "WUDFWpdMtp"));
  // No service means that no driver holds the node yet, while the MTP node already has one.
  if (adb) device.children.push_back(node(adb_node, {"USB\\Class_ff&SubClass_42&Prot_01"}, std::nullopt));
  // The device is copied in here, so its children have to be added before this line.
  pc.usb_devices.push_back({device, true});
  return pc;
}

TEST(CableBinding, CompositePhoneGetsWinUsbOnItsAdbNode) {
  FakeComputer pc = computer_with_phone();
  // The spaces around the ID check that the step trims its input.
  StepRun run = run_step(pc, [](StepContext& ctx) { run_bind_usb(ctx, "  " + phone + " "); });
  ASSERT_EQ(run.exit_code(), 0) << run.lines();
  const DeviceNode& adb = pc.usb_devices[0].node.children[1];
  EXPECT_EQ(adb.service, "winusb");
  // The MTP node keeps its driver: only the ADB node is rebound when there is one.
  EXPECT_EQ(pc.usb_devices[0].node.children[0].service, "WUDFWpdMtp");
  EXPECT_EQ(pc.interface_guids[adb_node], winusb_interface_guid);
  EXPECT_EQ(pc.cable, (CableRecord{{phone}, {{phone, adb_node}}}));
  // The record is written before the node's driver changes.
  auto at = [&](std::string_view change) { return std::ranges::find(pc.changes, change) - pc.changes.begin(); };
  // With this order, a run that breaks off during the install still leaves a record of the node to
  // give back.
  EXPECT_LT(at("write_cable_record"), at("install_driver_on_device " + adb_node + " winusb.inf"));
  EXPECT_EQ(run.report.entries.back(),
            (ReportEntry{ReportLevel::Ok, phone + " can be reached by Lumaro over the cable now"}));
}

TEST(CableBinding, WithoutAdbTheMtpNodeAndTheOwnPackageAsFallback) {
  FakeComputer pc = computer_with_phone(false);
  // Offers are keyed by the upper-case node ID, a bar and the INF name. Ruling out winusb.inf here
  // forces the fallback.
  pc.offers[ascii_upper(mtp_node) + "|winusb.inf"] = DriverOffer::NotOffered;
  // The fallback works only if the package is in the store; NothingChangedPutsTheRecordBack covers
  // the case where it is not.
  pc.store.push_back({"oem42.inf", "aoa-winusb.inf", "C:\\Windows\\System32\\DriverStore\\FileRepository\\aoa"});
  StepRun run = run_step(pc, [](StepContext& ctx) { run_bind_usb(ctx, phone); });
  ASSERT_EQ(run.exit_code(), 0) << run.lines();
  // The exit code above is 0 although this warning was reported, so a Warn does not fail the step.
  EXPECT_TRUE(run.has(ReportLevel::Warn, "winusb.inf offers no WINUSB driver for " + mtp_node));
  EXPECT_TRUE(run.has(ReportLevel::Info, "trying Lumaro's own WinUSB package for " + mtp_node));
  EXPECT_TRUE(run.has(ReportLevel::Info, "give the MTP (file transfer) interface " + mtp_node +
                                             " Lumaro's WinUSB package (oem42.inf) (file transfer from this device "
                                             "stops on this PC until it is given back)"));
  EXPECT_EQ(pc.usb_devices[0].node.children[0].service, "winusb");
}

TEST(CableBinding, RefusalsEndTheStepWithFail) {
  struct Case {
    std::string id;
    std::string line;
  };
  const std::string bad = " (expected USB\\VID_xxxx&PID_yyyy\\<serial or port>)";
  // In order: no part after the vendor, one component too many, a space, "..", and last a
  // well-formed ID that the fake has no device for.
  const Case cases[] = {
      {"USB\\VID", "not a USB device's instance ID: USB\\VID" + bad},
      {"USB\\VID_1234\\A\\B", "not a USB device's instance ID: USB\\VID_1234\\A\\B" + bad},
      {"USB\\VID_1234\\A B", "not a USB device's instance ID: USB\\VID_1234\\A B" + bad},
      {"USB\\VID_1234\\..", "not a USB device's instance ID: USB\\VID_1234\\.." + bad},
      {"USB\\VID_1234&PID_0001\\UNPLUGGED",
       "USB\\VID_1234&PID_0001\\UNPLUGGED is not plugged in; plug the device in and try again"},
  };
  for (const Case& c : cases) {
    FakeComputer pc = computer_with_phone();
    StepRun run = run_step(pc, [&](StepContext& ctx) { run_bind_usb(ctx, c.id); });
    // Comparing the whole output also proves that nothing was reported beyond the one Fail line.
    EXPECT_EQ(run.lines(), "[FAIL] " + c.line + "\n");
    EXPECT_TRUE(pc.changes.empty());
  }
  EXPECT_EQ(parse_usb_instance_id(std::string(201, 'A')).has_value(), false);
  // The prefix is accepted in any letter case, and the ID comes back as it was typed.
  EXPECT_EQ(parse_usb_instance_id("usb\\vid_04e8&pid_6860\\x").value(), "usb\\vid_04e8&pid_6860\\x");
}

TEST(CableBinding, AndroidTestsAndTargets) {
  DeviceNode mtp_only = node("USB\\VID_04E8&PID_1234\\S", {"USB\\MS_COMP_MTP"}, std::nullopt);
  EXPECT_TRUE(is_android_device(mtp_only));
  // Only the vendor changes here: with the same MTP compatible ID, 04E8 counts as an Android
  // device and 1234 does not.
  mtp_only.instance_id = "USB\\VID_1234&PID_1234\\S";
  EXPECT_FALSE(is_android_device(mtp_only));
  EXPECT_TRUE(is_android_device(node("USB\\VID_18D1&PID_2D01\\S", {}, std::nullopt)));
  // An unlisted vendor still counts through the ADB class, subclass and protocol (ff, 42, 01),
  // compared without regard to case.
  EXPECT_TRUE(is_android_device(node("USB\\VID_9999&PID_0001\\S", {"usb\\class_FF&subclass_42&prot_01"}, std::nullopt)));

  DeviceNode accessory = node("USB\\VID_18D1&PID_2D01\\S", {}, "usbccgp");
  // The ADB node comes first on purpose: the choice must still fall on MI_00, so neither list
  // order nor ADB decides for an accessory.
  accessory.children = {node("USB\\VID_18D1&PID_2D01&MI_01\\7", {"USB\\Class_ff&SubClass_42&Prot_01"}, std::nullopt),
                        node("USB\\VID_18D1&PID_2D01&MI_00\\7", {}, std::nullopt)};
  EXPECT_EQ(choose_binding_target(accessory),
            (BindingTarget{BindingTarget::Kind::Interface, "USB\\VID_18D1&PID_2D01&MI_00\\7", "the accessory interface"}));
  // With no driver on the parent, the whole device becomes the target even though the child nodes
  // are still listed.
  accessory.service = std::nullopt;
  EXPECT_EQ(choose_binding_target(accessory), (BindingTarget{BindingTarget::Kind::WholeDevice, accessory.instance_id, "no driver"}));
  EXPECT_EQ(choose_binding_target(node("USB\\VID_18D1&PID_2D00\\S", {}, std::nullopt)).text,
            "the device (it has one interface)");
  // The service name is "WinUSB" here and "winusb" elsewhere; both must count as bound.
  EXPECT_EQ(choose_binding_target(node("USB\\VID_18D1&PID_2D00\\S", {}, "WinUSB")).kind, BindingTarget::Kind::AlreadyBound);
}

TEST(CableBinding, AlreadyBoundWritesNothingAndDryRunOnePass) {
  FakeComputer bound = computer_with_phone();
  bound.usb_devices[0].node.children[1].service = "winusb";
  StepRun done = run_step(bound, [](StepContext& ctx) { run_bind_usb(ctx, phone); });
  EXPECT_EQ(done.lines(), "[OK] " + phone + " can be reached by Lumaro over the cable now\n");
  // A binding that was already there is not recorded, so giving back later will not touch it.
  EXPECT_TRUE(bound.cable.empty());

  FakeComputer pc = computer_with_phone();
  StepRun dry = run_step(pc, [](StepContext& ctx) { run_bind_usb(ctx, phone); }, true);
  EXPECT_EQ(dry.exit_code(), 0);
  EXPECT_TRUE(pc.changes.empty());
  // A dry run changes no driver, so the second look at the interfaces cannot take place and is
  // only announced.
  EXPECT_EQ(dry.report.entries.back().text,
            "then, once Windows lists the device again, its interfaces are looked at again (WinUSB for one of them if "
            "none can be reached)");
}

TEST(CableBinding, NothingChangedPutsTheRecordBack) {
  FakeComputer pc = computer_with_phone();
  pc.offers[ascii_upper(adb_node) + "|winusb.inf"] = DriverOffer::Compatible;
  // Makes the named call on the fake return this error. With winusb.inf failing and no own package
  // in the store, no way to bind is left.
  pc.fail("install_driver_on_device", "cannot install it");
  StepRun run = run_step(pc, [](StepContext& ctx) { run_bind_usb(ctx, phone); });
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_TRUE(run.has(ReportLevel::Warn, "aoa-winusb.inf is not in the driver store (Repair adds it)"));
  EXPECT_TRUE(run.has(ReportLevel::Info, "take " + phone +
                                             " out of the record HKLM\\SOFTWARE\\Quelmark\\Lumaro\\UsbCableDevices "
                                             "again (nothing was changed)"));
  // The record was written before the install was tried. Left in place, it would name a node that
  // was not bound.
  EXPECT_TRUE(pc.cable.empty());
}

TEST(CableGiveBack, UnbindByAccessoryIdGivesTheDeviceBack) {
  FakeComputer pc = computer_with_phone();
  ASSERT_EQ(run_step(pc, [](StepContext& ctx) { run_bind_usb(ctx, phone); }).exit_code(), 0);
  StepRun status = run_step(pc, [](StepContext& ctx) { report_cable_devices(ctx); });
  EXPECT_EQ(status.lines(), "[OK] set up for the cable (file transfer off on this PC): " + phone + " (bound: " +
                                adb_node + ")\n");

  // The phone was bound as 04E8 and 6860 but is named here by its accessory ID; the shared serial
  // R58M10ABCDE links the two.
  StepRun run = run_step(pc, [](StepContext& ctx) { run_unbind_usb(ctx, "USB\\VID_18D1&PID_2D01\\R58M10ABCDE"); });
  ASSERT_EQ(run.exit_code(), 0) << run.lines();
  // The node is back to having no driver, as computer_with_phone made it.
  EXPECT_EQ(pc.usb_devices[0].node.children[1].service, std::nullopt);
  EXPECT_TRUE(pc.cable.empty());
  // The last device has left, so the record is deleted; with devices remaining it is rewritten, as
  // the failing case in the next test shows.
  EXPECT_TRUE(run.has(ReportLevel::Info, "delete the record HKLM\\SOFTWARE\\Quelmark\\Lumaro\\UsbCableDevices (and "
                                         "UsbCableNodes)"));

  // A second unbind finds an empty record, which is a success and not an error.
  StepRun none = run_step(pc, [](StepContext& ctx) { run_unbind_usb(ctx, phone); });
  EXPECT_EQ(none.lines(), "[OK] no USB device was set up for the cable by Lumaro: nothing to give back\n");
}

TEST(CableGiveBack, UnknownNodesCountAsGivenBackFailuresStayRecorded) {
  FakeComputer pc;
  // The record names a phone and node, but this fake has no USB devices at all.
  pc.cable = {{"USB\\VID_04E8&PID_6860\\GONE"}, {{"USB\\VID_04E8&PID_6860\\GONE", "USB\\VID_04E8&PID_6860&MI_01\\X"}}};
  StepRun gone = run_step(pc, [](StepContext& ctx) { give_back_cable_devices(ctx); });
  EXPECT_EQ(gone.exit_code(), 0);
  EXPECT_TRUE(gone.has(ReportLevel::Ok, "USB\\VID_04E8&PID_6860&MI_01\\X is no longer known to Windows: nothing to remove"));
  EXPECT_TRUE(pc.cable.empty());

  FakeComputer failing = computer_with_phone();
  failing.cable = {{phone}, {{phone, adb_node}}};
  failing.fail("remove_device", "cannot remove it");
  StepRun kept = run_step(failing, [](StepContext& ctx) { give_back_cable_devices(ctx); });
  EXPECT_EQ(kept.exit_code(), 1);
  // Device and node both stay recorded after the failure, so a later run can try again.
  EXPECT_EQ(failing.cable, (CableRecord{{phone}, {{phone, adb_node}}}));
  EXPECT_TRUE(kept.has(ReportLevel::Info, "rewrite the record HKLM\\SOFTWARE\\Quelmark\\Lumaro\\UsbCableDevices with 1 device(s)"));
  // The serials QK7 and qk7 match without regard to case, although vendor and product differ.
  EXPECT_TRUE(instance_id_matches("USB\\VID_04E8&PID_6860\\QK7", "usb\\vid_18d1&pid_2d01\\qk7"));
  // Two empty serials must not match, or unrelated devices without one would be taken for the same
  // phone.
  EXPECT_FALSE(instance_id_matches("USB\\VID_04E8&PID_6860\\", "USB\\VID_18D1&PID_2D01\\"));
}

}  // namespace
}  // namespace lumaro::windows_setup
