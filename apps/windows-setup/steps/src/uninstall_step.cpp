/*
 * Stops the two programs and takes off what setup put on the PC: firewall rules, display devices,
 * cable devices, driver packages and signing certificates. Changes made here go through
 * ctx.change, and a failure is written to the report while the run goes on, so one stuck item does
 * not keep the others in place. The order in run_uninstall matters, since the list of deleted
 * packages feeds the certificate step.
 */
#include <fmt/format.h>

#include "lumaro/windows_setup/cable_setup.h"
#include "lumaro/windows_setup/driver_store.h"
#include "lumaro/windows_setup/firewall.h"
#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/local_signing.h"
#include "lumaro/windows_setup/steps.h"

namespace lumaro::windows_setup {
namespace {

void remove_firewall_rules(StepContext& ctx, std::string_view folder) {
  for (const FirewallRule& rule : firewall_rules(folder)) {
    // The parameter is generic because the lambda is called both with an error object and with a
    // plain string.
    auto fail = [&](const auto& error) {
      ctx.report.push(ReportLevel::Fail, fmt::format("firewall rule {}: {}", rule.name, error));
    };
    auto exists = firewall_rule_exists(ctx.system, rule.name);
    if (!exists) {
      fail(exists.error());
      continue;
    }
    // A rule that is already gone is skipped, so running the uninstall twice does not fail here.
    if (!*exists) continue;
    // The exit code held in deleted is not looked at; whether the rule went is settled by the
    // second lookup below.
    auto deleted = ctx.change(fmt::format("delete the firewall rule {}", rule.name),
                              [&] { return ctx.system.run_netsh(netsh_delete_rule(rule.name)); });
    if (!deleted) {
      fail(deleted.error());
      continue;
    }
    // A dry run deleted nothing, so the rule is still there: looking again would only report
    // a false failure.
    if (ctx.dry_run) continue;
    auto still = firewall_rule_exists(ctx.system, rule.name);
    if (!still) {
      fail(still.error());
    } else if (*still) {
      fail("it is still there after netsh delete");
    }
  }
}

void remove_display_devices(StepContext& ctx) {
  auto devices = ctx.system.devices_with_hardware_id(display_hardware_id);
  if (!devices) {
    ctx.report.push(ReportLevel::Fail, fmt::format("virtual display: cannot list the devices: {}", devices.error()));
    return;
  }
  for (const std::string& id : *devices) {
    auto removed = ctx.change(fmt::format("remove the virtual display device {}", id),
                              [&] { return ctx.system.remove_device(id); });
    if (!removed) {
      ctx.report.push(ReportLevel::Fail, fmt::format("cannot remove {}: {}", id, removed.error()));
    } else {
      // The value of a successful removal says whether Windows wants a restart, and is passed on
      // for the report.
      ctx.restart_needed(*removed, "device removal");
    }
  }
}

std::vector<std::string> delete_store_packages(StepContext& ctx) {
  std::vector<std::string> deleted;
  for (const DriverPackage& package : driver_packages()) {
    auto listed = ctx.system.list_driver_packages(package.inf_name);
    if (!listed) {
      ctx.report.push(ReportLevel::Fail,
                      fmt::format("cannot list the driver-store packages {}: {}", package.inf_name, listed.error()));
      continue;
    }
    for (const std::string& oem : *listed) {
      auto gone = ctx.change(fmt::format("delete the driver-store package {} ({})", oem, package.inf_name),
                             [&] { return ctx.system.delete_driver_package(oem); });
      if (!gone) {
        ctx.report.push(ReportLevel::Fail, fmt::format("cannot delete {}: {}", oem, gone.error()));
        continue;
      }
      ctx.restart_needed(*gone, "driver package removal");
      // Only packages whose deletion succeeded get in, so the certificate step is not told that a
      // package which stayed is gone.
      deleted.push_back(oem);
    }
  }
  return deleted;
}

}  // namespace

void run_stop(StepContext& ctx, std::string_view install_folder) {
  const std::vector<std::string> programs = {app_program_path(install_folder), host_program_path(install_folder)};
  auto running = ctx.system.list_processes(programs);
  if (!running) {
    // This is a Warn, not a Fail, and run_uninstall carries on with the removals after it.
    ctx.report.push(ReportLevel::Warn, fmt::format("cannot list the running programs: {}", running.error()));
    return;
  }
  for (const ProcessEntry& process : *running) {
    std::string name = file_name_of(process.image_path);
    // The process is ended by its ID; the file name serves only the text.
    auto ended = ctx.change(fmt::format("stop {} (process {})", name, process.process_id),
                            [&] { return ctx.system.end_process(process.process_id); });
    if (!ended) ctx.report.push(ReportLevel::Fail, fmt::format("cannot stop {}: {}", name, ended.error()));
  }
}

void run_uninstall(StepContext& ctx, std::string_view install_folder) {
  run_stop(ctx, install_folder);
  remove_firewall_rules(ctx, install_folder);
  // Devices go before the packages that hold their drivers, so that a package is not deleted while
  // a device still uses it.
  remove_display_devices(ctx);
  give_back_cable_devices(ctx);
  std::vector<std::string> deleted = delete_store_packages(ctx);
  // Needs the result of delete_store_packages, so it cannot move above that call.
  remove_signing_certificates(ctx, std::nullopt, deleted);
  remove_signing_folder(ctx, install_folder, false);
}

}  // namespace lumaro::windows_setup
