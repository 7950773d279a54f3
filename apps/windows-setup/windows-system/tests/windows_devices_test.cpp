/*
 * Runs WindowsSystem against a simulated computer and checks its answers, the state it leaves
 * behind and the exact wording of its errors. The fixture supplies a fresh root folder per test,
 * with the system and trust objects working on the same layers. Tests bring about a situation by
 * calling the system itself, by writing a device tree, registry value or INF file directly, or by
 * injecting a fault under the name of a Windows call. Where a package has to be accepted, its
 * catalog must first be signed and the certificate added to both machine stores.
 */
#include <fstream>

#include "lumaro/platform/registry_sim.h"
#include "sandbox_computer.h"

namespace lumaro::windows_setup::test {
namespace {

namespace sapi = platform::setup_api;

// Adds the trust step that a test needs before the simulated driver store accepts the display
// package.
class WindowsDevicesTest : public SandboxComputer {
 protected:
  // Both machine stores trust a new signer of the display catalog.
  void trust_display_package() {
    // Fills last_ with the new certificate, which both calls below add to a store, so it has to
    // come first.
    sign_display_catalog();
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but still runs
    // on.
    ASSERT_TRUE(trust_.add_certificate(MachineStore::Root, last_).has_value());
    ASSERT_TRUE(trust_.add_certificate(MachineStore::TrustedPublisher, last_).has_value());
  }
};

// Follows the display driver through its whole life. Creating the device does not make the driver
// offered, update_driver does, and removing the device ends it while the package stays in the
// store until it is deleted.
TEST_F(WindowsDevicesTest, InstallingTheDisplayDriverMakesTheDriverOfferedAndRemovingItTakesItAway) {
  trust_display_package();
  EXPECT_FALSE(sapi::display_driver_offered(root_));
  auto id = system_.create_root_device("Root\\LumaroIdd");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, "ROOT\\DISPLAY\\0000");
  EXPECT_FALSE(sapi::display_driver_offered(root_)) << "a device without driver";
  EXPECT_EQ(*system_.devices_with_driver_inf("Root\\LumaroIdd"), std::vector<std::string>{});

  auto restart = system_.update_driver("Root\\LumaroIdd", kDisplayInf);
  ASSERT_TRUE(restart.has_value()) << restart.error().text();
  EXPECT_FALSE(*restart);
  EXPECT_TRUE(sapi::display_driver_offered(root_));
  // The id is asked for in capitals here and in small letters below, though the device was created
  // as Root\LumaroIdd, so both lookups have to ignore case.
  EXPECT_EQ(*system_.devices_with_hardware_id("ROOT\\LUMAROIDD"), std::vector<std::string>{*id});
  EXPECT_EQ(*system_.devices_with_driver_inf("root\\lumaroidd"), std::vector<std::string>{"oem0.inf"});
  // The query takes the INF's original name and the answer is the published name, which the store
  // assigned. The later store calls need the published one.
  EXPECT_EQ(*system_.list_driver_packages("LumaroIdd.inf"), std::vector<std::string>{"oem0.inf"});
  const std::string store_folder = sapi::read_device_tree(root_).store.front().folder;
  // Only the start of the folder name is fixed. The part after amd64_ is left open, and the full
  // path is compared with driver_store_location instead.
  EXPECT_TRUE(store_folder.starts_with("C:\\Windows\\System32\\DriverStore\\FileRepository\\lumaroidd.inf_amd64_"));
  EXPECT_EQ(*system_.driver_store_location("oem0.inf"), store_folder);
  EXPECT_FALSE(*system_.device_status(*id));

