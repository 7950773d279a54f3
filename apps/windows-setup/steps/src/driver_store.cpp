/*
 * Answers which copies of a driver package the Windows driver store holds, who signed each one and
 * which are in use, so that callers can decide what to delete. package_in_use gathers these facts
 * into a PackageUse; replaced_packages and packages_added_by then filter it without touching the
 * system. The deletions themselves are left to the caller, apart from the signing folder, which is
 * removed here.
 */
#include "lumaro/windows_setup/driver_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

// INF names are file names, so they are compared without regard to case.
bool used_by_device(const PackageUse& use, std::string_view name) {
  return std::ranges::any_of(use.device_infs, [&](const std::string& d) { return ascii_iequal(d, name); });
}

}  // namespace

// Finds the package's folder in the store and reads the signer from the catalog there. The result
// can succeed with an empty signer; an error means that the folder or the catalog could not be
// read.
SetupResult<StorePackage> store_package_signer(StepContext& ctx, const DriverPackage& package,
                                               std::string_view published_name) {
  auto folder = ctx.system.driver_store_location(published_name);
  if (!folder) return std::unexpected(folder.error());
  auto signer = ctx.trust.catalog_signer(join_path(*folder, package.catalog_name));
  if (!signer) return std::unexpected(signer.error());
  return StorePackage{std::string(published_name), signer->signer};
}

// Gives all the facts or none: one unreadable package yields nullopt, because a partial answer
// could make a needed package look removable. The purpose text completes the failure message with
// what is not done as a result.
std::optional<PackageUse> package_in_use(StepContext& ctx, const DriverPackage& package, std::string_view purpose) {
  auto listed = ctx.system.list_driver_packages(package.inf_name);
  if (!listed) {
    ctx.report.push(ReportLevel::Fail,
                    fmt::format("cannot list the packages {}, so {}: {}", package.inf_name, purpose, listed.error()));
    return std::nullopt;
  }
  PackageUse use;
  for (const std::string& name : *listed) {
    auto signer = store_package_signer(ctx, package, name);
    if (!signer) {
      ctx.report.push(ReportLevel::Fail,
                      fmt::format("cannot read the signature of {}, so {}: {}", name, purpose, signer.error()));
      return std::nullopt;
    }
    use.packages.push_back(std::move(*signer));
  }
  // Without a hardware ID device_infs stays empty, so the filters below see no package as in use.
  if (package.hardware_id) {
    auto infs = ctx.system.devices_with_driver_inf(*package.hardware_id);
    if (!infs) {
      ctx.report.push(ReportLevel::Fail,
                      fmt::format("cannot read which package the devices use, so {}: {}", purpose, infs.error()));
      return std::nullopt;
    }
    use.device_infs = std::move(*infs);
  }
  return use;
}

// With oem5.inf signed by A, oem7.inf signed by B and thumbprint B, the result is oem5.inf, unless
// a device still uses it. A package with an empty signer also counts as different.
std::vector<std::string> replaced_packages(const PackageUse& use, const Thumbprint& thumbprint) {
  std::vector<std::string> out;
  for (const StorePackage& p : use.packages) {
    if (p.signer != thumbprint && !used_by_device(use, p.published_name)) out.push_back(p.published_name);
  }
  return out;
}

// The opposite filter: a package with an empty signer never equals the thumbprint, so it is left
// out.
std::vector<std::string> packages_added_by(const PackageUse& use, const Thumbprint& thumbprint) {
  std::vector<std::string> out;
  for (const StorePackage& p : use.packages) {
    if (p.signer == thumbprint && !used_by_device(use, p.published_name)) out.push_back(p.published_name);
  }
  return out;
}

std::string describe_store_package(StepContext& ctx, const DriverPackage& package, std::string_view published_name) {
  auto p = store_package_signer(ctx, package, published_name);
  if (!p) return fmt::format("{} ({})", published_name, p.error());
  if (p->signer) return fmt::format("{} (signed by {})", published_name, p->signer->text());
  return fmt::format("{} (signer unknown)", published_name);
}

void remove_signing_folder(StepContext& ctx, std::string_view install_folder, bool announce) {
  std::string folder = signing_folder(install_folder);
  bool exists = ctx.system.is_folder(folder);
  // A dry run has not created the folder, so with announce set the removal is still shown although
  // there is nothing on disk.
  if (!exists && !(ctx.dry_run && announce)) return;
  auto removed = ctx.change(fmt::format("remove the signing folder {}", folder),
                            [&] { return ctx.system.remove_folder(folder); });
  if (!removed) ctx.report.push(ReportLevel::Warn, fmt::format("cannot remove {}: {}", folder, removed.error()));
}

}  // namespace lumaro::windows_setup
