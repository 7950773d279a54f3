/*
 * Turns a lumaro-setup command line into one action and an exit code. setup_main parses the
 * arguments and answers help, usage events and catalog checks itself; a step goes on to
 * run_step_command. There the install folder is resolved, then normalised, then named in a header
 * line. A step that changes the computer must next pass three gates in order: elevation, own
 * folder, setup mutex. The step writes its findings into a Report, whose lines and exit code are
 * printed before the mutex is let go.
 */
#include "lumaro/windows_setup/setup_main.h"

#include <ostream>

#include <fmt/format.h>

#include "lumaro/windows_setup/cable_setup.h"
#include "lumaro/windows_setup/report.h"
#include "lumaro/windows_setup/steps.h"

namespace lumaro::windows_setup {
namespace {

// Both forms count, so "C:/a" and "C:\a" split into the same components.
bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A drive or UNC prefix and a root.
bool is_absolute(std::string_view p) {
  // "C:" alone and the drive-relative "C:x" fail here, because the third character has to be a
  // separator.
  if (p.size() >= 3 && is_drive_letter(p[0]) && p[1] == ':' && is_separator(p[2])) return true;
  return p.size() >= 3 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2]);
}

// Splits at separators and drops empty parts and ".", so "C:\a\\.\b\" gives "C:", "a", "b". A ".."
// is kept as a component; folding it is left to normalise_folder or the host's full_path.
std::vector<std::string> folder_components(std::string_view p) {
  std::vector<std::string> out;
  std::string part;
  for (char c : p) {
    if (is_separator(c)) {
      if (!part.empty() && part != ".") out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last component has no separator after it, so the loop has not stored it yet.
  if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// A program outside the simulated computer's drives has a folder of this system, not of Windows.
bool is_host_system_path(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Returns the same code it prints, so the last output line and the process result agree.
int print_report(const Report& report, std::ostream& out) {
  out << report.lines();
  int code = report.exit_code();
  out << fmt::format("exit code {}\n", code);
  return code;
}

void run_step(const StepCommand& command, SetupHost& host, std::string_view folder, Report& report) {
  // Plan needs only the report and the folder, so it runs before a StepContext asks the host for
  // its system and trust tables.
  if (command.step == StepKind::Plan) {
    run_plan(report, folder);
    return;
  }
  // Status takes no --dry-run option, yet its context is marked as a dry run because it must only
  // read.
  bool dry_run = command.step == StepKind::Status || command.dry_run;
  StepContext ctx{host.system(), host.trust(), report, dry_run};
  switch (command.step) {
    case StepKind::Install: run_install(ctx, folder); break;
    case StepKind::Uninstall: run_uninstall(ctx, folder); break;
    case StepKind::Stop: run_stop(ctx, folder); break;
    case StepKind::Status: run_status(ctx, folder); break;
    // The USB steps work on a device instance and take no folder, though the folder gate in
    // run_step_command still applies to them.
    case StepKind::BindUsb: run_bind_usb(ctx, command.instance); break;
    case StepKind::UnbindUsb: run_unbind_usb(ctx, command.instance); break;
    case StepKind::Plan: break;
  }
}

// The own-folder gate: the message of a failure, or nothing.
std::optional<std::string> own_folder_failure(SetupHost& host, const std::string& folder) {
  // With no --app-dir given, resolve_app_folder yields the folder of the running program, which is
  // the one to compare against. Both sides go through the host's full_path first, because
  // same_folder compares components and does not fold "..".
  auto own = resolve_app_folder(host, std::nullopt);
  if (!own) return own.error().text();
  auto absolute = host.full_path(folder);
  if (!absolute) return fmt::format("cannot resolve {}: {}", folder, absolute.error());
  auto own_absolute = host.full_path(*own);
  if (!own_absolute) return fmt::format("cannot resolve {}: {}", *own, own_absolute.error());
  if (same_folder(*absolute, *own_absolute)) return std::nullopt;
  return fmt::format(
      "--app-dir {} is not this program's own folder {}; install, uninstall and stop work only on its own folder "
      "(--dry-run does not)",
      folder, *own);
}

// Trouble before the header line goes to err; once the header is out, a refused gate is a [FAIL]
// line on out. The gates return 4 for missing elevation, 2 for a wrong folder and 1 for a busy
// mutex; otherwise the code comes from the Report.
int run_step_command(const StepCommand& command, SetupHost& host, std::ostream& out, std::ostream& err) {
  bool reads_only = command.step == StepKind::Plan || command.step == StepKind::Status;
  bool skip_gates = reads_only || command.dry_run;
  auto folder = resolve_app_folder(host, command.app_dir);
  // The fallback is for plan and status without --app-dir. An install with --dry-run run from such
  // a folder still ends with the error below, as does an explicit folder that is not absolute.
  if (!folder && !command.app_dir && reads_only) {
    // Run from this system's folders (a build folder), a step that only reads looks at the
    // default install folder of the simulated computer.
    if (auto exe = host.executable_path(); exe && is_host_system_path(*exe)) {
      err << fmt::format("note: this program is not on the simulated computer's drives; {} looks at the default "
                         "install folder {} (--app-dir chooses another)\n",
                         step_name(command.step), default_install_folder);
      folder = std::string(default_install_folder);
    }
  }
  if (!folder) {
    err << fmt::format("error: {}\n", folder.error());
    return 2;
  }
  // Every check and every step sees one form of the folder: "." and ".." folded, no repeated or
  // trailing separator.
  folder = normalise_folder(*folder);
  bool elevated = host.is_elevated();
  std::string_view name = step_name(command.step);
  out << fmt::format("{} {}: {}, install folder {}, elevated: {}{}\n", setup_program_name, setup_version, name,
                     *folder, elevated, skip_gates && !reads_only ? ", DRY RUN (nothing is changed)" : "");

  std::optional<SetupMutexHold> hold;
  if (!skip_gates) {
    if (!elevated) {
      out << fmt::format("[FAIL] {} needs elevation (the installer runs it as administrator); --dry-run does not\n", name);
      return 4;
    }
    if (auto failure = own_folder_failure(host, *folder)) {
      out << fmt::format("[FAIL] {}\n", *failure);
      return 2;
    }
    // The mutex comes last because it may block for the whole wait; a caller without elevation or
    // with a wrong folder is refused at once.
    auto taken = take_setup_mutex(host, setup_mutex_wait_ms);
    if (!taken) {
      // No Report exists yet, so the exit code line is written by hand in the form print_report
      // uses.
      out << fmt::format("[FAIL] {}\nexit code 1\n", taken.error());
      return 1;
    }
    hold = *taken;
    // Only a step that changes the computer may give it what every Windows has.
    host.prepare_for_changes();
  }

  Report report;
  run_step(command, host, *folder, report);
  int code = print_report(report, out);
  // Empty for a dry run, plan or status, which never took the mutex.
  if (hold) release_setup_mutex(host, *hold);
  return code;
}

}  // namespace

// Only the case of a drive letter is ignored: "c:\Lumaro" equals "C:\Lumaro", but "C:\lumaro" does
// not. Separator style, repeated separators and "." make no difference.
bool same_folder(std::string_view a, std::string_view b) {
  std::vector<std::string> ca = folder_components(a);
  std::vector<std::string> cb = folder_components(b);
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    bool drive = i == 0 && ca[i].size() == 2 && ca[i][1] == ':' && cb[i].size() == 2 && cb[i][1] == ':';
    if (drive) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(ca[i][0]) != lower(cb[i][0])) return false;
    } else if (ca[i] != cb[i]) {
      return false;
    }
  }
  // A UNC path and a drive path with equal components still differ.
  return is_separator(a.empty() ? ' ' : a[0]) == is_separator(b.empty() ? ' ' : b[0]);
}

