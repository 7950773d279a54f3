/*
 * Checks how the desktop app builds a setup helper's command line, starts the helper elevated and
 * turns its result into a RepairOutcome. The first tests call the pure functions for arguments and
 * outcomes directly. The rest go through repair and run_cable_setup with a SetupHelperContext
 * whose callbacks read the fixture's members, so a test changes a member or a callback, runs the
 * operation, then compares the recorded launches, log lines and refresh count. The launcher is
 * simulated, so no process starts, and a launch result has to be scripted before the run that is
 * to receive it.
 */
#include "lumaro/desktop/setup_helper.h"

#include <fstream>

#include <gtest/gtest.h>

#include "lumaro/platform/elevated_start_sim.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

namespace elevated = platform::elevated_start;
using elevated::sim::LaunchCall;
using test_support::LogLines;
using test_support::TempFolder;

// An id must start with USB\VID_ in either letter case, and is passed on with its case unchanged.
// Spaces, tabs, quotes and non-ASCII bytes are refused instead of escaped, as is an id too short
// to hold the prefix.
TEST(SetupHelperTest, CableArgumentsRefuseUnsafeInstanceIds) {
  // The prefix has 8 characters, so 8 + 192 gives an id of exactly 200, the longest accepted; the
  // case that appends "B" makes 201 and gets no arguments.
  const std::string long_id = "USB\\VID_" + std::string(192, 'A');
  const struct {
    std::string id;
    std::optional<std::string> parameters;
  } cases[] = {
      {"USB\\VID_18D1&PID_4EE7\\R58M", "bind-usb --instance \"USB\\VID_18D1&PID_4EE7\\R58M\" --app-dir \"/opt/KIVO\""},
      {"usb\\vid_18d1", "bind-usb --instance \"usb\\vid_18d1\" --app-dir \"/opt/KIVO\""},
      {long_id, "bind-usb --instance \"" + long_id + "\" --app-dir \"/opt/KIVO\""},
      {long_id + "B", std::nullopt},
      {"", std::nullopt},
      {"USB\\VID_18D1 x", std::nullopt},
      {"USB\\VID_\"x", std::nullopt},
      {"USB\\VID_\xc3\xa9", std::nullopt},
      {"USB\\VID\t18D1", std::nullopt},
      {"HID\\VID_18D1", std::nullopt},
      {"USB\\VI", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cable_setup_arguments(CableDirection::Bind, c.id, "/opt/KIVO"), c.parameters) << c.id;
}

TEST(SetupHelperTest, AppDirDropsTrailingSeparatorsExceptOnADriveRoot) {
  EXPECT_EQ(app_dir_argument("C:\\Program Files\\KIVO\\"), "--app-dir \"C:\\Program Files\\KIVO\"");
  EXPECT_EQ(app_dir_argument("/opt/KIVO//"), "--app-dir \"/opt/KIVO\"");
  // Slashes alone are not a drive root, so all of them are dropped and the quoted value is empty.
  EXPECT_EQ(app_dir_argument("////"), "--app-dir \"\"");
}

// A drive root keeps its backslash, which must not swallow the closing quote: the helper reads
// back the folder and the instance id exactly.
TEST(SetupHelperTest, ArgumentsReadBackUnchangedByTheCommandLineRules) {
  EXPECT_EQ(app_dir_argument("C:\\"), "--app-dir \"C:\\\\\"");
  for (const std::filesystem::path folder : {"C:\\", "D:\\Apps\\KIVO", "/opt/KIVO"}) {
    // The instance id ends in a backslash too, so both quoted values have to survive the same rule
    // in one command line.
    const auto parameters = cable_setup_arguments(CableDirection::Unbind, "USB\\VID_18D1&PID_4EE7\\", folder);
    // Stops here when there are no arguments, because the next check dereferences them.
    ASSERT_TRUE(parameters);
    EXPECT_EQ(elevated::split_command_line(*parameters),
              (std::vector<std::string>{"unbind-usb", "--instance", "USB\\VID_18D1&PID_4EE7\\", "--app-dir",
                                        folder.string()}))
        << *parameters;
  }
}

TEST(SetupHelperTest, OutcomesOfHelperRuns) {
  EXPECT_EQ(outcome_of(elevated::HelperExited{0}), RepairOutcome::Done);
  EXPECT_EQ(outcome_of(elevated::HelperExited{3}), RepairOutcome::RestartNeeded);
  // Exit codes other than 0 and 3 count as failures, the same result as a declined prompt or a
  // helper that could not be started.
  for (std::uint32_t code : {1u, 2u, 4u}) EXPECT_EQ(outcome_of(elevated::HelperExited{code}), RepairOutcome::Failed);
  EXPECT_EQ(outcome_of(elevated::HelperDeclined{}), RepairOutcome::Failed);
  EXPECT_EQ(outcome_of(elevated::HelperFailed{"x"}), RepairOutcome::Failed);
}

class SetupHelperRunTest : public ::testing::Test {
 protected:
  SetupHelperRunTest() {
    // A plain text file is enough, since the simulated launcher never runs it. The temporary
    // stream closes at the end of the statement, so the file is complete before a test looks for
    // it.
    std::ofstream(folder_ / "lumaro-setup.exe") << "helper";
    // The app's own file is never created; the tests rely on its parent folder, where the helper
    // is looked for.
    context_.executable = [this]() -> std::expected<std::filesystem::path, std::string> { return folder_ / "lumaro"; };
    context_.launcher = launcher_;
    context_.log = log_.sink();
    // Lists a single device. instance_id_ is read at each call, so a test can change it after the
    // fixture is built.
    context_.cable_target = [this](std::string_view id) -> std::optional<host_app::CableTargetInfo> {
      asked_.emplace_back(id);
      if (id == "connect:usb:R58M") return host_app::CableTargetInfo{"Pixel 8", instance_id_, false};
      return std::nullopt;
    };
    context_.refresh = [this] { ++refreshes_; };
  }

  TempFolder folder_;
  LogLines log_;
  // Shared with context_, so the test scripts and inspects the same launcher that the code under
  // test uses.
  std::shared_ptr<elevated::sim::SimElevatedLauncher> launcher_ = std::make_shared<elevated::sim::SimElevatedLauncher>();
  SetupHelperContext context_;
  std::vector<std::string> asked_;
  std::string instance_id_ = "USB\\VID_18D1&PID_4EE7\\R58M";
  int refreshes_ = 0;
};

TEST_F(SetupHelperRunTest, RepairRunsInstallForTheAppFolder) {
  launcher_->script(elevated::exited_launch(3));
  EXPECT_EQ(repair(context_), RepairOutcome::RestartNeeded);
  const std::vector<LaunchCall> calls{
      {folder_ / "lumaro-setup.exe", "install --app-dir \"" + folder_.path().string() + "\"", folder_.path(), true}};
  // Comparing the whole list also catches a second, unexpected launch.
  EXPECT_EQ(launcher_->calls(), calls);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"ui: repair: starting the setup helper (elevated)",
                                                    "ui: repair: the helper exited with code 3"}));
}

