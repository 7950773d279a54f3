/*
 * Drives setup_main from argument list to exit code against a FakeHost, so parsing, gates, steps
 * and report are tested together without touching a real computer. Each test sets the host's
 * switches or scripts its FakeComputer, calls run, then checks the code, both output streams and
 * what the fake recorded. The change list, the count of held mutexes and the fake clock show what
 * a step did beyond its text. A host keeps its state between runs, so the order of calls inside a
 * test matters.
 */
#include "lumaro/windows_setup/setup_main.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_host.h"

namespace lumaro::windows_setup {
namespace {

// The parent folder of FakeHost::program, so passing it as --app-dir satisfies the own-folder
// gate.
const std::string folder = "C:\\Program Files\\Lumaro";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome run(FakeHost& host, std::vector<std::string> args, UsageRoutine usage = {}) {
  // Tests that do not care about usage events get a routine that accepts each one.
  if (!usage) usage = [](const UsageCommand&) -> SetupResult<void> { return {}; };
  std::ostringstream out, err;
  Outcome r;
  r.code = setup_main(args, host, usage, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The expected first output line of a step, with the version written out, so a version change has
// to be made here too. It names the normalised folder, whatever spelling --app-dir had.
std::string header(std::string_view step, bool elevated, bool dry = false) {
  return fmt::format("lumaro-setup 0.1.2: {}, install folder {}, elevated: {}{}\n", step, folder, elevated,
                     dry ? ", DRY RUN (nothing is changed)" : "");
}

TEST(SetupMain, HelpVersionAndArgumentErrors) {
  FakeHost host;
  // No arguments is an error: the usage text goes to err with code 2, whereas requested help goes
  // to out with code 0.
  Outcome empty = run(host, {});
  EXPECT_EQ(empty.code, 2);
  EXPECT_TRUE(empty.out.empty());
  EXPECT_NE(empty.err.find("Usage: lumaro-setup <COMMAND>"), std::string::npos);

  Outcome version = run(host, {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "lumaro-setup 0.1.2\n");
  EXPECT_EQ(run(host, {"-V"}).out, version.out);

  Outcome help = run(host, {"help", "bind-usb"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--instance <INSTANCE>"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string err_part;
  };
  // Each of these is turned down by the parser, so no header is printed and no gate is reached. A
  // property needs a key as well as an equals sign: "=x" lacks the first, "novalue" the second.
  const Case errors[] = {
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"install", "--dry-run", "--dry-run"}, "the argument '--dry-run' cannot be used multiple times"},
      {{"bind-usb"}, "--instance <INSTANCE>"},
      {{"usage", "setup_driver", "--prop", "=x"}, "expected key=value, got \"=x\""},
      {{"usage", "setup_driver", "--prop", "novalue"}, "expected key=value, got \"novalue\""},
      {{"status", "--dry-run"}, "unexpected argument '--dry-run' found"},
      {{"verify-catalog"}, "--catalog <CATALOG>"},
  };
  for (const Case& c : errors) {
    Outcome r = run(host, c.args);
    EXPECT_EQ(r.code, 2) << c.err_part;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

TEST(SetupMain, UsagePropsReachTheRoutineInOrder) {
  FakeHost host;
  UsageCommand seen;
  auto routine = [&](const UsageCommand& c) -> SetupResult<void> {
    seen = c;
    if (c.event == "app_opened") return setup_failure("not an installer event: app_opened");
    return {};
  };
  // Splitting happens at the first equals sign, so "a=b=c" gives key "a" and value "b=c", and "e="
  // gives an empty value. The relative "rel" is accepted because a usage event never goes through
  // resolve_app_folder.
  Outcome ok = run(host, {"usage", "setup_finished", "--prop", "a=b=c", "--prop=e=", "--app-dir", "rel", "--dry-run"},
               routine);
  EXPECT_EQ(ok.code, 0);
  EXPECT_TRUE(ok.out.empty());  // no header line
  EXPECT_EQ(seen.props, (UsageProps{{"a", "b=c"}, {"e", ""}}));
  EXPECT_TRUE(seen.dry_run);
  Outcome refused = run(host, {"usage", "app_opened"}, routine);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "error: not an installer event: app_opened\n");
}

TEST(SetupMain, FolderAndElevationGates) {
  FakeHost host;
  Outcome relative = run(host, {"install", "--app-dir", "Lumaro"});
  EXPECT_EQ(relative.code, 2);
  // A bad folder is found before the header is written, which leaves out empty.
  EXPECT_TRUE(relative.out.empty());
  EXPECT_EQ(relative.err, "error: --app-dir must be an absolute path: Lumaro\n");

  Outcome unelevated = run(host, {"uninstall", "--app-dir", folder});
  EXPECT_EQ(unelevated.code, 4);
  EXPECT_EQ(unelevated.out, header("uninstall", false) +
                                "[FAIL] uninstall needs elevation (the installer runs it as administrator); --dry-run "
                                "does not\n");

  host.elevated = true;
  // Normalising removes the "." and the trailing separators but keeps the lower-case "c:";
  // same_folder then ignores the case of the drive letter.
  Outcome drive_case = run(host, {"stop", "--app-dir", "c:\\Program Files\\.\\Lumaro\\\\"});
  EXPECT_EQ(drive_case.code, 0) << drive_case.out;
  // Here the case differs in a folder name, not in the drive letter, so the gate refuses it.
  Outcome other = run(host, {"bind-usb", "--instance", "USB\\VID_1&PID_2\\X", "--app-dir", "C:\\Program Files\\lumaro"});
  EXPECT_EQ(other.code, 2);
  EXPECT_NE(other.out.find("[FAIL] --app-dir C:\\Program Files\\lumaro is not this program's own folder "
                           "C:\\Program Files\\Lumaro; install, uninstall and stop work only on its own folder "
                           "(--dry-run does not)\n"),
            std::string::npos);
  // A folder refusal returns before a Report exists and prints no exit code line.
  EXPECT_EQ(other.out.find("exit code"), std::string::npos);
  // The stop run took the mutex once and gave it back; the refused bind-usb never got as far as
  // asking for it.
  EXPECT_EQ(host.holds, 0);
}

TEST(SetupMain, TheInstallFolderTakesOneForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Program Files\\Lumaro", "C:\\Program Files\\Lumaro"},
      {"C:\\Program Files\\Lumaro\\..\\Lumaro", "C:\\Program Files\\Lumaro"},
      {"c:/Program Files//./Lumaro/", "c:\\Program Files\\Lumaro"},
      {"C:\\..\\..", "C:\\"},
      {"\\\\server\\share\\..\\Lumaro", "\\\\server\\share\\Lumaro"},
      {"Lumaro\\..", "Lumaro\\.."},  // not absolute: left for the check to name
  };
  // The cases cover ".." inside the path, mixed and repeated separators, and climbing past a drive
  // root or a UNC share, where the extra ".." is dropped.
  for (const auto& [given, normal] : cases) EXPECT_EQ(normalise_folder(given), normal) << given;

  // A folder that climbs out and back passes the own-folder gate, and the steps see its one form.
  FakeHost host;
  host.elevated = true;
  Outcome stop = run(host, {"stop", "--app-dir", "C:\\Program Files\\Lumaro\\..\\Lumaro"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  // The header shows the folded path, which is the same string the step received.
  EXPECT_TRUE(stop.out.starts_with(header("stop", true))) << stop.out;
}

TEST(SetupMain, HeldMutexGivesUpAfterTheWait) {
  FakeHost host;
  host.elevated = true;
  host.held_elsewhere = true;
  // The fake wait moves this clock by the full timeout, so the test sees all 600000 ms pass
  // without really waiting.
  const auto start = host.clock.now();
  Outcome r = run(host, {"install", "--app-dir", folder});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(host.clock.now() - start, std::chrono::milliseconds(600000));
  EXPECT_EQ(r.out, header("install", true) +
                       "[FAIL] another Lumaro setup step is still running (it holds "
                       "Global\\QuelmarkCo.LumaroApp.SetupHelper); run Setup again once it has finished\nexit code 1\n");
  // Giving up on the mutex happens before run_step, so nothing on the computer may have changed.
  EXPECT_TRUE(host.pc.changes.empty());

  host.held_elsewhere = false;
  host.abandoned = true;  // a former holder ended without releasing: the mutex is ours
  // Added only now because the first run never reached the install step that looks for these
  // files.
  host.pc.add_install_folder(folder);
  Outcome installed = run(host, {"install", "--app-dir", folder});
  EXPECT_EQ(installed.code, 0) << installed.out;
  EXPECT_TRUE(installed.out.ends_with("\nexit code 0\n"));
  // An abandoned mutex counts as taken and must be released like any other.
  EXPECT_EQ(host.holds, 0);
}

// The host stays unelevated throughout, so a step that wrongly went through the gates would end
// with code 4 instead of 0.
TEST(SetupMain, DryRunsAndStatusNeedNoElevationAndChangeNothing) {
  FakeHost host;
  host.pc.add_install_folder(folder);
  host.held_elsewhere = true;  // gates are skipped: the mutex is never asked for
  Outcome dry = run(host, {"install", "--dry-run", "--app-dir", folder});
  EXPECT_EQ(dry.code, 0) << dry.out;
  EXPECT_TRUE(dry.out.starts_with(header("install", false, true)));
  EXPECT_NE(dry.out.find("[DRY] would add the firewall rule LumaroApp-installed-app-ControlTcp (TCP 47800, Private "
                         "profile, C:\\Program Files\\Lumaro\\lumaro.exe)\n"),
            std::string::npos);
  EXPECT_EQ(dry.out.find("[INFO]"), std::string::npos);
  EXPECT_TRUE(host.pc.changes.empty());

  Outcome status = run(host, {"status", "--app-dir", folder});
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(status.out.starts_with(header("status", false) + "[INFO] Windows build 22631\n")) << status.out;
  EXPECT_TRUE(host.pc.changes.empty());
  // Compared with a fresh clock: had either run waited for the held mutex, the time would have
  // moved on.
  EXPECT_EQ(host.clock.now(), test_support::FakeClock().now());
}

TEST(SetupMain, ReportExitCodes) {
  FakeHost host;
  host.elevated = true;
  host.pc.add_install_folder(folder);
  // One operation is scripted to fail and another to ask for a restart; the failure decides the
  // code, 1 rather than 3.
  host.pc.fail("update_driver", "cannot install it");
  host.pc.restart_on("add_driver_package");
  Outcome failed = run(host, {"install"});  // the default folder is the program's own
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.out.ends_with("exit code 1\n"));

  // A new host, because scripted failures and the changes of the first install stay with the old
  // one.
  FakeHost restart;
  restart.elevated = true;
  restart.pc.add_install_folder(folder);
  restart.pc.restart_on("update_driver");
  EXPECT_EQ(run(restart, {"install"}).code, 3);
}

TEST(SetupMain, VerifyCatalogAnswersOnOneLine) {
  FakeHost host;
  const std::string cat = "C:\\x\\lumaroidd.cat";
  host.pc.files.insert(cat);
  Thumbprint t;
  t.bytes.fill(0x42);
  // The catalog now has a signer, but its certificate is not in Root, so the answer is a verdict
  // of no trust with code 0.
  host.pc.catalog_signers[cat] = t;
  Outcome untrusted = run(host, {"verify-catalog", "--catalog", cat});
  EXPECT_EQ(untrusted.code, 0);
  EXPECT_EQ(untrusted.out, "not-trusted 0x800B0109\n");
  host.pc.trust_publisher(t);
  EXPECT_EQ(run(host, {"verify-catalog", "--catalog", cat}).out, "trusted " + t.text() + "\n");
  // A scripted failure means no verdict could be reached; that goes to err with code 1.
  host.pc.fail("verify_catalog", "cannot read C:\\x\\lumaroidd.cat as a catalog");
  Outcome broken = run(host, {"verify-catalog", "--catalog", cat});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, "error: cannot read C:\\x\\lumaroidd.cat as a catalog\n");
}

// Reads in binary mode so that line endings are compared exactly. A file that cannot be opened
// gives an empty string, which fails the comparison because plan prints at least its header.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// No install folder is added to the fake computer: plan is not given the host's tables. The golden
// file includes the header line, so it depends on the version and folder as well as on the planned
// steps.
TEST(SetupMain, PlanPrintsTheGoldenListing) {
  FakeHost host;
  Outcome plan = run(host, {"plan", "--app-dir", folder});
  EXPECT_EQ(plan.code, 0);
  EXPECT_EQ(plan.out, read_file(LUMARO_PLAN_GOLDEN));
  EXPECT_TRUE(host.pc.changes.empty());
  // A second run must print the same text, so the listing may not depend on anything left over
  // from the first.
  EXPECT_EQ(run(host, {"plan", "--app-dir", folder}).out, plan.out);
}

}  // namespace
}  // namespace lumaro::windows_setup
