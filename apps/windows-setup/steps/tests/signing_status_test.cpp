/*
 * Tests the local signing of the driver packages, the removal of old signing certificates and the
 * read-only status step. The signing tests call sign_packages_locally through a small helper
 * because they need its result as well as the report. The others go through run_step, with a
 * lambda supplying the arguments. Failures, slow trust and foreign certificates are set up in the
 * FakeComputer beforehand, and the checks compare exact report lines, so a change of wording in
 * the steps has to be repeated here.
 */
#include <gtest/gtest.h>

#include "lumaro/windows_setup/driver_store.h"
#include "lumaro/windows_setup/local_signing.h"
#include "lumaro/windows_setup/setup_text.h"
#include "lumaro/windows_setup/steps.h"
#include "step_fixture.h"

namespace lumaro::windows_setup {
namespace {

// Builds a thumbprint of one repeated byte, so that tests get distinct, predictable values without
// making a certificate: tp(1) and tp(2) never compare equal.
Thumbprint tp(std::uint8_t b) {
  Thumbprint t;
  t.bytes.fill(b);
  return t;
}

// Does the work of run_step for the signing stage alone. run_step drops what its step returns,
// while these tests need the LocalSigningResult; the caller owns the StepRun and can read the
// report afterwards.
LocalSigningResult sign(FakeComputer& pc, StepRun& run, bool dry_run = false) {
  StepContext ctx{pc, pc, run.report, dry_run};
  return sign_packages_locally(ctx, test_folder, driver_packages());
}

TEST(LocalSigning, ShippedSignedCatalogsAreInstalledAsShipped) {
  FakeComputer pc;
  // The thumbprint passed here makes the shipped catalogs count as signed by that certificate.
  // With the publisher trusted as well, there is nothing left to sign.
  pc.add_install_folder(test_folder, tp(0x77));
  pc.trust_publisher(tp(0x77));
  StepRun run;
  LocalSigningResult result = sign(pc, run);
  EXPECT_FALSE(result.signing_attempted);
  // One line for each of the two packages.
  EXPECT_EQ(run.count(ReportLevel::Info), 2);
  EXPECT_TRUE(run.has(ReportLevel::Info, "USB accessory driver: its catalog is signed (by " + tp(0x77).text() +
                                             "); installed as shipped"));
  EXPECT_TRUE(pc.changes.empty());
  // Only the display package (it has a hardware id) takes part in the replacement stage.
  result.mark_installed(accessory_package());
  result.mark_installed(display_package());
  // Both packages were marked but one entry remains, because the accessory package has no hardware
  // id for the replacement stage to work with.
  ASSERT_EQ(result.installed.size(), 1u);
  EXPECT_EQ(result.installed[0].package, display_package());
}

TEST(LocalSigning, DryRunNamesEveryActionInOrder) {
  FakeComputer pc = shipped_computer();
  StepRun run;
  LocalSigningResult result = sign(pc, run, true);
  EXPECT_TRUE(pc.changes.empty());
  EXPECT_FALSE(result.new_certificate);
  ASSERT_EQ(result.packages.size(), 2u);
  // The path already points into the signing folder although a dry run copies nothing there, so
  // later stages can name the file they would use.
  EXPECT_EQ(result.packages[1].second.inf_path, test_folder + "\\drivers\\local-signing\\idd\\LumaroIdd.inf");
  // The exact count comes first because the checks below pick entries by position, which also pins
  // the order of the actions.
  ASSERT_EQ(run.report.entries.size(), 8u);
  EXPECT_TRUE(run.report.entries[2].text.starts_with(
      "would create a single-use code-signing certificate \"Lumaro driver signing 2026-11-27 00:00 UTC\" (O=Quelmark, "
      "RSA 3072, valid until 2056-11-27)"))
      << run.report.entries[2].text;
  EXPECT_EQ(run.report.entries[5].text, "would add the new certificate (public certificate only) to LocalMachine\\Root");
}

TEST(LocalSigning, TrustWaitsInThisProcessAndAsksANewOne) {
  // In each case the fake gives `stale` distrusting answers before it trusts the certificate, and
  // `new_process` says whether a fresh process would trust it already.
  struct Case {
    int stale;
    bool new_process;
    int exit_code;
    std::string line;
  };
  // Three stale answers end after about 750 ms, so each costs about 250 ms. A thousand would need
  // some 250 s, far beyond the 10000 ms limit, so there the answer of the new process decides
  // between a warning with exit code 0 and a failure with 1.
  const Case cases[] = {
      {3, true, 0, "[INFO] Windows trusted the new certificate after about 750 ms"},
      {1000, true, 0, "[WARN] this process still distrusts the new certificate after 10000 ms; a new process trusts it"},
      {1000, false, 1,
       "[FAIL] USB accessory driver: local signing failed, not installed: the catalog is still not trusted after its "
       "certificate was added (0x800B0109)"},
  };
  for (const Case& c : cases) {
    FakeComputer pc = shipped_computer();
    pc.stale_verifies = c.stale;
    pc.new_process_answers = c.new_process;
    StepRun run;
    LocalSigningResult result = sign(pc, run);
    EXPECT_EQ(run.exit_code(), c.exit_code) << run.lines();
    // Searches the printed report instead of calling has(), because the expected text includes the
    // level tag and so checks level and wording together.
    EXPECT_NE(run.lines().find(c.line), std::string::npos) << run.lines();
    EXPECT_TRUE(result.new_certificate);
    // The certificate reached both stores and the record, whatever the outcome.
    EXPECT_EQ(pc.certificate_record.size(), 1u);
    EXPECT_EQ(pc.stores[MachineStore::TrustedPublisher].size(), 1u);
  }
}

TEST(LocalSigning, FailuresSkipBothPackages) {
  FakeComputer missing = shipped_computer();
  // Only the display driver's catalog is taken away. That package is reported as failed, while the
  // accessory package is still signed and trusted, as the Ok line below shows.
  missing.files.erase(test_folder + "\\drivers\\idd\\lumaroidd.cat");
  StepRun one;
  sign(missing, one);
  EXPECT_TRUE(one.has(ReportLevel::Fail, "virtual display driver: cannot read the catalog's signature: " + test_folder +
                                             "\\drivers\\idd\\lumaroidd.cat is missing"));
  EXPECT_TRUE(one.has(ReportLevel::Ok, "the locally signed catalog is trusted (WinVerifyTrust), signed by " +
                                           missing.certificate_record.at(0)));

  FakeComputer copy = shipped_computer();
  copy.fail("copy_package_folder", "cannot create X: denied (os error 5)");
  StepRun run;
  LocalSigningResult result = sign(copy, run);
  // Copying comes before the certificate is made, so a failed copy leaves no certificate to clean
  // up. Both packages need the copy, hence two failures.
  EXPECT_FALSE(result.new_certificate);
  EXPECT_EQ(run.count(ReportLevel::Fail), 2);
  EXPECT_TRUE(run.has(ReportLevel::Fail, "virtual display driver: local signing failed, not installed: cannot copy the "
                                         "package: cannot create X: denied (os error 5)"));
}

TEST(SigningCertificates, ForeignAndUnlistableCertificates) {
  FakeComputer pc;
  pc.certificate_record = {tp(1).text(), "junk"};
  // The name looks like one of ours but the organisation is "Other", so the certificate must not
  // count as made by Lumaro.
  pc.stores[MachineStore::Root][tp(1)] = CertificateFacts{"Lumaro driver signing x", "Other", true};
  StepRun run = run_step(pc, [](StepContext& ctx) { remove_signing_certificates(ctx, std::nullopt, {}); });
  EXPECT_TRUE(run.has(ReportLevel::Warn, std::string(certificate_record_location) +
                                             ": ignored a value that is not a thumbprint: \"junk\""));
  EXPECT_TRUE(run.has(ReportLevel::Warn, "LocalMachine\\Root holds a certificate " + tp(1).text() +
                                             " (\"Lumaro driver signing x\", O=\"Other\") that was not made by Lumaro; "
                                             "left alone, and dropped from the record"));
  // Both entries leave the record, the foreign one and the junk, yet the foreign certificate
  // itself stays in Root: dropping a record entry does not imply deleting what it points to.
  EXPECT_TRUE(pc.certificate_record.empty());
  EXPECT_EQ(pc.stores[MachineStore::Root].size(), 1u);

  FakeComputer unlisted;
  unlisted.certificate_record = {tp(1).text()};
  // Without the package list nobody can tell which certificates are still needed, so the step has
  // to keep them all.
  unlisted.fail("list_driver_packages", "cannot list C:\\Windows\\INF: denied (os error 5)");
  StepRun kept = run_step(unlisted, [](StepContext& ctx) { remove_signing_certificates(ctx, tp(2), {}); });
  EXPECT_TRUE(kept.has(ReportLevel::Warn, "cannot list the packages aoa-winusb.inf, so no certificate is removed: "
                                          "cannot list C:\\Windows\\INF: denied (os error 5)"));
  // The old thumbprint stays and the new one, tp(2), is added after it, so a later run can still
  // find and retire both.
  EXPECT_EQ(unlisted.certificate_record, (std::vector<std::string>{tp(1).text(), tp(2).text()}));
}

TEST(StatusStep, EmptyComputerAndInstalledComputer) {
  FakeComputer empty;
  StepRun none = run_step(empty, [](StepContext& ctx) { run_status(ctx, test_folder); }, true);
  EXPECT_EQ(none.exit_code(), 0);
  // The build line must come first, so it is checked by position and not with has().
  EXPECT_EQ(none.report.entries.front().text, "Windows build 22631");
  EXPECT_TRUE(none.has(ReportLevel::Info, "no USB device is set up for the cable"));
  EXPECT_TRUE(none.has(ReportLevel::Warn, "missing: " + test_folder + "\\lumaro.exe"));
  EXPECT_TRUE(none.has(ReportLevel::Info, "no device with Root\\LumaroIdd"));
  EXPECT_TRUE(none.has(ReportLevel::Info, "no driver-store package LumaroIdd.inf"));
  EXPECT_TRUE(none.has(ReportLevel::Info, "no driver-signing certificate recorded (" +
                                              std::string(certificate_record_location) + ")"));
  // Exact totals catch extra or missing lines that the single checks above would not notice.
  EXPECT_EQ(none.count(ReportLevel::Warn), 4);
  EXPECT_EQ(none.count(ReportLevel::Info), 12);

  FakeComputer pc = shipped_computer();
  ASSERT_EQ(run_step(pc, [](StepContext& ctx) { run_install(ctx, test_folder); }).exit_code(), 0);
  // The same thumbprint in lower case must not be reported as a second certificate; the junk value
  // after it contains a quote to test the escaping in the warning.
  pc.certificate_record.push_back(ascii_lower(pc.certificate_record[0]));
  pc.certificate_record.push_back("a\"b");
  StepRun run = run_step(pc, [](StepContext& ctx) { run_status(ctx, test_folder); }, true);
  EXPECT_EQ(run.exit_code(), 0);
  const std::string t = pc.certificate_record[0];
  const std::string cn = "Lumaro driver signing 2026-11-27 00:00 UTC";
  EXPECT_TRUE(run.has(ReportLevel::Ok, "driver-signing certificate " + t + " recorded: LocalMachine\\Root (" + cn +
                                           "), LocalMachine\\TrustedPublisher (" + cn + ")"));
  EXPECT_TRUE(run.has(ReportLevel::Warn, std::string(certificate_record_location) + ": not a thumbprint: \"a\\\"b\""));
  EXPECT_TRUE(run.has(ReportLevel::Ok, "device ROOT\\DISPLAY\\0000 (Root\\LumaroIdd)"));
  EXPECT_TRUE(run.has(ReportLevel::Ok, "driver-store package LumaroIdd.inf: oem42.inf (signed by " + t + ")"));
  EXPECT_TRUE(run.has(ReportLevel::Ok, "firewall rule LumaroApp-installed-host-VideoUdp"));
  EXPECT_TRUE(run.has(ReportLevel::Info, "USB accessory driver: shipped catalog unsigned (signed on this PC at install)"));
  // Among the terms are one device, two store packages, one certificate and six firewall rules.
  // The certificate counts once although the record now holds it twice.
  EXPECT_EQ(run.count(ReportLevel::Ok), 4 + 1 + 2 + 1 + 6);
}

}  // namespace
}  // namespace lumaro::windows_setup