TEST_F(SetupHelperRunTest, MissingHelperOrFolderInItsPlace) {
  std::filesystem::remove(folder_ / "lumaro-setup.exe");
  EXPECT_EQ(repair(context_), RepairOutcome::Missing);
  // A directory with the helper's name must not pass for the helper, so a check for mere existence
  // would not be enough.
  std::filesystem::create_directory(folder_ / "lumaro-setup.exe");
  EXPECT_EQ(run_cable_setup(context_, "connect:usb:R58M", CableDirection::Unbind), RepairOutcome::Missing);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"ui: repair: lumaro-setup.exe is not next to the app",
                                                    "ui: unbind-usb: lumaro-setup.exe is not next to the app"}));
  // An unknown app folder ends as Missing as well, but the log gives the reason.
  context_.executable = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("gone"));
  };
  EXPECT_EQ(repair(context_), RepairOutcome::Missing);
  EXPECT_TRUE(log_.has("ui: repair: the app's folder is unknown: gone"));
  EXPECT_TRUE(launcher_->calls().empty());
}

TEST_F(SetupHelperRunTest, TheHelperUnderThisSystemsNameOrTheBuildsAndTheFolderAsTheHelperNamesIt) {
  std::filesystem::remove(folder_ / "lumaro-setup.exe");
  std::ofstream(folder_ / "lumaro-setup") << "helper";
  // Replaces the folder's text in the --app-dir argument only; the launch itself still gets the
  // real folder, as the expected calls show.
  context_.folder_name = [](const std::filesystem::path&) { return std::string("C:\\Program Files\\KIVO"); };
  // Nothing was scripted here, and the simulated launcher then reports success.
  EXPECT_EQ(repair(context_), RepairOutcome::Done);
  std::filesystem::remove(folder_ / "lumaro-setup");
  TempFolder build;
  std::ofstream(build / "lumaro-setup") << "helper";
  // With no helper left beside the app, the built one is started, while the folder passed along
  // stays the app's and not the build's.
  context_.built_helper = build / "lumaro-setup";
  EXPECT_EQ(run_cable_setup(context_, "connect:usb:R58M", CableDirection::Bind), RepairOutcome::Done);
  // A built helper path without a file gives Missing, so the list below holds two launches for
  // three runs.
  context_.built_helper = build / "gone";
  EXPECT_EQ(repair(context_), RepairOutcome::Missing);
  const std::vector<LaunchCall> calls{
      {folder_ / "lumaro-setup", "install --app-dir \"C:\\Program Files\\KIVO\"", folder_.path(), true},
      {build / "lumaro-setup",
       "bind-usb --instance \"" + instance_id_ + "\" --app-dir \"C:\\Program Files\\KIVO\"", folder_.path(), true}};
  EXPECT_EQ(launcher_->calls(), calls);
}

