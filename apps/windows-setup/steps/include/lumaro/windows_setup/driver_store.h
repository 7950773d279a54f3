// Read-only questions about what the driver store holds for the shipped packages (which
// published packages exist, who signed each, which of them devices use) and the removal of the
// signing folder. Everything goes through the step's context; lines go to its report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/report.h"

namespace lumaro::windows_setup {

struct StorePackage {
  std::string published_name;          // such as oem41.inf
  std::optional<Thumbprint> signer;    // absent: the catalog is unsigned
  bool operator==(const StorePackage&) const = default;
};

struct PackageUse {
  std::vector<StorePackage> packages;   // in list_driver_packages order
  std::vector<std::string> device_infs; // oem INFs the package's devices use
};

// The signer of one published package's catalog in the driver store.
SetupResult<StorePackage> store_package_signer(StepContext& ctx, const DriverPackage& package,
                                               std::string_view published_name);
// The package's store packages and the INFs its devices use; nothing after one FAIL line that
// ends with the purpose clause (what is given up).
std::optional<PackageUse> package_in_use(StepContext& ctx, const DriverPackage& package, std::string_view purpose);
// Store packages not signed by the thumbprint and used by no device.
std::vector<std::string> replaced_packages(const PackageUse& use, const Thumbprint& thumbprint);
// Store packages signed by the thumbprint and used by no device.
std::vector<std::string> packages_added_by(const PackageUse& use, const Thumbprint& thumbprint);
// "{oem} (signed by {T})", "{oem} (signer unknown)" or "{oem} ({error})".
std::string describe_store_package(StepContext& ctx, const DriverPackage& package, std::string_view published_name);
// Removes drivers\local-signing when it exists (a dry run with announce set names it anyway).
void remove_signing_folder(StepContext& ctx, std::string_view install_folder, bool announce);

}  // namespace lumaro::windows_setup
