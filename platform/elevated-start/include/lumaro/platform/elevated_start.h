// Starting a program elevated, shaped after ShellExecuteEx with the verb "runas": the file, one
// parameter text in the Windows command-line form and a working folder. run_elevated_and_wait
// keeps the process, waits for it without a time limit and gives its exit code; run_elevated
// only starts it. A refused permission prompt (ERROR_CANCELLED) is `declined`; every other
// failure is `failed` with a text. Launchers may be called from several threads at once; each
// call blocks only its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/platform/win32.h"

namespace lumaro::platform::elevated_start {

using win32::Win32Error;

inline constexpr Win32Error ERROR_CANCELLED = 1223;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

struct HelperExited {
  std::uint32_t code = 0;
  bool operator==(const HelperExited&) const = default;
};
struct HelperDeclined {
  bool operator==(const HelperDeclined&) const = default;
};
struct HelperFailed {
  std::string error;
  bool operator==(const HelperFailed&) const = default;
};
using HelperRun = std::variant<HelperExited, HelperDeclined, HelperFailed>;

struct ElevatedStarted {
  bool operator==(const ElevatedStarted&) const = default;
};
struct ElevatedDeclined {
  bool operator==(const ElevatedDeclined&) const = default;
};
struct ElevatedFailed {
  std::string error;
  bool operator==(const ElevatedFailed&) const = default;
};
using ElevatedStart = std::variant<ElevatedStarted, ElevatedDeclined, ElevatedFailed>;

// What one elevated start did at each of its failure points.
struct ShellLaunch {
  Win32Error start_error = 0;        // the start's error; 0 when it succeeded
  std::string start_error_text;      // its text; the system's message when empty
  bool process = true;               // a process handle came back
  std::uint32_t wait_result = WAIT_OBJECT_0;
  std::optional<std::string> exit_code_error;  // the exit code could not be read
  std::uint32_t exit_code = 0;
  bool operator==(const ShellLaunch&) const = default;
};

// A start that failed with `error` (and its text, the system's message when empty), and one whose
// program ran and exited with `code`.
ShellLaunch failed_launch(Win32Error error, std::string text = {});
ShellLaunch exited_launch(std::uint32_t code);

// The results of a launch: ERROR_CANCELLED declined; "the shell gave no process to wait for",
// "waiting for it failed ({wait result})" and "its exit code is unknown: {error}" as failures.
HelperRun helper_run_from(const ShellLaunch& launch);
ElevatedStart elevated_start_from(const ShellLaunch& launch);

class ElevatedLauncher {
 public:
  virtual ~ElevatedLauncher() = default;
  virtual HelperRun run_elevated_and_wait(const std::filesystem::path& file, std::string_view parameters,
                                          const std::filesystem::path& folder) = 0;
  virtual ElevatedStart run_elevated(const std::filesystem::path& file, std::string_view parameters,
                                     const std::filesystem::path& folder) = 0;
};

// The arguments of a parameter text by the rules CommandLineToArgvW reads them with (for
// arguments after the program's name): white space separates, double quotes group, 2n
// backslashes before a quote give n and a grouping quote, 2n+1 give n and a literal quote.
std::vector<std::string> split_command_line(std::string_view parameters);

// One argument as split_command_line reads it back: unchanged when it is not empty and holds no
// space, tab, line feed or double quote (unless `always_quote`), else in double quotes with each
// inner quote escaped and the backslashes before a quote or the closing quote doubled.
std::string quote_command_line_argument(std::string_view argument, bool always_quote = false);
// The arguments quoted so, joined by single spaces.
std::string join_command_line(const std::vector<std::string>& arguments);

// The Linux launcher: the file started with posix_spawn in the folder with the split
// parameters, as the current user (no prompt, so never declined). run_elevated detaches the
// started program so that it outlives the caller and leaves no zombie.
std::unique_ptr<ElevatedLauncher> linux_elevated_launcher();

}  // namespace lumaro::platform::elevated_start
