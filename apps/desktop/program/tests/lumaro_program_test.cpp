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

#include "lumaro/test_support/temp_folder.h"
#include "lumaro/test_support/xvfb_server.h"

namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv with the environment given; -1 when it cannot start.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status once the process ends within `limit`; none (and the process killed) otherwise.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// Whether a process can run in a network namespace of its own (loopback only).
bool private_network_available() {
  const pid_t pid = spawn({"unshare", "-rn", "true"}, {"PATH=/usr/bin:/bin"});
  if (pid < 0) return false;
  const auto status = wait_exit(pid, 10s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(LumaroProgram, StartsTheEngineInTheBackgroundAndQuitsWithCodeZero) {
  const std::string xvfb = lumaro::test_support::find_xvfb();
  if (xvfb.empty()) GTEST_SKIP() << "no Xvfb";
  if (!private_network_available()) GTEST_SKIP() << "no private network namespace";
  lumaro::test_support::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(xvfb, 1280, 800, error)) << error;

  lumaro::test_support::TempFolder root{"lm-lumaro-program"};
  const auto data = root.path() / "local" / "LumaroApp";
  const pid_t pid = spawn({"unshare", "-rn", LUMARO_PROGRAM, "--background"},
                          {"PATH=/usr/bin:/bin", "DISPLAY=" + server.display(),
                           "LOCALAPPDATA=" + (root.path() / "local").string(), "HOME=" + root.path().string(),
                           "XDG_RUNTIME_DIR=" + root.path().string(), "COMPUTERNAME=Studio PC",
                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                           // GTK, fontconfig, D-Bus and JavaScriptCore keep caches they never free.
                           "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_GT(pid, 0);

  // The engine's log gets its start line, then the app's line once the engine is in place.
  const auto log = data / "logs" / "lumaro.log";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_text(log);
    if (text.find("app: engine up in ") != std::string::npos) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "lumaro ended early: " << status << "\n" << text;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(text.find("app: engine up in "), std::string::npos) << text;
  EXPECT_NE(text.find("app: Lumaro 0.1.2 started"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::exists(data / "instance.lock"));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto status = wait_exit(pid, 40s);
  ASSERT_TRUE(status) << "lumaro did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string after = read_text(log);
  EXPECT_NE(after.find("app: quit requested"), std::string::npos) << after;
}

}  // namespace

namespace {

// The checks that end the process before any window exists need no display.
TEST(LumaroProgram, EarlyChecksEndWithTheirExitCodes) {
  lumaro::test_support::TempFolder root{"lm-lumaro-early"};
  const auto not_json = root.path() / "state.json";
  std::ofstream(not_json) << "{not json";
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--quit"}, 0},
      {{"--quit", "--demo", (root.path() / "missing.json").string()}, 0},
      {{"--demo"}, 2},
      {{"--demo", (root.path() / "missing.json").string()}, 2},
      {{"--demo", not_json.string()}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{LUMARO_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = spawn(args, {"PATH=/usr/bin:/bin", "HOME=" + root.path().string(),
                                   "XDG_RUNTIME_DIR=" + root.path().string()});
    ASSERT_GT(pid, 0);
    const auto status = wait_exit(pid, 20s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << c.args.front();
    EXPECT_EQ(WEXITSTATUS(*status), c.code) << c.args.front() << " " << c.args.size();
  }
}

}  // namespace
