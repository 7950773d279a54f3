/*
 * Runs the built program as a child process and judges it from outside, by its log, its files and
 * its exit code. The first test starts the engine under Xvfb in a network namespace of its own,
 * polls the log until the engine is up, then sends SIGTERM and expects an orderly end. It is
 * skipped where either facility is missing. The second test runs argument sets that end the
 * process early and compares the exit codes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/test_support/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
using lumaro::test_support::private_network_available;
using lumaro::test_support::read_file_text;
using lumaro::test_support::spawn_process;
using lumaro::test_support::wait_status;

TEST(LumaroProgram, StartsTheEngineInTheBackgroundAndQuitsWithCodeZero) {
  const std::string xvfb = lumaro::test_support::find_xvfb();
  if (xvfb.empty()) GTEST_SKIP() << "no Xvfb";
  if (!private_network_available()) GTEST_SKIP() << "no private network namespace";
  // The buses the toolkit starts end with the test.
  lumaro::test_support::ChildProcessGuard children;
  lumaro::test_support::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(xvfb, 1280, 800, error)) << error;

  lumaro::test_support::TempFolder root{"lm-lumaro-program"};
  // Must agree with LOCALAPPDATA below, since the program puts its LumaroApp folder there and the
  // log and lock file are looked up under it.
  const auto data = root.path() / "local" / "LumaroApp";
  // unshare -rn gives the program a user and network namespace of its own, which keeps the
  // engine's search off the real network. unshare replaces itself with the program without
  // forking, so this pid is the program's and the SIGTERM below reaches it directly.
  const pid_t pid = spawn_process({"unshare", "-rn", LUMARO_PROGRAM, "--background"},
                          {"PATH=/usr/bin:/bin", "DISPLAY=" + server.display(),
                           "LOCALAPPDATA=" + (root.path() / "local").string(), "HOME=" + root.path().string(),
                           "XDG_RUNTIME_DIR=" + root.path().string(), "COMPUTERNAME=Studio PC",
                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                           // GTK, fontconfig, D-Bus and JavaScriptCore keep caches they never free.
                           "ASAN_OPTIONS=detect_leaks=0"},
                          root.path() / "lumaro.out");
  ASSERT_GT(pid, 0);

  // The engine's log gets its start line, then the app's line once the engine is in place.
  const auto log = data / "logs" / "lumaro.log";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_file_text(log);
    if (text.find("app: engine up in ") != std::string::npos) break;
    int status = 0;
    // WNOHANG returns 0 while the child runs and its pid once it has ended. An early end therefore
    // fails at once with both outputs, instead of waiting out the 60 seconds.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      FAIL() << "lumaro ended early: " << status << "\n" << text << read_file_text(root.path() / "lumaro.out");
    }
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends at the deadline, so the line has to be checked once more.
  ASSERT_NE(text.find("app: engine up in "), std::string::npos) << text;
  // The version is spelled out here, so a change of APP_VERSION needs the same change in this
  // text.
  EXPECT_NE(text.find("app: Lumaro 0.1.2 started"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::exists(data / "instance.lock"));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto status = wait_status(pid, 40s);
  ASSERT_TRUE(status) << "lumaro did not end";
  // The program handles SIGTERM as a quit request, so it must exit by itself; death by the signal
  // would fail here.
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Read again, because the quit line is written after the text above was taken.
  const std::string after = read_file_text(log);
  EXPECT_NE(after.find("app: quit requested"), std::string::npos) << after;
}

}  // namespace

namespace {

// The checks that end the process before any window exists need no display.
TEST(LumaroProgram, EarlyChecksEndWithTheirExitCodes) {
  lumaro::test_support::TempFolder root{"lm-lumaro-early"};
  const auto not_json = root.path() / "state.json";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // child reads it.
  std::ofstream(not_json) << "{not json";
#ifdef LUMARO_DEVELOPMENT_BUILD
  constexpr int quit_with_demo = 0;  // --quit wins before the demonstration file is read
#else
  constexpr int quit_with_demo = 2;  // a release build refuses --demo first
#endif
  // In a development build the last three cases fail for different reasons: no path, no such file,
  // and a file that is not JSON. A release build refuses the option itself, so code 2 holds in
  // both.
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--quit"}, 0},
      {{"--quit", "--demo", (root.path() / "missing.json").string()}, quit_with_demo},
      {{"--demo"}, 2},
      {{"--demo", (root.path() / "missing.json").string()}, 2},
      {{"--demo", not_json.string()}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{LUMARO_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // No DISPLAY is passed, as these starts should end before they need one.
    const pid_t pid = spawn_process(args, {"PATH=/usr/bin:/bin", "HOME=" + root.path().string(),
                                   "XDG_RUNTIME_DIR=" + root.path().string()});
    ASSERT_GT(pid, 0);
    const auto status = wait_status(pid, 20s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << c.args.front();
    // The argument count tells --demo without a path (1) from --demo with one (2) in a failure
    // message.
    EXPECT_EQ(WEXITSTATUS(*status), c.code) << c.args.front() << " " << c.args.size();
  }
}

}  // namespace
