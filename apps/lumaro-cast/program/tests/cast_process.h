// The lumaro-cast program run as a child process on a simulated computer of its own: a fresh
// LM_SIM_ROOT, and LOCALAPPDATA and HOME in a temporary folder for the keys; DISPLAY unset.
// Standard output and standard error go to files (the root's driver daemon, which a run may
// start, keeps the standard error it inherited open); standard input is /dev/null or a pipe
// that the test writes to or closes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/test_support/temp_folder.h"

extern char** environ;

namespace lumaro::cast_program::test {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string last_line(const std::string& text) {
  const auto lines = lines_of(text);
  return lines.empty() ? std::string() : lines.back();
}

// The environment variables a run changes; a value of nullopt removes the variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// One computer with its user folders; every run in it shares them.
class CastMachine {
 public:
  CastMachine() : folder_("lm-cast") {
    std::filesystem::create_directories(folder_ / "local");
    std::filesystem::create_directories(folder_ / "home");
  }

  const std::filesystem::path& path() const { return folder_.path(); }

  EnvChanges environment() const {
    return {{"LM_SIM_ROOT", (folder_ / "root").string()},
            {"LOCALAPPDATA", (folder_ / "local").string()},
            {"HOME", (folder_ / "home").string()},
            {"DISPLAY", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"LM_USER_KEY_DIR", std::nullopt}};
  }

 private:
  test_support::TempFolder folder_;
};

struct Finished {
  int exit_code = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class CastRun {
 public:
  enum class Input { Null, Pipe, Terminal };  // Terminal: a pseudo-terminal's far end

  CastRun(const CastMachine& machine, std::vector<std::string> args, Input input = Input::Null,
          const EnvChanges& changes = {})
      : CastRun(machine, LUMARO_CAST, std::move(args), input, changes) {}
  // Another program on the same computer (the test device).
  CastRun(const CastMachine& machine, const char* program, std::vector<std::string> args, Input input = Input::Null,
          const EnvChanges& changes = {})
      : out_(machine.path() / ("out-" + std::to_string(++count()))), err_(out_.string() + ".err") {
    EnvChanges env = machine.environment();
    for (const auto& [k, v] : changes) env[k] = v;
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [k, v] : env) {
      if (v) vars.push_back(k + "=" + *v);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == Input::Pipe && ::pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    } else if (input == Input::Terminal && open_terminal(fds)) {
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0) ::close(fds[0]);
    stdin_ = fds[1];
  }
  ~CastRun() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  CastRun(const CastRun&) = delete;
  CastRun& operator=(const CastRun&) = delete;

  bool started() const { return pid_ > 0; }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

  void write_input(const std::string& text) const {
    ASSERT_GE(stdin_, 0);
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Waits (up to a minute, as a guard against a hung program) until standard output holds `line`.
  bool wait_for_line(const std::string& line) const {
    return wait_until([&] {
      const auto lines = lines_of(out());
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  // The same on standard error, for a line that begins with `start`.
  bool wait_for_err_line(const std::string& start) const {
    return wait_until([&] {
      for (const std::string& l : lines_of(err())) {
        if (l.starts_with(start)) return true;
      }
      return false;
    });
  }

  template <class Seen>
  bool wait_until(Seen seen) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (seen()) return true;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return false;  // ended without it
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Finished wait() {
    Finished f;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
    f.out = out();
    f.err = err();
    return f;
  }

 private:
  // fds[0]: the terminal the program reads, fds[1]: the side the test types into.
  static bool open_terminal(int fds[2]) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    const char* name = (::grantpt(master) == 0 && ::unlockpt(master) == 0) ? ::ptsname(master) : nullptr;
    const int slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
      ::close(master);
      return false;
    }
    fds[0] = slave;
    fds[1] = master;
    return true;
  }

  static int& count() {
    static int n = 0;
    return n;
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Runs to the end.
inline Finished run_cast(const CastMachine& machine, std::vector<std::string> args, const EnvChanges& changes = {}) {
  CastRun run(machine, std::move(args), CastRun::Input::Null, changes);
  EXPECT_TRUE(run.started());
  return run.wait();
}

}  // namespace lumaro::cast_program::test
