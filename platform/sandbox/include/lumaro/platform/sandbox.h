// The sandbox that stands for a Windows computer under the simulated computer's root folder
// (LM_SIM_ROOT): its drive letters (sim_windows_path), its system folders, the setting that says
// whether programs run elevated, named mutexes as file locks, the processes of this machine seen
// through /proc, and starting a program from a Windows command line.
//
// Every call of the layers built on it can be made to fail through a FaultTable: the call named
// `op` answers a given code after `skip` calls, `times` times. A table belongs to the object that
// consults it; it is not shared between processes. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/win32.h"

namespace lumaro::platform::sandbox {

class FaultTable {
 public:
  static constexpr std::uint32_t kForever = 0xFFFFFFFF;
  void inject(std::string op, std::uint32_t code, std::uint32_t times = 1, std::uint32_t skip = 0);
  void clear();
  // Counts a call of `op`; the code it is to fail with, if any.
  std::optional<std::uint32_t> take(std::string_view op);
  std::uint64_t calls(std::string_view op) const;

 private:
  struct Fault {
    std::uint32_t code;
    std::uint32_t times;
    std::uint32_t skip;
  };
  mutable std::mutex mu_;
  std::map<std::string, Fault, std::less<>> faults_;
  std::map<std::string, std::uint64_t, std::less<>> calls_;
};

// GetSystemDirectoryW of the sandbox.
inline constexpr std::string_view kSystemFolder = "C:\\Windows\\System32";
// The fake netsh that the sandbox runs for {system folder}\netsh.exe: LM_SIM_NETSH, else
// lumaro-sim-netsh beside the running program, else the one of the build.
std::string netsh_program();

// %ProgramData%\LumaroApp, the computer's folder that the app and the setup helper share (the
// usage id and the opt-out marker): a Windows path lies on the drives, a path of this system is
// taken as it is; nothing when ProgramData is unset or empty.
std::optional<std::filesystem::path> machine_folder(const std::optional<std::string>& program_data);

class Sandbox {
 public:
  // The sandbox at `root` (sim_root_path() when empty).
  explicit Sandbox(std::string root = {});

  const std::string& root() const { return root_; }
  FaultTable& faults() { return faults_; }

  // The local path of a Windows path ("C:\A" is {root}/drives/c/A), resolved as Windows does
  // ("." dropped, ".." never above the drive's root), so it stays inside the sandbox; a path
  // without a drive letter is taken as a local path already.
  std::string local(std::string_view windows_path) const;
  // The Windows path of a local one under {root}/drives; nothing for any other path.
  std::optional<std::string> windows(std::string_view local_path) const;

  // GetSystemDirectoryW: the system folder (kSystemFolder unless set), empty on an injected
  // failure "GetSystemDirectoryW".
  std::string system_directory();
  void set_system_directory(std::string folder) { system_folder_ = std::move(folder); }

  // The process token's elevation: the file "elevation" in the root holding "full". Set by
  // the sandbox's owner (tests, the developer's set-up); absent means not elevated.
  bool token_elevated();
  bool set_elevated(bool elevated);

  // A named mutex as an exclusive lock on {root}/mutexes/{name}: try_lock answers an owned lock,
  // or nothing when another holder has it.
  std::expected<base::UniqueFd, win32::Win32Error> create_mutex(std::string_view name);
  static bool try_lock(const base::UniqueFd& mutex);

  // Processes of this machine (EnumProcesses, OpenProcess, QueryFullProcessImageNameW,
  // TerminateProcess, WaitForSingleObject). Errors are Win32 numbers.
  std::expected<std::vector<std::uint32_t>, win32::Win32Error> enum_processes();
  std::expected<void, win32::Win32Error> open_process(std::uint32_t pid, std::uint32_t access);
  // The image's Windows path when it lies under the drives, else its local path.
  std::expected<std::string, win32::Win32Error> query_full_process_image_name(std::uint32_t pid);
  std::expected<void, win32::Win32Error> terminate_process(std::uint32_t pid, std::uint32_t exit_code);
  // WAIT_OBJECT_0 (0) once the process has ended (gone or a zombie), WAIT_TIMEOUT after `ms`.
  std::uint32_t wait_for_process(std::uint32_t pid, std::uint32_t ms);

  // CreateProcessW and the wait for its end: `program` is a Windows path, `command_line` the
  // whole command line (the program's name first) as the program would get it; standard input
  // closed, the two outputs captured. {system folder}\netsh.exe runs the fake netsh.
  struct Finished {
    std::uint32_t exit_code = 0;
    std::string out;
    std::string err;
  };
  std::expected<Finished, win32::Win32Error> run_process(std::string_view program, std::string_view command_line);

 private:
  std::string root_;
  std::string system_folder_{kSystemFolder};
  FaultTable faults_;
};

// One argument quoted as CommandLineToArgvW reads it back: unchanged when it has no blank, tab,
// line feed or double quote and is not empty; otherwise in double quotes, with backslashes
// doubled before a quote and before the closing quote, and each quote escaped.
std::string quote_windows_argument(std::string_view argument);
// The command line of the program and its arguments.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);
// CommandLineToArgvW: the arguments of a command line, the program's name first.
std::vector<std::string> split_windows_command_line(std::string_view command_line);

}  // namespace lumaro::platform::sandbox
