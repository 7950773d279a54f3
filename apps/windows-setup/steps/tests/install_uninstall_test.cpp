/*
 * Runs the whole install and uninstall steps against the in-memory FakeComputer and checks both
 * what they leave behind and what they report. Each test builds a computer, may plant a failure or
 * existing state in it, passes a step to run_step, and then compares the returned report and the
 * computer's lists. Since the computer outlives a run, tests chain runs on it: a second install
 * sees the first one's device and certificate, and the uninstall tests install first. The last
 * test needs no computer and pins the firewall rules and netsh argument lists themselves.
 */
#include <gtest/gtest.h>

#include "lumaro/windows_setup/firewall.h"
#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/steps.h"
#include "step_fixture.h"

namespace lumaro::windows_setup {
namespace {

// Both wrappers fix the folder so that run_step can call them with nothing but the context it
// builds. That context carries the dry-run flag, so one wrapper serves real and dry runs alike.
auto install = [](StepContext& ctx) { run_install(ctx, test_folder); };
auto uninstall = [](StepContext& ctx) { run_uninstall(ctx, test_folder); };

TEST(InstallStep, CleanComputerSignsRecordsTrustsAndInstalls) {
  FakeComputer pc = shipped_computer();
  StepRun run = run_step(pc, install);
  ASSERT_EQ(run.exit_code(), 0) << run.lines();

  // The fake starts without rules here, so all six come from this run.
  EXPECT_EQ(pc.rules.size(), 6u);
  ASSERT_EQ(pc.root_devices.size(), 1u);
  EXPECT_EQ(pc.root_devices[0].hardware_id, "Root\\LumaroIdd");
  // The accessory package enters the store first and takes oem41.inf, which leaves oem42.inf for
  // the display driver. Swapping the two stages would change this name and store[0] below.
  EXPECT_EQ(pc.root_devices[0].driver_inf, "oem42.inf");
  ASSERT_EQ(pc.store.size(), 2u);
  EXPECT_EQ(pc.store[0].inf_name, "aoa-winusb.inf");

  // The size is asserted, not just expected, because the next line indexes the record and would
  // read past an empty vector.
  ASSERT_EQ(pc.certificate_record.size(), 1u);
  auto t = Thumbprint::parse(pc.certificate_record[0]);
  ASSERT_TRUE(t);
  EXPECT_TRUE(pc.stores[MachineStore::Root].contains(*t));
  EXPECT_TRUE(pc.stores[MachineStore::TrustedPublisher].contains(*t));
  // Being in the store is not enough: is_own() must hold too, since clean-up leaves certificates
  // alone that it does not recognise as Lumaro's.
  EXPECT_TRUE(pc.stores[MachineStore::Root][*t].is_own());
  // The signing folder is only a work area, so nothing of it may remain after a successful run.
  EXPECT_FALSE(pc.is_folder(signing_folder(test_folder)));

  EXPECT_TRUE(run.has(ReportLevel::Ok, "created ROOT\\DISPLAY\\0000"));
  EXPECT_TRUE(run.has(ReportLevel::Ok, "virtual display driver installed"));
  EXPECT_TRUE(run.has(ReportLevel::Ok, "USB accessory driver package added"));
  EXPECT_TRUE(run.has(ReportLevel::Info, "record the new certificate's thumbprint " + t->text() + " in " +
                                             std::string(certificate_record_location)));
}

TEST(InstallStep, ReinstallReusesTheDeviceAndRetiresTheOldCertificate) {
  FakeComputer pc = shipped_computer();
  ASSERT_EQ(run_step(pc, install).exit_code(), 0);
  // Copied as a string because the second install replaces the record's entry; the old value is
  // needed below to show that its certificate left the Root store.
  const std::string first = pc.certificate_record.at(0);

  StepRun again = run_step(pc, install);
  ASSERT_EQ(again.exit_code(), 0) << again.lines();
  ASSERT_EQ(pc.root_devices.size(), 1u);
  EXPECT_TRUE(again.has(ReportLevel::Ok, "reusing the existing device ROOT\\DISPLAY\\0000"));
  EXPECT_TRUE(again.has(ReportLevel::Info, "delete the existing firewall rule LumaroApp-installed-app-ControlTcp"));
  // The new packages replace the old ones, whose certificate is no longer needed.
  EXPECT_TRUE(again.has(ReportLevel::Info, "delete the replaced driver-store package oem41.inf (aoa-winusb.inf)"));
  EXPECT_TRUE(again.has(ReportLevel::Info, "delete the replaced driver-store package oem42.inf (LumaroIdd.inf)"));
  ASSERT_EQ(pc.store.size(), 2u);
  ASSERT_EQ(pc.certificate_record.size(), 1u);
  // A different thumbprint with the record still at one entry means that the reinstall made a new
  // certificate and dropped the old one, instead of reusing it or piling them up.
  EXPECT_NE(pc.certificate_record[0], first);
  EXPECT_FALSE(pc.stores[MachineStore::Root].contains(*Thumbprint::parse(first)));
  EXPECT_EQ(pc.rules.size(), 6u);
}

TEST(InstallStep, FailedDriverInstallRemovesTheDeviceItCreated) {
  FakeComputer pc = shipped_computer();
  // The failure is planted in the driver update, which comes after the device was created. The
  // step therefore has to undo its own creation, or a device without a driver would stay behind.
  pc.fail("update_driver", "cannot install it: the device refused (0xE0000203)");
  StepRun run = run_step(pc, install);
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_TRUE(run.has(ReportLevel::Fail, "virtual display driver: cannot install it: the device refused (0xE0000203)"));
  EXPECT_TRUE(run.has(ReportLevel::Info, "remove the device ROOT\\DISPLAY\\0000 created above, which has no driver"));
  EXPECT_TRUE(pc.root_devices.empty());
  // The accessory package still went in; the certificate stays while it needs it.
  EXPECT_EQ(pc.store.size(), 1u);
  EXPECT_EQ(pc.certificate_record.size(), 1u);
}

TEST(InstallStep, ReusedDeviceIsNeverRemovedAndRemovalWaitStopsTheStage) {
  FakeComputer pc = shipped_computer();
  // The hardware id is in capitals, so it matches Root\LumaroIdd only if case is ignored. The
  // failure line below, which names ROOT\DISPLAY\0007, depends on that match.
  pc.root_devices.push_back({"ROOT\\DISPLAY\\0007", "ROOT\\LUMAROIDD", "", false});
  pc.fail("update_driver", "cannot install it");
  EXPECT_EQ(run_step(pc, install).exit_code(), 1);
  // The device was there before the run, so a failed driver update must not remove it, unlike a
  // device that the run created itself.
  EXPECT_EQ(pc.root_devices.size(), 1u);

  // The planted failure is lifted so that the pending removal is the only thing left that can stop
  // the display stage.
  pc.clear_failure("update_driver");
  pc.root_devices[0].removing = true;
  StepRun waiting = run_step(pc, install);
  EXPECT_TRUE(waiting.has(ReportLevel::Fail,
                          "virtual display: the device ROOT\\DISPLAY\\0007 was removed and waits for a restart: "
                          "restart Windows, then run Setup again"));
  // An empty driver_inf shows that the stage stopped before it gave the device a driver, although
  // the update would now have succeeded.
  EXPECT_TRUE(pc.root_devices[0].driver_inf.empty());
  EXPECT_FALSE(pc.is_folder(signing_folder(test_folder)));  // the clean-up still runs
}

TEST(InstallStep, OldBuildSkipsTheDisplayAndARestartGivesThree) {
  FakeComputer pc = shipped_computer();
  // One below the minimum of 19041, so the test sits right at the edge of the build check.
  pc.build = 19040;
  pc.restart_on("add_driver_package");
  StepRun run = run_step(pc, install);
  EXPECT_TRUE(run.has(ReportLevel::Warn,
                      "virtual display skipped: its driver needs Windows 10 version 2004 (build 19041) or later, "
                      "this is build 19040. KIVO mirrors a monitor instead."));
  EXPECT_TRUE(run.has(ReportLevel::Warn, "Windows needs a restart to finish: USB accessory driver"));
  // The code 3 comes from the pending restart: a warning alone leaves the exit code at 0, as the
  // status test shows for an empty computer.
  EXPECT_EQ(run.exit_code(), 3);
  EXPECT_TRUE(pc.root_devices.empty());
}

TEST(InstallStep, DryRunReadsButChangesNothing) {
  FakeComputer pc = shipped_computer();
  // An existing rule gives the dry run something to delete; otherwise the "would delete" line
  // below could not appear.
  pc.rules.push_back("LumaroApp-installed-host-VideoUdp");
  StepRun run = run_step(pc, install, true);
  EXPECT_EQ(run.exit_code(), 0) << run.lines();
  EXPECT_TRUE(pc.changes.empty()) << run.lines();
  // In a dry run the planned actions are reported as Dry, so a single Info line would mean that an
  // action was announced as really being done.
  EXPECT_EQ(run.count(ReportLevel::Info), 0) << run.lines();
  EXPECT_TRUE(run.has(ReportLevel::Dry, "would delete the existing firewall rule LumaroApp-installed-host-VideoUdp"));
  EXPECT_TRUE(run.has(ReportLevel::Dry, "would create the root-enumerated device Root\\LumaroIdd"));
  // A dry run has no device to name: no "[OK] created" line.
  for (const ReportEntry& e : run.report.entries) EXPECT_FALSE(e.text.starts_with("created")) << e.text;
}

TEST(UninstallStep, ReturnsAnInstalledComputerToEmpty) {
  FakeComputer pc = shipped_computer();
  ASSERT_EQ(run_step(pc, install).exit_code(), 0);
  // Three cases for the process match: the exact path, the same folder written with forward
  // slashes and other case, and the same program name in a different folder. The first two must be
  // stopped, the third must survive.
  pc.processes = {{11, app_program_path(test_folder)},
                  {12, "c:/program files/lumaro/LUMARO-CAST.EXE"},
                  {13, "D:\\Other\\lumaro.exe"}};
  StepRun run = run_step(pc, uninstall);
  ASSERT_EQ(run.exit_code(), 0) << run.lines();
  EXPECT_TRUE(run.has(ReportLevel::Info, "stop lumaro.exe (process 11)"));
  EXPECT_TRUE(run.has(ReportLevel::Info, "stop LUMARO-CAST.EXE (process 12)"));
  EXPECT_EQ(pc.processes, (std::vector<ProcessEntry>{{13, "D:\\Other\\lumaro.exe"}}));
  EXPECT_TRUE(pc.rules.empty());
  EXPECT_TRUE(pc.root_devices.empty());
  EXPECT_TRUE(pc.store.empty());
  EXPECT_TRUE(pc.certificate_record.empty());
  EXPECT_TRUE(pc.stores[MachineStore::Root].empty());
  EXPECT_TRUE(pc.stores[MachineStore::TrustedPublisher].empty());

  // Again on the empty computer: no lines for rules, devices or store.
  StepRun empty = run_step(pc, uninstall);
  // The whole report is compared, not searched, so a stray line about rules, devices or packages
  // fails the test.
  EXPECT_EQ(empty.lines(), "[OK] no USB device was set up for the cable by Lumaro: nothing to give back\n");
}

TEST(UninstallStep, DryRunDoesNotLookRulesUpAgain) {
  FakeComputer pc = shipped_computer();
  ASSERT_EQ(run_step(pc, install).exit_code(), 0);
  // The install filled this list, so it is emptied to leave only what the dry run adds. The netsh
  // calls keep adding up instead, which is why their count is taken before and subtracted.
  pc.changes.clear();
  const std::size_t calls_before = pc.netsh_calls.size();
  StepRun run = run_step(pc, uninstall, true);
  EXPECT_EQ(run.exit_code(), 0) << run.lines();
  EXPECT_TRUE(pc.changes.empty());
  EXPECT_EQ(run.count(ReportLevel::Fail), 0);
  EXPECT_TRUE(run.has(ReportLevel::Dry, "would delete the firewall rule LumaroApp-installed-app-ControlTcp"));
  // A real uninstall looks a rule up again after deleting it. A dry run deletes nothing, so a
  // second look-up would find the rule and report a false failure.
  EXPECT_EQ(pc.netsh_calls.size() - calls_before, 6u);  // one look-up per rule
}

TEST(UninstallStep, RuleStillThereAndPartialFailuresGoOn) {
  FakeComputer pc = shipped_computer();
  ASSERT_EQ(run_step(pc, install).exit_code(), 0);
  // Here the rule outlives its delete call, so only the look-up afterwards can reveal the failure.
  pc.netsh_delete_keeps_rule = true;
  pc.fail("delete_driver_package", "cannot delete it (0x80070005) (run elevated)");
  StepRun run = run_step(pc, uninstall);
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_TRUE(run.has(ReportLevel::Fail,
                      "firewall rule LumaroApp-installed-host-VideoUdp: it is still there after netsh delete"));
  EXPECT_TRUE(run.has(ReportLevel::Fail, "cannot delete oem41.inf: cannot delete it (0x80070005) (run elevated)"));
  // Packages left in the store keep their certificate.
  EXPECT_EQ(pc.certificate_record.size(), 1u);
  // The device is gone although rules and packages failed: one failed part sets the exit code to 1
  // but does not stop the others.
  EXPECT_TRUE(pc.root_devices.empty());
}

TEST(Firewall, RulesAndArgumentLists) {
  std::vector<FirewallRule> rules = firewall_rules(test_folder);
  // Asserted because the checks below index up to rules[5]. They also fix the order of the list,
  // so adding or moving a rule means updating these indexes.
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(netsh_add_rule(rules[0]),
            (std::vector<std::string>{"advfirewall", "firewall", "add", "rule",
                                      "name=LumaroApp-installed-app-ControlTcp", "dir=in", "action=allow",
                                      "program=C:\\Program Files\\Lumaro\\lumaro.exe", "enable=yes",
                                      "profile=private", "protocol=TCP", "localport=47800",
                                      "description=KIVO app: control connection, TCP 47800. Private networks only. "
                                      "Added by the KIVO installer, removed when it is uninstalled."}));
  // Index 11 is the localport argument: four command words, then name, dir, action, program,
  // enable, profile and protocol fill 0 to 10.
  EXPECT_EQ(netsh_add_rule(rules[5])[11], "localport=any");
  EXPECT_EQ(rules[5].name, "LumaroApp-installed-host-VideoUdp");
  EXPECT_EQ(rules[4].program, "C:\\Program Files\\Lumaro\\lumaro-cast.exe");
  EXPECT_EQ(port_text(rules[2]), "UDP any port");
  EXPECT_EQ(netsh_delete_rule("R"), (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=R"}));
}

}  // namespace
}  // namespace lumaro::windows_setup
