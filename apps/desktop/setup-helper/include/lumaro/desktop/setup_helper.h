// The setup helper lumaro-setup.exe (lumaro-setup, as this system names programs) beside the
// app's executable, or the one of the build when none is there, started elevated for repair
// ("install") and for setting one USB device up for the cable ("bind-usb") or giving it back
// ("unbind-usb"). Only the helper's exit code is read. Each call finds the helper again; every
// failure ends in one RepairOutcome and one log line. Calls block their thread while the helper
// runs and may run on several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/base/log.h"
#include "lumaro/host_app/choices.h"
#include "lumaro/platform/elevated_start.h"

namespace lumaro::desktop {

inline constexpr std::string_view SETUP_HELPER_FILE = "lumaro-setup.exe";
// The helper's file names beside the app, in the order they are looked for.
inline constexpr std::string_view SETUP_HELPER_FILES[] = {SETUP_HELPER_FILE, "lumaro-setup"};

enum class RepairOutcome : std::uint8_t { Done, RestartNeeded, Failed, Missing };
std::string_view repair_outcome_text(RepairOutcome outcome);  // "done", "restartNeeded", "failed", "missing"

enum class CableDirection : std::uint8_t { Bind, Unbind };
std::string_view cable_step_name(CableDirection direction);  // "bind-usb", "unbind-usb"

struct SetupHelperLocation {
  std::filesystem::path helper;
  std::filesystem::path app_folder;  // the helper's working folder
  std::string app_dir;               // the app folder as the helper names it (its --app-dir)
  bool operator==(const SetupHelperLocation&) const = default;
};

// The helper's name for a folder of this system (a simulated computer's drive path is a
// Windows path there); empty: the folder's own path.
using HelperFolderName = std::function<std::string(const std::filesystem::path& folder)>;

// The running executable's full path, or the error's text.
using ExecutablePath = std::function<std::expected<std::filesystem::path, std::string>()>;
ExecutablePath running_executable_path();

// The helper beside the executable (the first regular file of SETUP_HELPER_FILES), else
// `built_helper` when it is a regular file; nothing (with its log line) when the app's folder is
// unknown or no helper is found.
std::optional<SetupHelperLocation> locate_setup_helper(std::string_view step, const ExecutablePath& executable,
                                                       const base::LineSink& log,
                                                       const std::optional<std::filesystem::path>& built_helper = {},
                                                       const HelperFolderName& folder_name = {});

// --app-dir "{folder}", trailing slashes and backslashes removed from a path of 4 or more characters;
// the folder is always in quotes, quoted so that the helper reads it back unchanged (a drive root
// C:\ is written "C:\\", which keeps its closing quote).
std::string app_dir_argument(const std::filesystem::path& folder);

// "{step} --instance \"{id}\" {app_dir_argument}", the id quoted as the
// folder is, or nothing when the instance id is not 1 to 200
// printable ASCII characters without quotes beginning with USB\VID_ (in any letter case).
std::optional<std::string> cable_setup_arguments(CableDirection direction, std::string_view instance_id,
                                                 const std::filesystem::path& folder);

// "ui: {step}: the helper exited with code {code}" and the other two forms.
void log_helper_run(const base::LineSink& log, std::string_view step, const platform::elevated_start::HelperRun& run);
// Exit 0 done, 3 restartNeeded, anything else failed.
RepairOutcome outcome_of(const platform::elevated_start::HelperRun& run);

// What repair and cable set-up need of the Shell. `cable_target` asks the engine for a cable
// row (nothing when no engine runs or it lists no such device) and `refresh` has it read its
// device lists again (nothing without an engine); each holds the engine slot only for its call.
struct SetupHelperContext {
  ExecutablePath executable;
  std::optional<std::filesystem::path> built_helper;  // the build's helper, when none is beside the app
  HelperFolderName folder_name;
  std::shared_ptr<platform::elevated_start::ElevatedLauncher> launcher;
  base::LineSink log;
  std::function<std::optional<host_app::CableTargetInfo>(std::string_view id)> cable_target;
  std::function<void()> refresh;
};

// Runs the helper's "install" for the app's folder and waits for it.
RepairOutcome repair(const SetupHelperContext& context);

// Sets the row's device up for the cable or gives it back; the engine refreshes afterwards
// whatever the helper answered.
RepairOutcome run_cable_setup(const SetupHelperContext& context, std::string_view id, CableDirection direction);

}  // namespace lumaro::desktop
