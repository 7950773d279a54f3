/*
 * Finds the setup helper, starts it elevated, waits for it and reduces the result to one outcome.
 * Repair and cable set-up share this chain: locate the helper, build its arguments, run it, log
 * the run and map the exit code. Cable set-up first looks the device up and checks its instance
 * ID, so a bad request ends before any permission prompt. The functions hold no state of their
 * own; what they need comes in through the context.
 */
#include "lumaro/desktop/setup_helper.h"

#include <system_error>

#include <fmt/format.h>

#include "lumaro/base/ascii.h"
#include "lumaro/base/overloaded.h"
#include "lumaro/host_app/device_lists.h"

namespace lumaro::desktop {

namespace elevated = platform::elevated_start;

namespace {

// An empty sink drops the line, so callers can log without checking for one.
void log_line(const base::LineSink& log, const std::string& line) {
  if (log) log(line);
}

bool acceptable_instance_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    // The lower bound 0x21 also shuts out the space (0x20). Bytes from 0x80 up fail whichever way
    // char is signed: as negative values they are below 0x21, otherwise they are above 0x7E. A
    // quote is refused because the ID is placed inside a quoted argument.
    if (c < 0x21 || c > 0x7E || c == '"') return false;
  }
  return base::ascii_istarts_with(id, "usb\\vid_");
}

}  // namespace

std::string_view repair_outcome_text(RepairOutcome outcome) {
  switch (outcome) {
    case RepairOutcome::Done: return "done";
    case RepairOutcome::RestartNeeded: return "restartNeeded";
    case RepairOutcome::Failed: return "failed";
    case RepairOutcome::Missing: return "missing";
  }
  // Reached only by a value that is none of the four enumerators.
  return "failed";
}

std::string_view cable_step_name(CableDirection direction) {
  return direction == CableDirection::Bind ? "bind-usb" : "unbind-usb";
}

ExecutablePath running_executable_path() {
  return []() -> std::expected<std::filesystem::path, std::string> {
    // On Linux this link names the running executable. It is read on each call of the returned
    // function, and a failure comes back as text instead of an exception.
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(fmt::format("{} (os error {})", error.message(), error.value()));
    return path;
  };
}

std::optional<SetupHelperLocation> locate_setup_helper(std::string_view step, const ExecutablePath& executable,
                                                       const base::LineSink& log,
                                                       const std::optional<std::filesystem::path>& built_helper,
                                                       const HelperFolderName& folder_name) {
  // The function must be set: calling an empty std::function throws.
  auto path = executable();
  if (!path) {
    log_line(log, fmt::format("ui: {}: the app's folder is unknown: {}", step, path.error()));
    return std::nullopt;
  }
  // A bare file name has no parent path, and a root such as "/" is its own parent; neither gives a
  // folder to search.
  if (!path->has_parent_path() || path->parent_path() == *path) {
    log_line(log, fmt::format("ui: {}: the executable has no folder", step));
    return std::nullopt;
  }
  const std::filesystem::path folder = path->parent_path();
  std::optional<std::filesystem::path> helper;
  for (std::string_view name : SETUP_HELPER_FILES) {
    std::error_code error;
    // With the error code argument, a name that does not exist counts as "not a regular file" and
    // does not throw, so the search goes on to the next name.
    if (std::filesystem::is_regular_file(folder / name, error)) {
      helper = folder / name;
      break;
    }
  }
  if (std::error_code error; !helper && built_helper && std::filesystem::is_regular_file(*built_helper, error)) {
    helper = *built_helper;
  }
  if (!helper) {
    log_line(log, fmt::format("ui: {}: {} is not next to the app", step, SETUP_HELPER_FILE));
    return std::nullopt;
  }
  // The working folder and app_dir stay the app's own folder even when the helper found is the
  // build's and lies elsewhere.
  return SetupHelperLocation{*helper, folder, folder_name ? folder_name(folder) : folder.string()};
}

