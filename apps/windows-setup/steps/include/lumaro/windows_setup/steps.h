// The setup steps. Each one works only through its StepContext (the system and trust tables,
// the report, the dry-run flag) and writes only report lines; the exit code follows from them.
// A failure ends the rule, package, device or stage it belongs to; the later stages still run.
#pragma once

#include <string_view>

#include "lumaro/windows_setup/report.h"

namespace lumaro::windows_setup {

// Opens the firewall, adds the accessory package, gives the computer its virtual display
// device with its driver, deletes replaced packages and cleans up signing.
void run_install(StepContext& ctx, std::string_view install_folder);
// Ends the running copies of the install folder's two programs.
void run_stop(StepContext& ctx, std::string_view install_folder);
// Stop, then takes back rules, display devices, cable bindings, store packages, certificates
// and the signing folder.
void run_uninstall(StepContext& ctx, std::string_view install_folder);
// One line for each thing install, cable set-up and signing put on the computer; no FAIL.
void run_status(StepContext& ctx, std::string_view install_folder);
// Install on a clean simulated computer and uninstall of a full one, both as dry runs.
void run_plan(Report& report, std::string_view install_folder);

}  // namespace lumaro::windows_setup