// Expects a path that has passed is_absolute, since a drive-relative "C:x" would come out as
// "C:\x". Anything without a drive or UNC prefix is returned unchanged.
std::string normalise_folder(std::string_view folder) {
  // The root: a drive ("C:") or a UNC server and share; the components below it.
  std::string root;
  std::vector<std::string> below;
  if (folder.size() >= 2 && is_drive_letter(folder[0]) && folder[1] == ':') {
    root = std::string(folder.substr(0, 2));
    below = folder_components(folder.substr(2));
  } else if (folder.size() >= 2 && is_separator(folder[0]) && is_separator(folder[1])) {
    std::vector<std::string> parts = folder_components(folder);
    // Without both a server and a share there is no root to build on, so the text stays as given.
    if (parts.size() < 2) return std::string(folder);
    root = "\\\\" + parts[0] + "\\" + parts[1];
    below.assign(parts.begin() + 2, parts.end());
  } else {
    return std::string(folder);
  }
  std::vector<std::string> kept;
  for (std::string& part : below) {
    if (part == "..") {
      // A ".." at the root is dropped, so "C:\a\..\..\b" becomes "C:\b" and a UNC path never
      // climbs above its share.
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(std::move(part));
    }
  }
  std::string out = root;
  for (const std::string& part : kept) out += "\\" + part;
  if (kept.empty() && root.size() == 2) out += "\\";  // the drive's root
  return out;
}