std::string app_dir_argument(const std::filesystem::path& folder) {
  std::string text = folder.string();
  // "C:\" has three characters and keeps its backslash, because "C:" alone means the current
  // folder on that drive; "C:\app\" becomes "C:\app". The loop tests for empty because a path made
  // only of slashes would otherwise run out of characters.
  if (text.size() >= 4) {
    while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  }
  return "--app-dir " + elevated::quote_command_line_argument(text, true);
}

std::optional<std::string> cable_setup_arguments(CableDirection direction, std::string_view instance_id,
                                                 const std::filesystem::path& folder) {
  if (!acceptable_instance_id(instance_id)) return std::nullopt;
  return fmt::format("{} --instance {} {}", cable_step_name(direction),
                     elevated::quote_command_line_argument(instance_id, true), app_dir_argument(folder));
}

void log_helper_run(const base::LineSink& log, std::string_view step, const elevated::HelperRun& run) {
  // Each kind of run has its own lambda, and all must return the same type for std::visit. A new
  // kind does not compile until it is handled here.
  log_line(log, std::visit(base::Overloaded{
                               [&](const elevated::HelperExited& e) {
                                 return fmt::format("ui: {}: the helper exited with code {}", step, e.code);
                               },
                               [&](const elevated::HelperDeclined&) {
                                 return fmt::format("ui: {}: the permission prompt was declined", step);
                               },
                               [&](const elevated::HelperFailed& f) {
                                 return fmt::format("ui: {}: the helper did not start ({})", step, f.error);
                               },
                           },
                           run));
}

RepairOutcome outcome_of(const elevated::HelperRun& run) {
  const auto* exited = std::get_if<elevated::HelperExited>(&run);
  // A declined prompt and a failed start have no exit code and both count as Failed; only the log
  // line tells them apart.
  if (!exited) return RepairOutcome::Failed;
  if (exited->code == 0) return RepairOutcome::Done;
  if (exited->code == 3) return RepairOutcome::RestartNeeded;
  return RepairOutcome::Failed;
}

RepairOutcome repair(const SetupHelperContext& context) {
  constexpr std::string_view step = "repair";
  auto location = locate_setup_helper(step, context.executable, context.log, context.built_helper, context.folder_name);
  if (!location) return RepairOutcome::Missing;
  log_line(context.log, "ui: repair: starting the setup helper (elevated)");
  // The argument uses app_dir, the folder as the helper names it, while the working folder is this
  // system's own path. The two can differ, so they must not be swapped. The launcher must be set,
  // as it is used without a check.
  const auto run = context.launcher->run_elevated_and_wait(
      location->helper, "install " + app_dir_argument(location->app_dir), location->app_folder);
  log_helper_run(context.log, step, run);
  return outcome_of(run);
}

RepairOutcome run_cable_setup(const SetupHelperContext& context, std::string_view id, CableDirection direction) {
  const std::string_view step = cable_step_name(direction);
  // The caller's id is only a key for the lookup; the helper gets the instance ID from the row
  // found. Without a lookup function, every device counts as not listed.
  auto target = context.cable_target ? context.cable_target(id) : std::nullopt;
  if (!target) {
    log_line(context.log, fmt::format("ui: {}: {} is no USB device listed now", step, host_app::quoted_text(id)));
    return RepairOutcome::Missing;
  }
  auto location = locate_setup_helper(step, context.executable, context.log, context.built_helper, context.folder_name);
  if (!location) return RepairOutcome::Missing;
  auto parameters = cable_setup_arguments(direction, target->instance_id, location->app_dir);
  if (!parameters) {
    log_line(context.log,
             fmt::format("ui: {}: refused the instance ID {}", step, host_app::quoted_text(target->instance_id)));
    return RepairOutcome::Failed;
  }
  log_line(context.log, fmt::format("ui: {}: starting the setup helper (elevated) for {} ({})", step, target->name,
                                    target->instance_id));
  const auto run = context.launcher->run_elevated_and_wait(location->helper, *parameters, location->app_folder);
  log_helper_run(context.log, step, run);
  // Runs after the wait, so the engine reads the lists as the helper left them. The earlier
  // returns skip it because no helper was started and nothing can have changed.
  if (context.refresh) context.refresh();
  return outcome_of(run);
}

}  // namespace lumaro::desktop
