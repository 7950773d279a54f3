// Programs that tests start: one spawn with an exact environment, standard input from /dev/null
// and standard output and error into a file (or /dev/null); waits for their end that kill them
// after a limit; whether `unshare -rn` can give a program a network namespace of its own; the
// ending of every process a test left behind (adopt_orphans, end_child_processes); and
// `run_child` for tests whose subject ends its own process (crash and terminate handlers).
// Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace lumaro::test_support {

// A whole file's bytes; empty when it cannot be read.
inline std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts args[0] (looked up on PATH) with exactly `env`; -1 when it cannot start.
inline pid_t spawn_process(std::vector<std::string> args, std::vector<std::string> env,
                           const std::filesystem::path& output = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = output.empty() ? "/dev/null" : output.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits on a process descriptor of `pid` until it ends or `deadline`; whether it ended.
inline bool wait_for_end(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  int ready = 0;
  do {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0;
}

// The wait status once the process ends within `limit`; none (and the process killed) otherwise.
inline std::optional<int> wait_status(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  if (wait_for_end(pid, std::chrono::steady_clock::now() + limit) && ::waitpid(pid, &status, 0) == pid) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// The exit code of a process that ended by itself within `limit`; none otherwise.
inline std::optional<int> wait_exit_code(pid_t pid, std::chrono::seconds limit) {
  const auto status = wait_status(pid, limit);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

// Whether a program can run in a network namespace of its own (loopback only).
inline bool private_network_available() {
  const pid_t pid = spawn_process({"unshare", "-rn", "true"}, {"PATH=/usr/bin:/bin"});
  return pid > 0 && wait_exit_code(pid, std::chrono::seconds(10)) == 0;
}
// Makes this process the parent of the orphans of its descendants (daemons that a child's
// session starts, such as D-Bus buses), so that end_child_processes reaches them; false when the
// system refuses.
inline bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// The processes whose parent is this one, as /proc lists them.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  std::error_code ec;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent && parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// Kills and reaps every child of this process, and then the orphans that come to it (with
// adopt_orphans), until none is left (at most 100 rounds); the number ended.
inline int end_child_processes() {
  int ended = 0;
  for (int round = 0; round < 100; ++round) {
    const auto children = child_processes();
    if (children.empty()) break;
    for (const pid_t pid : children) {
      ::kill(pid, SIGKILL);
      if (::waitpid(pid, nullptr, 0) == pid) ++ended;
    }
  }
  return ended;
}

// Adopts the orphans of this process's descendants from its start, and ends every child left
// when it goes. Declare it before the objects that stop their own children (an Xvfb server).
class ChildProcessGuard {
 public:
  ChildProcessGuard() { (void)adopt_orphans(); }
  ~ChildProcessGuard() { end_child_processes(); }
  ChildProcessGuard(const ChildProcessGuard&) = delete;
  ChildProcessGuard& operator=(const ChildProcessGuard&) = delete;
};

struct ChildResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  int signal = 0;      // the signal that ended it, 0 for an exit
  std::string output;  // standard output
};

// Runs `program` with `args` (and the test's environment plus `extra_env`, "NAME=value" each);
// standard error stays the test's.
// For a child whose own signal handlers are under test: the sanitizers' handlers, installed
// before the child's, would come first and end it before the child's handler records.
inline constexpr std::string_view CHILD_WITHOUT_SANITIZER_SIGNALS =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0";

inline ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}) {
  ChildResult result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // An entry of `extra_env` replaces the process's own variable of that name.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                      [&](const std::string& x) { return name_of(x) == name_of(*e); });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace lumaro::test_support