  ASSERT_TRUE(system_.remove_device(*id).has_value());
  EXPECT_FALSE(sapi::display_driver_offered(root_));
  // Removing the device did not remove the package, so it is deleted separately, by its published
  // name.
  ASSERT_TRUE(system_.delete_driver_package("oem0.inf").has_value());
  EXPECT_EQ(*system_.list_driver_packages("LumaroIdd.inf"), std::vector<std::string>{});
}

// Climbs one step at a time: no signature, a signer with an unknown root, a known root without a
// trusted publisher, then both stores. Each step builds on the state left by the one before, so
// the order cannot be changed.
TEST_F(WindowsDevicesTest, ThePackageStoreRefusesCatalogsWindowsWouldNotTrust) {
  const std::string hint =
      " (the package's signature is not trusted on this PC: a test-signed package needs test-signing mode and the "
      "test certificate, see installer\\windows\\README.md)";
  auto unsigned_package = system_.add_driver_package(kDisplayInf);
  ASSERT_FALSE(unsigned_package.has_value());
  EXPECT_EQ(unsigned_package.error().text(), "cannot add " + std::string(kDisplayInf) +
                                                 ": No signature was present in the subject. (0x800B0100) "
                                                 "(0x800B0100)" + hint);
  sign_display_catalog();
  auto untrusted = system_.add_driver_package(kDisplayInf);
  ASSERT_FALSE(untrusted.has_value());
  // The code appears twice because the system's message text already ends with it and the error
  // text adds it again. Checking only the end leaves the wording of the message open.
  EXPECT_TRUE(untrusted.error().text().ends_with("(0x800B0109) (0x800B0109)" + hint)) << untrusted.error().text();
  ASSERT_TRUE(trust_.add_certificate(MachineStore::Root, last_).has_value());
  auto not_publisher = system_.add_driver_package(kDisplayInf);
  ASSERT_FALSE(not_publisher.has_value());
  EXPECT_TRUE(not_publisher.error().text().ends_with("(0xE0000242) (0xE0000242)" + hint));
  ASSERT_TRUE(trust_.add_certificate(MachineStore::TrustedPublisher, last_).has_value());
  ASSERT_TRUE(system_.add_driver_package(kDisplayInf).has_value());
  // The second call is deliberate: adding a package that is already in the store must succeed and
  // must not create an oem1.inf.
  ASSERT_TRUE(system_.add_driver_package(kDisplayInf).has_value());
  EXPECT_EQ(*system_.list_driver_packages("LumaroIdd.inf"), std::vector<std::string>{"oem0.inf"})
      << "the same package keeps its published name";
}

// A device that is no longer present must still be found, so that leftovers of an earlier
// installation can be handled. The second device has another hardware id and shows that the
// results are filtered.
TEST_F(WindowsDevicesTest, APhantomDisplayDeviceIsStillFoundWithItsDriver) {
  sapi::DeviceTree tree;
  tree.devices.push_back(device("ROOT\\DISPLAY\\0003", {"Root\\LumaroIdd"}));
  // back() is still the 0003 device here. These two lines must stay ahead of the next push_back.
  tree.devices.back().present = false;
  tree.devices.back().driver_inf = "oem7.inf";
  tree.devices.push_back(device("ROOT\\DISPLAY\\0004", {"Root\\Other"}));
  ASSERT_TRUE(sapi::write_device_tree(root_, tree));
  EXPECT_EQ(*system_.devices_with_hardware_id("ROOT\\LUMAROIDD"), std::vector<std::string>{"ROOT\\DISPLAY\\0003"});
  EXPECT_EQ(*system_.devices_with_driver_inf("Root\\LumaroIdd"), std::vector<std::string>{"oem7.inf"});
  // An absent device gives false and not an error. The working device in the first test gives
  // false too, so false alone does not show that a device is there.
  EXPECT_FALSE(*system_.device_status("ROOT\\DISPLAY\\0003")) << "not located: false";
}

// Surrounding blanks and a plus sign are accepted, while trailing letters, a minus sign and empty
// text are refused. 4294967296 is 2^32, one more than a 32-bit build number can hold.
TEST_F(WindowsDevicesTest, TheBuildNumberIsReadStrictly) {
  // A row without a build expects a refusal. The error is read only for those rows, so it may be
  // null in the others.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> build;
    const char* error;
  };
  const Case cases[] = {
      {" 19045 ", 19045, nullptr},
      {"+19045", 19045, nullptr},
      {"19045a", std::nullopt, "unexpected CurrentBuildNumber \"19045a\""},
      {"-1", std::nullopt, "unexpected CurrentBuildNumber \"-1\""},
      {"", std::nullopt, "unexpected CurrentBuildNumber \"\""},
      {"4294967296", std::nullopt, "unexpected CurrentBuildNumber \"4294967296\""},
  };
  for (const Case& c : cases) {
    // Each round overwrites the same value, so the rows do not affect one another.
    ASSERT_TRUE(platform::registry::sim::set_string(root_, platform::registry::Hive::LocalMachine,
                                                    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                    "CurrentBuildNumber", c.text));
    auto build = system_.windows_build();
    if (c.build) {
      ASSERT_TRUE(build.has_value()) << c.text;
      EXPECT_EQ(*build, *c.build);
    } else {
      ASSERT_FALSE(build.has_value()) << c.text;
      EXPECT_EQ(build.error().text(), c.error);
    }
  }
  // The registry still holds the refused text of the last row. Getting "cannot read" instead of
  // "unexpected" shows that a failed read is told apart from a bad value.
  faults().inject("RegGetValueW:CurrentBuildNumber", 2);
  EXPECT_EQ(system_.windows_build().error().text(), "cannot read CurrentBuildNumber (error 2)");
}

