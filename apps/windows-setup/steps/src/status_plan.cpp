/*
 * Reports what is set up on a PC, and shows what install and uninstall would do. run_status calls
 * the report helpers in a fixed order; those defined here only ask questions and push lines to
 * ctx.report, and a failed query becomes a Warn line while the rest still runs. run_plan instead
 * runs the real install and uninstall steps as dry runs on simulated computers, both writing to
 * the caller's one report.
 */
#include <fmt/format.h>

#include "lumaro/windows_setup/cable_setup.h"
#include "lumaro/windows_setup/driver_store.h"
#include "lumaro/windows_setup/firewall.h"
#include "lumaro/windows_setup/setup_text.h"
#include "lumaro/windows_setup/simulated_pc.h"
#include "lumaro/windows_setup/steps.h"

namespace lumaro::windows_setup {
namespace {

void report_files(StepContext& ctx, std::string_view folder) {
  for (const std::string& path : {app_program_path(folder), host_program_path(folder), display_inf_path(folder),
                                  accessory_inf_path(folder)}) {
    bool present = ctx.system.is_file(path);
    ctx.report.push(present ? ReportLevel::Ok : ReportLevel::Warn,
                    fmt::format("{}: {}", present ? "present" : "missing", path));
  }
}

void report_shipped_catalogs(StepContext& ctx, std::string_view folder) {
  for (const DriverPackage& p : driver_packages()) {
    std::string catalog = join_path(shipped_package_folder(folder, p), p.catalog_name);
    // A catalog that is not there gets no line at all, so the branches below speak only of
    // existing files.
    if (!ctx.system.is_file(catalog)) continue;
    auto signer = ctx.trust.catalog_signer(catalog);
    // There are two layers: signer without a value means the signature could not be read, while a
    // value whose own signer is empty means the catalog is unsigned. The second is only Info, as
    // an unsigned shipped catalog is an expected state.
    if (!signer) {
      ctx.report.push(ReportLevel::Warn,
                      fmt::format("{}: cannot read the signature of {}: {}", p.label, catalog, signer.error()));
    } else if (signer->signer) {
      ctx.report.push(ReportLevel::Info, fmt::format("{}: shipped catalog signed by {}", p.label, signer->signer->text()));
    } else {
      ctx.report.push(ReportLevel::Info,
                      fmt::format("{}: shipped catalog unsigned ({})", p.label,
                                  p.signing_rule == 0 ? "signed on this PC at install" : "left out at install"));
    }
  }
}

void report_devices(StepContext& ctx) {
  auto devices = ctx.system.devices_with_hardware_id(display_hardware_id);
  if (!devices) {
    ctx.report.push(ReportLevel::Warn, fmt::format("cannot list the devices: {}", devices.error()));
  } else if (devices->empty()) {
    // Having no device is Info rather than Warn, since that is what a PC without the driver looks
    // like.
    ctx.report.push(ReportLevel::Info, fmt::format("no device with {}", display_hardware_id));
  } else {
    for (const std::string& id : *devices) {
      ctx.report.push(ReportLevel::Ok, fmt::format("device {} ({})", id, display_hardware_id));
    }
  }
}

void report_store(StepContext& ctx) {
  for (const DriverPackage& p : driver_packages()) {
    auto listed = ctx.system.list_driver_packages(p.inf_name);
    if (!listed) {
      ctx.report.push(ReportLevel::Warn, fmt::format("cannot list the packages {}: {}", p.inf_name, listed.error()));
    } else if (listed->empty()) {
      ctx.report.push(ReportLevel::Info, fmt::format("no driver-store package {}", p.inf_name));
    } else {
      std::vector<std::string> described;
      // One INF can be in the store under several published names, for example oem41.inf and
      // oem57.inf; they are joined into a single line.
      for (const std::string& oem : *listed) described.push_back(describe_store_package(ctx, p, oem));
      ctx.report.push(ReportLevel::Ok, fmt::format("driver-store package {}: {}", p.inf_name, join(described, ", ")));
    }
  }
}

void report_certificates(StepContext& ctx) {
  std::string place = ctx.trust.record_location();
  auto record = ctx.trust.read_certificate_record();
  if (!record) {
    ctx.report.push(ReportLevel::Warn, fmt::format("cannot read {}: {}", place, record.error()));
    return;
  }
  if (record->empty()) {
    ctx.report.push(ReportLevel::Info, fmt::format("no driver-signing certificate recorded ({})", place));
    return;
  }
  // Values that do not parse get a warning each, and the valid thumbprints beside them are still
  // looked up.
  ParsedCertificateRecord parsed = parse_certificate_record(*record);
  for (const std::string& v : parsed.rejected) {
    ctx.report.push(ReportLevel::Warn, fmt::format("{}: not a thumbprint: {}", place, quoted(v)));
  }
  for (const Thumbprint& t : parsed.thumbprints) {
    std::vector<std::string> found;
    // Each store is asked on its own, so an error in Root goes into the text and TrustedPublisher
    // is still checked.
    for (MachineStore store : {MachineStore::Root, MachineStore::TrustedPublisher}) {
      auto facts = ctx.trust.find_certificate(store, t);
      // No value in facts means the lookup failed; a value holding an empty optional means the
      // certificate is absent. Absence adds nothing to found, and if both stores lack it the line
      // says "in no store".
      if (!facts) {
        found.push_back(fmt::format("{}: {}", store_text(store), facts.error()));
      } else if (*facts) {
        found.push_back(fmt::format("{} ({})", store_text(store), (*facts)->common_name));
      }
    }
    ctx.report.push(ReportLevel::Ok, fmt::format("driver-signing certificate {} recorded: {}", t.text(),
                                                 found.empty() ? std::string("in no store") : join(found, ", ")));
  }
}

void report_firewall(StepContext& ctx, std::string_view folder) {
  for (const FirewallRule& rule : firewall_rules(folder)) {
    auto exists = firewall_rule_exists(ctx.system, rule.name);
    // The first test is for a failed check, the second for its yes or no. Testing exists alone
    // would count an absent rule as present.
    if (!exists) {
      ctx.report.push(ReportLevel::Warn, fmt::format("cannot check the rule {}: {}", rule.name, exists.error()));
    } else if (*exists) {
      ctx.report.push(ReportLevel::Ok, fmt::format("firewall rule {}", rule.name));
    } else {
      ctx.report.push(ReportLevel::Info, fmt::format("no firewall rule {}", rule.name));
    }
  }
}

}  // namespace

void run_status(StepContext& ctx, std::string_view install_folder) {
  auto build = ctx.system.windows_build();
  if (build) {
    ctx.report.push(ReportLevel::Info, fmt::format("Windows build {}", *build));
  } else {
    ctx.report.push(ReportLevel::Warn, fmt::format("Windows build unknown: {}", build.error()));
  }
  report_cable_devices(ctx);
  report_files(ctx, install_folder);
  report_shipped_catalogs(ctx, install_folder);
  report_devices(ctx);
  report_store(ctx);
  report_certificates(ctx);
  report_firewall(ctx, install_folder);
}

void run_plan(Report& report, std::string_view install_folder) {
  report.push(ReportLevel::Info, "== install on a clean Windows 11 PC, catalogs shipped unsigned (simulated, dry run)");
  {
    // The block ends the first computer's scope, so that pc, trust and ctx can be declared again
    // below for the second one.
    auto [pc, trust] = clean_simulated_computer();
    // The last argument makes it a dry run; a real change on the simulated computer would come
    // back as a refusal.
    StepContext ctx{pc, trust, report, true};
    run_install(ctx, install_folder);
  }
  auto [pc, trust] = full_simulated_computer(install_folder);
  // The heading has to be pushed between the two runs, because the report is one sequence of lines
  // and nothing else separates install from uninstall.
  report.push(ReportLevel::Info,
              "== uninstall of all of it, both programs running, one phone set up for the cable (simulated, dry run)");
  StepContext ctx{pc, trust, report, true};
  run_uninstall(ctx, install_folder);
}

}  // namespace lumaro::windows_setup