TEST_F(SetupHelperRunTest, CableSetupStartsTheHelperAndRefreshesWhateverItAnswered) {
  launcher_->script(elevated::failed_launch(elevated::ERROR_CANCELLED));
  EXPECT_EQ(run_cable_setup(context_, "connect:usb:R58M", CableDirection::Bind), RepairOutcome::Failed);
  EXPECT_EQ(refreshes_, 1);
  // Guards the index into the calls on the next line.
  ASSERT_EQ(launcher_->calls().size(), 1u);
  EXPECT_EQ(launcher_->calls()[0].parameters,
            "bind-usb --instance \"" + instance_id_ + "\" --app-dir \"" + folder_.path().string() + "\"");
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "ui: bind-usb: starting the setup helper (elevated) for Pixel 8 (USB\\VID_18D1&PID_4EE7\\R58M)",
                "ui: bind-usb: the permission prompt was declined"}));

  // The scripted refusal served one launch only, so this run succeeds, and it refreshes again.
  EXPECT_EQ(run_cable_setup(context_, "connect:usb:R58M", CableDirection::Unbind), RepairOutcome::Done);
  EXPECT_EQ(refreshes_, 2);
}

TEST_F(SetupHelperRunTest, CableSetupOutcomesByHelperExit) {
  const struct {
    elevated::ShellLaunch launch;
    RepairOutcome outcome;
    std::string line;
  } cases[] = {
      {elevated::exited_launch(0), RepairOutcome::Done, "ui: bind-usb: the helper exited with code 0"},
      {elevated::exited_launch(3), RepairOutcome::RestartNeeded, "ui: bind-usb: the helper exited with code 3"},
      {elevated::exited_launch(1), RepairOutcome::Failed, "ui: bind-usb: the helper exited with code 1"},
      {elevated::failed_launch(elevated::ERROR_CANCELLED), RepairOutcome::Failed,
       "ui: bind-usb: the permission prompt was declined"},
  };
  int expected_refreshes = 0;
  for (const auto& c : cases) {
    launcher_->script(c.launch);
    EXPECT_EQ(run_cable_setup(context_, "connect:usb:R58M", CableDirection::Bind), c.outcome) << c.line;
    // One refresh per run, failed ones included: the count goes 1, 2, 3, 4 over the cases.
    EXPECT_EQ(refreshes_, ++expected_refreshes) << c.line;
    EXPECT_EQ(log_.lines().back(), c.line);
  }
  const auto calls = launcher_->calls();
  // Each case must launch exactly once, with the same arguments whatever the run before it
  // returned.
  ASSERT_EQ(calls.size(), 4u);
  for (const LaunchCall& call : calls) {
    EXPECT_EQ(call, (LaunchCall{folder_ / "lumaro-setup.exe",
                                "bind-usb --instance \"USB\\VID_18D1&PID_4EE7\\R58M\" --app-dir \"" +
                                    folder_.path().string() + "\"",
                                folder_.path(), true}));
  }
}

TEST_F(SetupHelperRunTest, UnlistedDeviceOrRefusedIdStartsNothing) {
  // An id that is not listed gives Missing, while a listed device whose instance id is refused
  // gives Failed. Both stop before the launch, so neither refreshes.
  EXPECT_EQ(run_cable_setup(context_, "connect:usb:\"other\"", CableDirection::Bind), RepairOutcome::Missing);
  // The raw string shows the text as logged: the id is quoted and its inner quotes get a
  // backslash, so an odd id cannot blur where it ends.
  EXPECT_TRUE(log_.has(R"(ui: bind-usb: "connect:usb:\"other\"" is no USB device listed now)"));
  // The space makes the argument builder refuse this id. In the refusal line its single backslash
  // is logged doubled, unlike in the line that announces a start, which shows the id as it is.
  instance_id_ = "USB\\VID_18D1 R58M";
  EXPECT_EQ(run_cable_setup(context_, "connect:usb:R58M", CableDirection::Bind), RepairOutcome::Failed);
  EXPECT_TRUE(log_.has(R"(ui: bind-usb: refused the instance ID "USB\\VID_18D1 R58M")"));
  EXPECT_TRUE(launcher_->calls().empty());
  EXPECT_EQ(refreshes_, 0);
}

}  // namespace
}  // namespace lumaro::desktop
