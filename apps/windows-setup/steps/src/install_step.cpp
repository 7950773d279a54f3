/*
 * Runs the install step: it sets firewall rules, picks the driver packages this PC can take, has
 * them signed locally where needed, installs them and cleans up. The LocalSigningResult carries
 * the state between the phases: signing fills in the sources, the two driver installs mark what
 * succeeded, and the cleanup reads both. Failures are reported and the run goes on, so one broken
 * driver does not hold back the other. Cleanup must follow the installs, and packages must be
 * deleted before certificates.
 */
#include <algorithm>

#include <fmt/format.h>

#include "lumaro/windows_setup/driver_store.h"
#include "lumaro/windows_setup/firewall.h"
#include "lumaro/windows_setup/local_signing.h"
#include "lumaro/windows_setup/setup_text.h"
#include "lumaro/windows_setup/steps.h"

namespace lumaro::windows_setup {
namespace {

// The first build that is accepted: 19041 passes, 19040 is skipped with a warning.
constexpr std::uint32_t first_display_build = 19041;

void install_firewall_rules(StepContext& ctx, std::string_view folder) {
  for (const FirewallRule& rule : firewall_rules(folder)) {
    // Generic because it is given both system error values and ready-made text.
    auto fail = [&](const auto& error) {
      ctx.report.push(ReportLevel::Fail, fmt::format("firewall rule {}: {}", rule.name, error));
    };
    auto exists = firewall_rule_exists(ctx.system, rule.name);
    if (!exists) {
      fail(exists.error());
      continue;
    }
    // netsh adds a second rule under the same name instead of replacing the first, so a repeated
    // install would pile up rules, possibly with an old program path.
    if (*exists) {
      auto deleted = ctx.change(fmt::format("delete the existing firewall rule {}", rule.name),
                                [&] { return ctx.system.run_netsh(netsh_delete_rule(rule.name)); });
      if (!deleted) {
        fail(deleted.error());
        continue;
      }
    }
    auto added = ctx.change(
        fmt::format("add the firewall rule {} ({}, Private profile, {})", rule.name, port_text(rule), rule.program),
        [&] { return ctx.system.run_netsh(netsh_add_rule(rule)); });
    // Two kinds of failure: netsh could not be run at all, or it ran and refused the rule.
    if (!added) {
      fail(added.error());
    } else if (*added != 0) {
      // The cast shows the code as signed, so 0xFFFFFFFF reads as -1.
      fail(fmt::format("netsh could not add it (exit code {})", static_cast<std::int32_t>(*added)));
    }
  }
}

// Packages that are missing or unsupported are reported here and left out of the list. The later
// steps then find no source for them and stay silent.
std::vector<DriverPackage> packages_to_install(StepContext& ctx, std::string_view folder) {
  std::vector<DriverPackage> list;
  std::string accessory = accessory_inf_path(folder);
  if (ctx.system.is_file(accessory)) {
    list.push_back(accessory_package());
  } else {
    ctx.report.push(ReportLevel::Fail, fmt::format("USB accessory driver: {} is missing", accessory));
  }
  auto build = ctx.system.windows_build();
  if (!build) {
    ctx.report.push(ReportLevel::Fail, fmt::format("virtual display: cannot read the Windows build: {}", build.error()));
  } else if (*build < first_display_build) {
    ctx.report.push(ReportLevel::Warn,
                    fmt::format("virtual display skipped: its driver needs Windows 10 version 2004 (build {}) or "
                                "later, this is build {}. KIVO mirrors a monitor instead.",
                                first_display_build, *build));
  } else {
    std::string display = display_inf_path(folder);
    if (ctx.system.is_file(display)) {
      list.push_back(display_package());
    } else {
      ctx.report.push(ReportLevel::Fail, fmt::format("virtual display driver: {} is missing", display));
    }
  }
  return list;
}

// Returns nullptr for a package that was not listed or was skipped; the reason has been reported
// by then, so callers just return. The pointer refers to an entry inside signing.
const PackageSource* usable_source(const LocalSigningResult& signing, const DriverPackage& package) {
  const PackageSource* source = signing.source_of(package);
  if (source == nullptr || source->kind == PackageSource::Kind::Skipped) return nullptr;
  return source;
}

void install_accessory(StepContext& ctx, LocalSigningResult& signing) {
  const PackageSource* source = usable_source(signing, accessory_package());
  if (source == nullptr) return;
  std::string inf = source->inf_path;
  auto added = ctx.change(fmt::format("add the USB accessory WinUSB package {} to the driver store", inf),
                          [&] { return ctx.system.add_driver_package(inf); });
  // A dry run added nothing, so the result of the change is not looked at and no success line is
  // written.
  if (ctx.dry_run) {
    signing.mark_installed(accessory_package());
    return;
  }
  if (!added) {
    ctx.report.push(ReportLevel::Fail, fmt::format("USB accessory driver: {}", added.error()));
    return;
  }
  ctx.restart_needed(*added, "USB accessory driver");
  ctx.report.push(ReportLevel::Ok, "USB accessory driver package added");
  signing.mark_installed(accessory_package());
}

// Makes sure that a device with the display's hardware ID exists, then installs the driver on that
// ID. If the driver fails, a device created by this run is removed again, while one that was there
// before is kept.
void install_display(StepContext& ctx, LocalSigningResult& signing) {
  const PackageSource* source = usable_source(signing, display_package());
  if (source == nullptr) return;
  std::string inf = source->inf_path;
  const std::string hardware_id(display_hardware_id);

  auto devices = ctx.system.devices_with_hardware_id(hardware_id);
  if (!devices) {
    ctx.report.push(ReportLevel::Fail, fmt::format("virtual display: cannot list the devices: {}", devices.error()));
    return;
  }
  // Set only when this run really created a device, which is what permits the rollback at the end.
  std::optional<std::string> created;
  if (!devices->empty()) {
    for (const std::string& id : *devices) {
      // A true status means the device was removed and is waiting for a restart. One such device
      // stops the display install before anything is changed; an unreadable status only warns.
      auto removing = ctx.system.device_status(id);
      if (!removing) {
        ctx.report.push(ReportLevel::Warn, fmt::format("cannot read the state of {}: {}", id, removing.error()));
      } else if (*removing) {
        ctx.report.push(ReportLevel::Fail,
                        fmt::format("virtual display: the device {} was removed and waits for a restart: restart "
                                    "Windows, then run Setup again",
                                    id));
        return;
      }
    }
    ctx.report.push(ReportLevel::Ok, fmt::format("reusing the existing device {}", join(*devices, ", ")));
    if (devices->size() > 1) {
      ctx.report.push(ReportLevel::Warn,
                      "more than one device has the hardware ID; each gets its own adapter. Remove the extra one in "
                      "Device Manager (Display adapters) or with pnputil /remove-device <instance id>.");
    }
  } else {
    // The driver is installed by hardware ID, so there must be a device carrying it first.
    auto made = ctx.change(fmt::format("create the root-enumerated device {}", hardware_id),
                           [&] { return ctx.system.create_root_device(hardware_id); });
    // A dry run has no device to name, so it writes no "created" line.
    if (!ctx.dry_run) {
      if (!made) {
        ctx.report.push(ReportLevel::Fail, fmt::format("virtual display: cannot create the device: {}", made.error()));
        return;
      }
      ctx.report.push(ReportLevel::Ok, fmt::format("created {}", *made));
      created = *made;
    }
  }

  auto updated = ctx.change(fmt::format("install the virtual display driver {} on {}", inf, hardware_id),
                            [&] { return ctx.system.update_driver(hardware_id, inf); });
  if (ctx.dry_run) {
    signing.mark_installed(display_package());
    return;
  }
  if (updated) {
    ctx.restart_needed(*updated, "virtual display driver");
    ctx.report.push(ReportLevel::Ok, "virtual display driver installed");
    signing.mark_installed(display_package());
    return;
  }
  ctx.report.push(ReportLevel::Fail, fmt::format("virtual display driver: {}", updated.error()));
  if (created) {
    ctx.report.push(ReportLevel::Info, fmt::format("remove the device {} created above, which has no driver", *created));
    // Called directly and not through ctx.change, because a dry run has already returned above;
    // the Info line announces the removal instead.
    if (auto removed = ctx.system.remove_device(*created); !removed) {
      ctx.report.push(ReportLevel::Fail, fmt::format("cannot remove {}: {}", *created, removed.error()));
    }
  }
}

// Both formats take two values: the package name and INF name for the action, the package name and
// error for the failure. A failed deletion does not stop the others.
void delete_store_packages(StepContext& ctx, const DriverPackage& package, const std::vector<std::string>& names,
                           std::string_view action_format, std::string_view failure_format) {
  for (const std::string& oem : names) {
    // fmt checks literal formats at compile time; fmt::runtime is needed for a format passed as a
    // parameter. A wrong placeholder would only show up when this runs.
    auto deleted = ctx.change(fmt::format(fmt::runtime(action_format), oem, package.inf_name),
                              [&] { return ctx.system.delete_driver_package(oem); });
    if (!deleted) {
      ctx.report.push(ReportLevel::Fail, fmt::format(fmt::runtime(failure_format), oem, deleted.error()));
    } else {
      ctx.restart_needed(*deleted, "driver package removal");
    }
  }
}

void delete_replaced_packages(StepContext& ctx, const LocalSigningResult& signing) {
  for (const InstalledPackage& installed : signing.installed) {
    auto use = package_in_use(ctx, installed.package, "no old package is removed");
    if (!use) continue;
    // The driver store can keep a package it already has when the same version is added. If the
    // store holds only oem5.inf signed by A while this install used B, no package carries B, and
    // deleting everything not signed by B could remove the very package that was kept.
    bool any_new = std::ranges::any_of(use->packages,
                                       [&](const StorePackage& p) { return p.signer == installed.thumbprint; });
    if (!any_new) {
      ctx.report.push(ReportLevel::Info,
                      fmt::format("the driver store kept the package it already had for {} (the same version): nothing "
                                  "is replaced, and a new single-use certificate is not needed",
                                  installed.package.inf_name));
      continue;
    }
    delete_store_packages(ctx, installed.package, replaced_packages(*use, installed.thumbprint),
                          "delete the replaced driver-store package {} ({})",
                          "cannot delete the replaced package {}, so its certificate stays: {}");
  }
}

// Takes back packages that reached the store although their driver install failed. They are
// recognised by this run's certificate, so without a new certificate there is nothing to look for.
void delete_packages_of_failed_install(StepContext& ctx, const LocalSigningResult& signing) {
  if (!signing.new_certificate) return;
  for (const auto& [package, source] : signing.packages) {
    // Shipped packages do not carry the new certificate, and skipped ones were never added.
    if (source.kind != PackageSource::Kind::LocallySigned) continue;
    bool installed = std::ranges::any_of(signing.installed, [&](const InstalledPackage& i) { return i.package == package; });
    if (installed) continue;
    auto use = package_in_use(ctx, package, "the new package is not taken back");
    if (!use) continue;
    delete_store_packages(ctx, package, packages_added_by(*use, *signing.new_certificate),
                          "delete the driver-store package {} ({}) that the failed install added", "cannot delete {}: {}");
  }
}

}  // namespace

void run_install(StepContext& ctx, std::string_view install_folder) {
  install_firewall_rules(ctx, install_folder);
  std::vector<DriverPackage> packages = packages_to_install(ctx, install_folder);
  LocalSigningResult signing = sign_packages_locally(ctx, install_folder, packages);
  install_accessory(ctx, signing);
  install_display(ctx, signing);
  // A dry run creates no certificate, so locally signed packages are not marked as installed and
  // the cleanup below has nothing to show for them. This line describes it instead.
  if (ctx.dry_run && signing.signing_attempted) {
    ctx.report.push(ReportLevel::Dry,
                    "would delete the other packages of each locally signed INF that no device uses, once the new one "
                    "is in the driver store, then remove every recorded certificate that no package left in the store "
                    "needs");
  }
  delete_replaced_packages(ctx, signing);
  delete_packages_of_failed_install(ctx, signing);
  // Looks at the store again, so the package deletions above decide which certificates are still
  // needed. The new certificate is passed separately because signing may have failed before it was
  // recorded.
  remove_signing_certificates(ctx, signing.new_certificate, {});
  // Must wait until the drivers are installed from the signed copies. It also runs after failed
  // signing, which may have left copies behind.
  if (signing.signing_attempted) remove_signing_folder(ctx, install_folder, true);
}

}  // namespace lumaro::windows_setup