// The expected order follows byte values: capital O (0x4F) sorts before small o (0x6F), and oem10
// before oem9 because 1 is less than 9. The .PNF file must not turn up in the list.
TEST_F(WindowsDevicesTest, ListingPackagesReadsOnlyOemInfsAndSortsByBytes) {
  const std::string inf = local("C:\\Windows\\INF");
  std::ofstream(inf + "/OEM12.PNF") << "x";
  // The catalog named here is a different one, yet the file is listed below, because the store
  // entry gives its original name as LumaroIdd.inf.
  std::ofstream(inf + "/OEM12.INF") << "[Version]\nCatalogFile=other.cat\n";
  sapi::DeviceTree tree;
  // Each entry holds the published name, the original INF name and the store folder.
  tree.store = {{"oem9.inf", "LumaroIdd.inf", "C:\\S\\a"}, {"oem10.inf", "LumaroIdd.inf", "C:\\S\\b"},
                {"OEM12.INF", "LumaroIdd.inf", "C:\\S\\c"}};
  ASSERT_TRUE(sapi::write_device_tree(root_, tree));
  // Empty files are enough, since the store entries already say which package they belong to.
  std::ofstream(inf + "/oem9.inf") << "";
  std::ofstream(inf + "/oem10.inf") << "";
  EXPECT_EQ(*system_.list_driver_packages("lumaroidd.inf"), (std::vector<std::string>{"OEM12.INF", "oem10.inf", "oem9.inf"}));

  // An oem INF the store cannot place that names the package's catalog stops a known package.
  std::ofstream(inf + "/oem20.inf") << "[Version]\nCatalogFile = LUMAROIDD.CAT\n";
  // oem20.inf has no store entry, and its catalog name matches the package's only when case is
  // ignored. Listing fails as a whole here instead of returning the three packages that are known.
  auto stopped = system_.list_driver_packages("LumaroIdd.inf");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(),
            "oem20.inf looks like a package LumaroIdd.inf, but the driver store cannot say where it is");
  EXPECT_TRUE(system_.list_driver_packages("other.inf").has_value()) << "skipped for any other INF";
}

TEST_F(WindowsDevicesTest, StoreNamesTheStoreDoesNotKnowHaveTheirTexts) {
  EXPECT_EQ(system_.driver_store_location("oem41.inf").error().text(), "oem41.inf is not in the driver store");
  EXPECT_EQ(system_.delete_driver_package("oem41.inf").error().text(), "oem41.inf is no longer in the driver store");
  sapi::DeviceTree tree;
  // This package is known to the store but has an empty folder. Folder, backslash and INF name
  // then join to \LumaroIdd.inf, which must be refused and not returned as a location.
  tree.store = {{"oem3.inf", "LumaroIdd.inf", ""}};
  ASSERT_TRUE(sapi::write_device_tree(root_, tree));
  EXPECT_EQ(system_.driver_store_location("oem3.inf").error().text(), "unexpected driver-store path \\LumaroIdd.inf");
}

// Works through the ways in which the INF folder cannot be found or listed, from the system
// directory down to the folder itself, and checks that each has its own text.
TEST_F(WindowsDevicesTest, ASystemFolderWithoutParentLeavesNoWindowsFolder) {
  layers_.sandbox.set_system_directory("System32");
  EXPECT_EQ(system_.offered_drivers("USB\\X\\1", DriverChoice::winusb()).error().text(),
            "cannot find the Windows folder");
  EXPECT_EQ(system_.list_driver_packages("LumaroIdd.inf").error().text(), "cannot find the Windows INF folder");
  // At 600 characters the system folder itself cannot be obtained, so the text names that folder
  // and not the INF folder derived from it.
  layers_.sandbox.set_system_directory(std::string(600, 'x'));
  EXPECT_EQ(system_.list_driver_packages("LumaroIdd.inf").error().text(), "cannot find the Windows system folder");
  // A valid directory has to be back in place, or the earlier failure would hide the fault
  // injected next.
  layers_.sandbox.set_system_directory("C:\\Windows\\System32");
  faults().inject("FindFirstFileW", 5);
  EXPECT_EQ(system_.list_driver_packages("LumaroIdd.inf").error().text(),
            "cannot list C:\\Windows\\INF: Access is denied. (os error 5)");

  // The folder's own reason, not always "path not found".
  const std::string inf = layers_.sandbox.local("C:\\Windows\\INF");
  std::filesystem::remove_all(inf);
  EXPECT_EQ(system_.list_driver_packages("LumaroIdd.inf").error().text(),
            "cannot list C:\\Windows\\INF: The system cannot find the path specified. (os error 3)");
  { std::ofstream(inf) << "a file"; }
  EXPECT_EQ(system_.list_driver_packages("LumaroIdd.inf").error().text(),
            "cannot list C:\\Windows\\INF: The directory name is invalid. (os error 267)");
}

