// The lumaro-setup program on a prepared sandbox computer: the binary lies in the install
// folder on the sandbox's drive C, so its own folder is C:\Program Files\Lumaro.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/platform/device_tree.h"
#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/windows_setup/windows_system.h"

extern char** environ;

namespace lumaro::windows_setup {
namespace {

namespace fs = std::filesystem;

const std::string folder = "C:\\Program Files\\Lumaro";

struct Finished {
  int code = -1;
  std::string out;
  std::string err;
};

// Gives each test its own prepared computer with the install folder filled, the program copied
// into it and elevation on. Tests run the copy through run(), or start another program with
// spawn(), and then look at the files under root_ or at the computer through the platform classes.
class SandboxProgram : public ::testing::Test {
 protected:
  SandboxProgram() : temp_("lm-setup-sandbox"), root_(temp_.path().string()) {}

  void SetUp() override {
    ASSERT_TRUE(platform::setup_api::prepare_computer(root_));
    // The install folder must exist before the program can be copied into it, since copy_file
    // makes no folders.
    ASSERT_TRUE(platform::setup_api::write_install_folder(root_, folder));
    platform::sandbox::Sandbox sandbox(root_);
    program_ = sandbox.local(folder + "\\lumaro-setup.exe");
    fs::copy_file(LUMARO_SETUP, program_, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(sandbox.set_elevated(true));
  }

  // Starts a program without waiting for it and returns its process number, or -1 when it could
  // not start; the caller must do the waiting. `args` is a copy because the path goes in front as
  // argv[0] and the pointers need writable text.
  pid_t spawn(const std::string& path, std::vector<std::string> args, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets just these two variables and nothing from the test's own environment, so it
    // works on this test's computer whatever LM_SIM_ROOT the tests were started with.
    std::vector<std::string> env_text = {"LM_SIM_ROOT=" + root_, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  Finished run(std::vector<std::string> args) {
    // Every run writes to the same two files; O_TRUNC empties them at each start, and the texts
    // are copied into the result before the next run.
    const fs::path out = temp_.path() / "out", err = temp_.path() / "err";
    Finished f;
    pid_t pid = spawn(program_, std::move(args), out, err);
    if (pid > 0) f.code = test_support::wait_exit_code(pid, std::chrono::seconds(60)).value_or(-1);
    f.out = test_support::read_file_text(out);
    f.err = test_support::read_file_text(err);
    return f;
  }

  // Must stay before root_: members are initialised in declaration order, and root_ reads the path
  // of temp_.
  test_support::TempFolder temp_;
  std::string root_;
  std::string program_;
};

TEST_F(SandboxProgram, InstallStatusUninstall) {
  Finished install = run({"install", "--app-dir", folder});
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  EXPECT_TRUE(install.out.starts_with("lumaro-setup 0.1.2: install, install folder " + folder + ", elevated: true\n"));
  EXPECT_NE(install.out.find("[OK] the locally signed catalog is trusted (WinVerifyTrust), signed by "), std::string::npos);
  EXPECT_TRUE(platform::setup_api::display_driver_offered(root_));

  // netsh was run once per firewall rule with its whole argument list.
  std::vector<std::string> added;
  std::istringstream netsh_log(test_support::read_file_text(fs::path(root_) / "netsh.log"));
  for (std::string line; std::getline(netsh_log, line);) {
    // Other netsh calls in the log are passed over; only the added rules are kept, in the order
    // they were made.
    if (line.starts_with(R"(["advfirewall","firewall","add","rule",)")) added.push_back(line);
  }
  // Two programs with three rules each (control, discovery, video) make 6; the order is checked
  // too, app rules first.
  ASSERT_EQ(added.size(), 6u);
  const char* names[] = {"app-ControlTcp", "app-DiscoveryUdp", "app-VideoUdp",
                         "host-ControlTcp", "host-DiscoveryUdp", "host-VideoUdp"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NE(added[i].find(std::string("\"name=LumaroApp-installed-") + names[i] + "\""), std::string::npos) << added[i];
  }
  // The log line is written as JSON, so each backslash of the program path is doubled; in a raw
  // string both are literal.
  EXPECT_EQ(added[0], R"(["advfirewall","firewall","add","rule","name=LumaroApp-installed-app-ControlTcp","dir=in",)"
                      R"("action=allow","program=C:\\Program Files\\Lumaro\\lumaro.exe","enable=yes","profile=private",)"
                      R"("protocol=TCP","localport=47800","description=KIVO app: control connection, TCP 47800. )"
                      R"(Private networks only. Added by the KIVO installer, removed when it is uninstalled."])");

  // No --app-dir: the program lies in the install folder, so its own folder is used.
  Finished status = run({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("[OK] firewall rule LumaroApp-installed-host-VideoUdp\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("(Root\\LumaroIdd)\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("[OK] driver-signing certificate "), std::string::npos) << status.out;

  Finished uninstall = run({"uninstall", "--app-dir", folder});
  ASSERT_EQ(uninstall.code, 0) << uninstall.out << uninstall.err;
  EXPECT_FALSE(platform::setup_api::display_driver_offered(root_));
  // Status must now find the device, the certificate and the firewall rule gone, which shows that
  // uninstall undid what install had added.
  Finished after = run({"status", "--app-dir", folder});
  EXPECT_NE(after.out.find("[INFO] no device with Root\\LumaroIdd\n"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("[INFO] no driver-signing certificate recorded"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("[INFO] no firewall rule LumaroApp-installed-app-ControlTcp\n"), std::string::npos);
}

// A folder spelled with ".." passes the own-folder check in one form and is used in that form.
TEST_F(SandboxProgram, TheInstallFolderIsNormalisedBeforeEveryCheckAndUse) {
  Finished install = run({"install", "--app-dir", "C:\\Program Files\\Lumaro\\..\\Lumaro\\"});
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  EXPECT_TRUE(install.out.starts_with("lumaro-setup 0.1.2: install, install folder " + folder + ", elevated: true\n"))
      << install.out;
  const std::string rules = test_support::read_file_text(fs::path(root_) / "firewall.txt");
  EXPECT_NE(rules.find(R"(program=C:\\Program Files\\Lumaro\\lumaro.exe)"), std::string::npos) << rules;
  // The rules file is searched as a whole, so a single rule with the unresolved path is enough to
  // fail.
  EXPECT_EQ(rules.find(".."), std::string::npos) << rules;
}

TEST_F(SandboxProgram, VerifyCatalogAsANewProcessSeesIt) {
  std::ostringstream err;
  // These layers work on the same root_ as the child, so a certificate added here is seen by the
  // next run.
  WindowsLayers layers(root_);
  WindowsTrust trust(layers);
  const std::vector<std::string> catalogs = {folder + "\\drivers\\idd\\lumaroidd.cat"};
  auto made = trust.sign_catalog(CertificateRequest::for_time(1'800'000'000), catalogs);
  ASSERT_TRUE(made) << made.error().text();

  // The catalog is signed, but its certificate has not been added to the Root store yet. The
  // answer is "not-trusted" with a status, and the exit code is still 0 because the check itself
  // worked.
  Finished before = run({"verify-catalog", "--catalog", catalogs[0]});
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out, "not-trusted 0x800B0109\n");
  // This is the one change between the two runs, so it alone turns the answer to "trusted".
  ASSERT_TRUE(trust.add_certificate(MachineStore::Root, *made));
  Finished after = run({"verify-catalog", "--catalog", catalogs[0]});
  EXPECT_EQ(after.out, "trusted " + made->thumbprint.text() + "\n");
  // A file that is no catalog is an answer too, not a failed check.
  Finished missing = run({"verify-catalog", "--catalog", folder + "\\nothing.cat"});
  EXPECT_EQ(missing.code, 0);
  EXPECT_TRUE(missing.out.starts_with("not-trusted 0x")) << missing.out;
}

TEST_F(SandboxProgram, StopEndsAProgramOfTheInstallFolder) {
  platform::sandbox::Sandbox sandbox(root_);
  const std::string app = sandbox.local(folder + "\\lumaro.exe");
  // sleep plays the app: what stop has to find is a running process whose file is lumaro.exe in
  // the install folder.
  fs::copy_file("/bin/sleep", app, fs::copy_options::overwrite_existing);
  fs::permissions(app, fs::perms::owner_all);
  pid_t sleeper = spawn(app, {"60"}, temp_.path() / "sleep-out", temp_.path() / "sleep-err");
  ASSERT_GT(sleeper, 0);

  // The dry run must name the process but leave it running: the real stop below has to find the
  // same process number.
  Finished unelevated_dry = run({"stop", "--dry-run"});
  EXPECT_NE(unelevated_dry.out.find(fmt::format("[DRY] would stop lumaro.exe (process {})\n", sleeper)),
            std::string::npos)
      << unelevated_dry.out;
  Finished stop = run({"stop"});
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  EXPECT_NE(stop.out.find(fmt::format("[INFO] stop lumaro.exe (process {})\n", sleeper)), std::string::npos) << stop.out;
  const auto status = test_support::wait_status(sleeper, std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the program was not stopped";
  // Either a signal or exit code 1 counts as stopped. A sleep that finished its 60 seconds by
  // itself would exit with 0 and fail here.
  EXPECT_TRUE(WIFSIGNALED(*status) || (WIFEXITED(*status) && WEXITSTATUS(*status) == 1));
}

TEST_F(SandboxProgram, UnelevatedChangesAreRefused) {
  ASSERT_TRUE(platform::sandbox::Sandbox(root_).set_elevated(false));
  Finished r = run({"bind-usb", "--instance", "USB\\VID_04E8&PID_6860\\X"});
  EXPECT_EQ(r.code, 4);
  // The whole output is compared: after the heading comes just the refusal, so no step was
  // reported as tried.
  EXPECT_EQ(r.out, "lumaro-setup 0.1.2: bind-usb, install folder " + folder +
                       ", elevated: false\n[FAIL] bind-usb needs elevation (the installer runs it as administrator); "
                       "--dry-run does not\n");
}

}  // namespace
}  // namespace lumaro::windows_setup