// An explicit --app-dir wins; otherwise the folder is the program path up to its last separator.
// The result is absolute but not yet normalised, and the two error texts tell the user which
// source was at fault.
SetupResult<std::string> resolve_app_folder(SetupHost& host, const std::optional<std::string>& app_dir) {
  std::string folder;
  if (app_dir) {
    folder = *app_dir;
  } else {
    auto exe = host.executable_path();
    if (!exe) return setup_failure(fmt::format("cannot find this program's folder: {}", exe.error()));
    auto cut = exe->find_last_of("\\/");
    if (cut == std::string::npos) return setup_failure("this program has no folder");
    folder = exe->substr(0, cut);
    // The parent of "C:\x.exe" is the root "C:\", not "C:".
    if (folder.size() == 2 && folder[1] == ':') folder = exe->substr(0, cut + 1);
  }
  if (!is_absolute(folder)) {
    if (!app_dir) {
      return setup_failure(fmt::format(
          "this program's own folder, the install folder when no --app-dir is given, is not an absolute Windows "
          "path: {}",
          folder));
    }
    return setup_failure(fmt::format("--app-dir must be an absolute path: {}", folder));
  }
  return folder;
}

// On success the caller owns the mutex and must pass the hold to release_setup_mutex; on failure
// the handle is already closed.
SetupResult<SetupMutexHold> take_setup_mutex(SetupHost& host, std::uint32_t wait_ms) {
  auto handle = host.create_mutex(setup_mutex_name);
  if (!handle) return std::unexpected(handle.error());
  MutexWait waited = host.wait_mutex(*handle, wait_ms);
  // An abandoned mutex also belongs to the waiter: Windows hands it over when the former owner
  // ended without releasing it.
  if (waited == MutexWait::Signaled || waited == MutexWait::Abandoned) return SetupMutexHold{*handle};
  host.close_handle(*handle);
  return setup_failure(fmt::format(
      "another Lumaro setup step is still running (it holds {}); run Setup again once it has finished",
      setup_mutex_name));
}

// Releases before closing, because the release still needs an open handle.
void release_setup_mutex(SetupHost& host, SetupMutexHold hold) {
  host.release_mutex(hold.handle);
  host.close_handle(hold.handle);
}

int setup_main(std::span<const std::string> arguments, SetupHost& host, const UsageRoutine& usage, std::ostream& out,
               std::ostream& err) {
  ParsedCli parsed = parse_setup_cli(arguments);
  if (auto* shown = std::get_if<CliExit>(&parsed)) {
    (shown->to_stdout ? out : err) << shown->text;
    return shown->code;
  }
  if (auto* event = std::get_if<UsageCommand>(&parsed)) {
    if (auto done = usage(*event); !done) {
      err << fmt::format("error: {}\n", done.error());
      return 2;
    }
    return 0;
  }
  // The exit code tells whether the catalog could be checked, not whether it is trusted: an
  // untrusted one prints its verdict and returns 0.
  if (auto* verify = std::get_if<VerifyCatalogCommand>(&parsed)) {
    auto trust = host.trust().verify_catalog(verify->catalog);
    if (!trust) {
      err << fmt::format("error: {}\n", trust.error());
      return 1;
    }
    out << trust->text() << "\n";
    return 0;
  }
  return run_step_command(std::get<StepCommand>(parsed), host, out, err);
}

}  // namespace lumaro::windows_setup
