// The desktop app's command line, its folders and the text of a failed start: pure functions
// of their inputs, used once per process by the program's entry and by the single-instance
// guard's second-start callback.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/desktop/shell.h"
#include "lumaro/engine_platform/user_environment.h"

namespace lumaro::desktop {

struct AppArgs {
  bool quit = false;
  bool background = false;
  std::optional<std::filesystem::path> demo_state_file;
  bool probe = false;
  std::vector<std::string> ignored;
};

enum class AppArgError { demo_in_release, demo_without_file, probe_in_release };
std::string text(AppArgError error);

// Arguments without the program path. Development options are refused unless `development`.
[[nodiscard]] std::expected<AppArgs, AppArgError> parse_app_args(const std::vector<std::string>& args,
                                                                 bool development);

enum class SecondStartAction { quit, background, show };
SecondStartAction second_start_action(const std::vector<std::string>& args);

// "test-folder=<absolute folder>", or the error text when no test folder was configured.
[[nodiscard]] std::expected<std::string, std::string> probe_test_folder(
    const std::optional<std::string>& test_folder, const std::filesystem::path& current_folder);

// With a base: the base, base/logs, base/metrics. Without: the app's data folder, its logs
// folder and data/metrics; nothing when the data folder cannot be named.
std::optional<AppFolders> app_folders(const std::optional<std::filesystem::path>& base,
                                      const engine_platform::EnvLookup& env = engine_platform::system_environment());

struct StartFailure {
  std::string text;
  bool webview_missing = false;
};

// The message box's text: the base text in English or Portuguese, then, when the failure's text
// is not blank, two line ends and that text trimmed.
std::string start_failure_message(const StartFailure& failure, bool portuguese);

// "app: ignored arguments [\"a\", \"b\"]" with quotes and backslashes escaped.
std::string ignored_arguments_line(const std::vector<std::string>& ignored);

}  // namespace lumaro::desktop
