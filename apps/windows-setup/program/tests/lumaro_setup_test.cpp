// The lumaro-setup program itself, run as a child process.
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/temp_folder.h"

extern char** environ;

namespace lumaro::windows_setup {
namespace {

struct Finished {
  // Stays -1 when the program could not be started or gave no exit code in time, which matches
  // none of the codes the tests expect.
  int code = -1;
  std::string out;
  std::string err;
};

// `sim_root`: the run's LM_SIM_ROOT instead of the test's.
Finished run_setup(const std::vector<std::string>& args, const std::string& sim_root = {}) {
  test_support::TempFolder folder("lm-setup");
  // Files, not pipes, take the output: the child cannot block on a full pipe while this process
  // waits for it to end.
  const auto out_path = folder.path() / "out";
  const auto err_path = folder.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {LUMARO_SETUP};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so that vector must not change until posix_spawn has
  // returned. The null pointer marks the end of the list.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // With a sim_root the inherited LM_SIM_ROOT is dropped before the new one is added; two
    // entries of one name would leave it open which one the child reads.
    if (sim_root.empty() || !std::string_view(*e).starts_with("LM_SIM_ROOT=")) env_text.emplace_back(*e);
  }
  if (!sim_root.empty()) env_text.push_back("LM_SIM_ROOT=" + sim_root);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Finished f;
  // posix_spawn returns an error number, not -1, so 0 is the only success.
  if (posix_spawn(&pid, LUMARO_SETUP, &actions, nullptr, argv.data(), envp.data()) == 0) {
    f.code = test_support::wait_exit_code(pid, std::chrono::seconds(60)).value_or(-1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after the wait, so that the output of a finished child is complete.
  f.out = test_support::read_file_text(out_path);
  f.err = test_support::read_file_text(err_path);
  return f;
}

TEST(LumaroSetupProgram, PlanIsTheGoldenListingEveryTime) {
  Finished first = run_setup({"plan", "--app-dir", "C:\\Program Files\\Lumaro"});
  // The same command runs again to show that the listing holds nothing that changes between runs,
  // such as a time or a process number.
  Finished second = run_setup({"plan", "--app-dir", "C:\\Program Files\\Lumaro"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, test_support::read_file_text(LUMARO_PLAN_GOLDEN));
  EXPECT_EQ(first.out, second.out);
  EXPECT_TRUE(first.err.empty());
}

// Run from its build folder, as a user tries it first: steps that only read work on the default
// install folder, the others name where their folder came from, and nothing of a Windows is
// written into the simulated computer by a plan, a status or a dry run.
TEST(LumaroSetupProgram, FromItsBuildFolderReadsChangeNothing) {
  test_support::TempFolder root("lm-setup-root");
  // "pc" is not created here, so what is found below it came from the program.
  const std::string sim = (root.path() / "pc").string();
  // Two places are watched, the registry file and the drives folder; other files would go
  // unnoticed.
  const auto nothing_written = [&] { return !std::filesystem::exists(std::filesystem::path(sim) / "registry.txt") &&
                                            !std::filesystem::exists(std::filesystem::path(sim) / "drives"); };
  Finished plan = run_setup({"plan"}, sim);
  EXPECT_EQ(plan.code, 0) << plan.err;
  EXPECT_EQ(plan.out, test_support::read_file_text(LUMARO_PLAN_GOLDEN));
  EXPECT_TRUE(nothing_written());

  Finished status = run_setup({"status"}, sim);
  EXPECT_EQ(status.code, 0) << status.out << status.err;
  EXPECT_TRUE(status.out.starts_with("lumaro-setup 0.1.2: status, install folder C:\\Program Files\\Lumaro, elevated: "))
      << status.out;
  EXPECT_EQ(status.err, "note: this program is not on the simulated computer's drives; status looks at the default "
                        "install folder C:\\Program Files\\Lumaro (--app-dir chooses another)\n");
  EXPECT_TRUE(nothing_written());

  // The build folder is a POSIX path, which is why install cannot fall back on it as the install
  // folder.
  const std::string own = std::filesystem::path(LUMARO_SETUP).parent_path().string();
  // A dry run is refused just like a real install, with code 2 and nothing on standard output:
  // neither gets as far as its first report line.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "--dry-run"},
                                                std::vector<std::string>{"install"}}) {
    Finished refused = run_setup(args, sim);
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_EQ(refused.err, "error: this program's own folder, the install folder when no --app-dir is given, is not "
                           "an absolute Windows path: " + own + "\n");
  }
  // Nothing is installed there: the dry run says so, and adds nothing either.
  Finished dry = run_setup({"install", "--dry-run", "--app-dir", "C:\\Program Files\\Lumaro"}, sim);
  // Code 1 marks a run that started and reported a failed step on standard output, unlike the
  // refusal above with code 2 on standard error.
  EXPECT_EQ(dry.code, 1) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("[FAIL] USB accessory driver: C:\\Program Files\\Lumaro\\drivers\\aoa-winusb\\aoa-winusb.inf is "
                         "missing"),
            std::string::npos)
      << dry.out;
  EXPECT_TRUE(nothing_written());
}

TEST(LumaroSetupProgram, HelpAndVersion) {
  Finished none = run_setup({});
  // Without a command the help text goes to standard error with code 2, so a calling script does
  // not take it for a success.
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_TRUE(none.err.starts_with("Installs and removes Lumaro's drivers")) << none.err;
  Finished version = run_setup({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "lumaro-setup 0.1.2\n");
}

TEST(LumaroSetupProgram, UsageDryRunAndRefusal) {
  Finished dry = run_setup({"usage", "setup_finished", "--prop", "result=completed", "--prop", "seconds=42",
                            "--app-dir", "C:\\Program Files\\Lumaro", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("[DRY] usage event setup_finished {")) << dry.out;
  // The number stands without quotes: the text "42" from the command line has become a JSON
  // number.
  EXPECT_NE(dry.out.find("\"seconds\":42"), std::string::npos) << dry.out;
  // There is no --dry-run here: the bad value must stop the command by itself, before any output.
  Finished refused = run_setup({"usage", "setup_finished", "--prop", "result=done", "--prop", "seconds=1"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "error: bad value for result\n");
  EXPECT_TRUE(refused.out.empty());
}

}  // namespace
}  // namespace lumaro::windows_setup
