/*
 * Starts programs on Linux as the current user. The waiting start uses posix_spawn and turns the
 * wait status into a ShellLaunch; the other forks twice, so that the caller reaps a short-lived
 * child while the program runs on. Both build argv the same way and report errors through the
 * shared mapping functions.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lumaro/platform/elevated_start.h"

extern char** environ;

namespace lumaro::platform::elevated_start {

namespace {

std::string errno_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// argv for the file and its split parameters; `storage` owns the texts.
std::vector<char*> make_argv(const std::filesystem::path& file, std::string_view parameters,
                             std::vector<std::string>& storage) {
  storage = split_command_line(parameters);
  // The insert comes before any pointer is taken, because it moves the strings. The pointers are
  // valid only while `storage` lives unchanged.
  storage.insert(storage.begin(), file.string());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// The errno shows only in the text. The fixed code is not ERROR_CANCELLED, so a failure here never
// reads as declined.
ShellLaunch failed_start(int error) { return failed_launch(win32::ERROR_INVALID_FUNCTION, errno_text(error)); }

class LinuxElevatedLauncher final : public ElevatedLauncher {
 public:
  HelperRun run_elevated_and_wait(const std::filesystem::path& file, std::string_view parameters,
                                  const std::filesystem::path& folder) override {
    std::vector<std::string> storage;
    std::vector<char*> argv = make_argv(file, parameters, storage);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder changes only in the child; an empty one keeps the caller's.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error directly and not through errno.
    if (spawned != 0) return helper_run_from(failed_start(spawned));
    int status = 0;
    pid_t waited = 0;
    // A signal handler may interrupt the wait; the program is still running then.
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    ShellLaunch launch;
    if (waited != pid) {
      launch.wait_result = WAIT_FAILED;
    } else if (WIFSIGNALED(status)) {
      // A program ended by a signal has no exit code, so this becomes a failure.
      launch.exit_code_error = fmt::format("it was ended by signal {}", WTERMSIG(status));
    } else {
      launch.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    return helper_run_from(launch);
  }

  ElevatedStart run_elevated(const std::filesystem::path& file, std::string_view parameters,
                             const std::filesystem::path& folder) override {
    // Checked up front, since a failed execve in the grandchild cannot be reported back.
    if (::access(file.c_str(), X_OK) != 0) return elevated_start_from(failed_start(errno));
    std::vector<std::string> storage;
    std::vector<char*> argv = make_argv(file, parameters, storage);
    // All texts are built before the fork: allocating in the child of a threaded process could
    // deadlock.
    const std::string dir = folder.string();
    // A child that starts the program and ends at once: the program becomes init's child.
    const pid_t child = ::fork();
    if (child < 0) return elevated_start_from(failed_start(errno));
    if (child == 0) {
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
      }
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The child exits with 1 when the second fork failed. Its errno is lost with it, so EAGAIN is
    // reported.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return elevated_start_from(failed_start(EAGAIN));
    return ElevatedStarted{};
  }
};

}  // namespace

std::unique_ptr<ElevatedLauncher> linux_elevated_launcher() { return std::make_unique<LinuxElevatedLauncher>(); }

}  // namespace lumaro::platform::elevated_start