// When the regular uninstall is refused, deletion still succeeds by another route and leaves a
// line in err_. The empty list at the end shows that the package is really gone and the error was
// not just swallowed.
TEST_F(WindowsDevicesTest, ARefusedDriverUninstallFallsBackToForcedDeletion) {
  trust_display_package();
  ASSERT_TRUE(system_.add_driver_package(kDisplayInf).has_value());
  faults().inject("DiUninstallDriverW", 5);
  auto deleted = system_.delete_driver_package("oem0.inf");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
  EXPECT_FALSE(*deleted);
  EXPECT_EQ(err_.str(),
            "DiUninstallDriverW: Access is denied. (0x80070005) (0x80070005) (run elevated); deleting it from the "
            "store instead\n");
  EXPECT_TRUE(system_.list_driver_packages("LumaroIdd.inf")->empty());
}

// Breaks one Windows call at a time and checks that the text names the step that failed, first
// within create_root_device and then in other queries.
TEST_F(WindowsDevicesTest, DeviceCallFailuresNameWhatFailed) {
  struct Case {
    const char* op;
    std::uint32_t code;
    std::string text;
  };
  // Small Win32 codes are shown as HRESULTs: 5 becomes 0x80070005, 87 becomes 0x80070057 and 122
  // becomes 0x8007007A. Codes that start with 0xE are shown unchanged. Code 0 stays zero and must
  // still count as a failure, although its system text speaks of success.
  const Case cases[] = {
      {"SetupDiCreateDeviceInfoList", 5,
       "cannot create a device information set: Access is denied. (0x80070005) (0x80070005) (run elevated)"},
      {"SetupDiCreateDeviceInfoW", 0xE000020B,
       "cannot create the device: The device instance does not exist in the hardware tree. (0xE000020B) (0xE000020B)"},
      {"SetupDiSetDeviceRegistryPropertyW", 87,
       "cannot set the device's hardware ID: The parameter is incorrect. (0x80070057) (0x80070057)"},
      {"SetupDiCallClassInstaller:DIF_REGISTERDEVICE", 0, "cannot register the device: The operation completed successfully. (0x00000000) (0x00000000)"},
      {"SetupDiGetDeviceInstanceIdW", 122,
       "cannot read a device's instance ID: The data area passed to a system call is too small. (0x8007007A) "
       "(0x8007007A)"},
  };
  for (const Case& c : cases) {
    // Drops the fault of the previous row, so that only the call named in this row can fail.
    faults().clear();
    faults().inject(c.op, c.code);
    auto id = system_.create_root_device("Root\\LumaroIdd");
    ASSERT_FALSE(id.has_value()) << c.op;
    EXPECT_EQ(id.error().text(), c.text);
  }
  EXPECT_TRUE(sapi::read_device_tree(root_).devices.empty()) << "a device whose id cannot be read is removed again";

  faults().clear();
  faults().inject("SetupDiGetClassDevsW", 5);
  EXPECT_EQ(system_.devices_with_hardware_id("Root\\LumaroIdd").error().text(),
            "cannot list the root-enumerated devices: Access is denied. (0x80070005) (0x80070005) (run elevated)");
  // The catalog is unsigned, which alone would give 0x800B0100 as in the store test. Seeing
  // 0xE000022F shows that the injected code is the one reported, and that it gets the signature
  // hint too.
  faults().inject("DiInstallDriverW", 0xE000022F);
  EXPECT_TRUE(system_.add_driver_package(kDisplayInf).error().text().ends_with(
      "(0xE000022F) (0xE000022F) (the package's signature is not trusted on this PC: a test-signed package needs "
      "test-signing mode and the test certificate, see installer\\windows\\README.md)"));
  // device_status answers false for a device it cannot locate, so a real one must exist before the
  // status call can fail.
  ASSERT_TRUE(system_.create_root_device("Root\\LumaroIdd").has_value());
  faults().inject("CM_Get_DevNode_Status", 13);
  EXPECT_EQ(system_.device_status("ROOT\\DISPLAY\\0000").error().text(), "CM_Get_DevNode_Status failed (CONFIGRET 13)");
  faults().inject("SetupDiGetDevicePropertyW:Type", 17);
  // The device created above has no driver yet. It is given an INF so that there is a property to
  // read, and the fault then changes the reported type, not the result of the call.
  sapi::change_device_tree(root_, [](sapi::DeviceTree& t) {
    t.devices.front().driver_inf = "oem1.inf";
    return true;
  });
  EXPECT_EQ(system_.devices_with_driver_inf("Root\\LumaroIdd").error().text(),
            "a device's driver INF path has the unexpected property type 17");
}

}  // namespace
}  // namespace lumaro::windows_setup::test
