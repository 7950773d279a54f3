/*
 * Tests the mapping from launches to results, the command-line splitting, the simulated launcher
 * and the Linux launcher. The first three start no process; the Linux tests run /bin/sh in a
 * temporary folder and learn from its exit code or a pipe what happened.
 */
#include "lumaro/platform/elevated_start.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lumaro/platform/elevated_start_sim.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::platform::elevated_start {
namespace {

TEST(ElevatedStartTest, EachFailurePointHasItsResult) {
  // Each of these three records differs from a successful launch in one field, so one check at a
  // time is hit.
  ShellLaunch no_process;
  no_process.process = false;
  ShellLaunch wait_failed;
  wait_failed.wait_result = WAIT_FAILED;
  ShellLaunch no_code;
  no_code.exit_code_error = "access denied";
  // The last four rows all count as started, because a start without waiting looks only at the
  // start error. WAIT_FAILED is 0xFFFFFFFF, printed as 4294967295.
  const struct {
    ShellLaunch launch;
    HelperRun run;
    ElevatedStart start;
  } cases[] = {
      {failed_launch(ERROR_CANCELLED), HelperDeclined{}, ElevatedDeclined{}},
      {failed_launch(win32::ERROR_FILE_NOT_FOUND), HelperFailed{win32::win32_error_text(win32::ERROR_FILE_NOT_FOUND)},
       ElevatedFailed{win32::win32_error_text(win32::ERROR_FILE_NOT_FOUND)}},
      {no_process, HelperFailed{"the shell gave no process to wait for"}, ElevatedStarted{}},
      {wait_failed, HelperFailed{"waiting for it failed (4294967295)"}, ElevatedStarted{}},
      {no_code, HelperFailed{"its exit code is unknown: access denied"}, ElevatedStarted{}},
      {exited_launch(3), HelperExited{3}, ElevatedStarted{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper_run_from(c.launch), c.run);
    EXPECT_EQ(elevated_start_from(c.launch), c.start);
  }
}

TEST(ElevatedStartTest, SplitsCommandLinesAsWindowsReadsThem) {
  // In the fifth row three backslashes before a quote give one backslash and a literal quote,
  // while two give one backslash and open a group that holds the blank in "d e".
  const struct {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"install --app-dir \"C:\\Program Files\\KIVO\"", {"install", "--app-dir", "C:\\Program Files\\KIVO"}},
      {"  a\tb  ", {"a", "b"}},
      {R"("" x)", {"", "x"}},
      {R"(a\\\"b c\\"d e")", {"a\\\"b", "c\\d e"}},
      {R"(C:\dir\ "q\\")", {"C:\\dir\\", "q\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.text), c.args) << c.text;
}

TEST(ElevatedStartTest, SimRecordsCallsAndAnswersTheScript) {
  sim::SimElevatedLauncher launcher;
  // Answers are used up in this order, whichever run method asks; the third call finds the script
  // empty and gets exit code 0.
  launcher.script(exited_launch(2));
  launcher.script(failed_launch(ERROR_CANCELLED));
  EXPECT_EQ(launcher.run_elevated_and_wait("/app/lumaro-setup.exe", "repair", "/app"), HelperRun(HelperExited{2}));
  EXPECT_EQ(launcher.run_elevated("/app/setup.exe", "/SILENT", "/app/updates"), ElevatedStart(ElevatedDeclined{}));
  EXPECT_EQ(launcher.run_elevated_and_wait("/x", "", "/"), HelperRun(HelperExited{0}));
  const std::vector<sim::LaunchCall> calls{{"/app/lumaro-setup.exe", "repair", "/app", true},
                                           {"/app/setup.exe", "/SILENT", "/app/updates", false},
                                           {"/x", "", "/", true}};
  EXPECT_EQ(launcher.calls(), calls);
}

TEST(ElevatedStartLinuxTest, RunsTheProgramInItsFolderAndGivesItsExitCode) {
  test_support::TempFolder folder;
  auto launcher = linux_elevated_launcher();
  // The third argument becomes the shell's $0. The script exits with 3 only if its working folder
  // equals it; otherwise `test` gives 1. Both sides have symbolic links resolved, or a linked
  // temporary folder would not match.
  EXPECT_EQ(launcher->run_elevated_and_wait("/bin/sh", R"(-c "test \"$(pwd -P)\" = \"$0\" && exit 3" ")" +
                                                           std::filesystem::canonical(folder.path()).string() + "\"",
                                            folder.path()),
            HelperRun(HelperExited{3}));
  // A missing file must fail both ways: posix_spawn reports it here, the access check in
  // run_elevated below.
  EXPECT_TRUE(std::holds_alternative<HelperFailed>(
      launcher->run_elevated_and_wait(folder / "missing", "", folder.path())));
  EXPECT_TRUE(std::holds_alternative<ElevatedFailed>(launcher->run_elevated(folder / "missing", "", folder.path())));
}

TEST(ElevatedStartLinuxTest, StartsWithoutWaiting) {
  test_support::TempFolder folder;
  const auto fifo = folder / "fifo";
  // Opening a named pipe blocks until the other end is opened too, which holds the program back
  // without any timing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto launcher = linux_elevated_launcher();
  // The program blocks opening the pipe until the test reads it: the start did not wait for it.
  ASSERT_EQ(launcher->run_elevated("/bin/sh", "-c \"echo started > fifo\"", folder.path()),
            ElevatedStart(ElevatedStarted{}));
  // This open lets the shell go on. The script names the pipe relative to its folder, so the line
  // also shows that the program runs there.
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "started");
}

}  // namespace
}  // namespace lumaro::platform::elevated_start
