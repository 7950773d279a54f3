// Local driver signing: shipped packages whose catalogs are unsigned are copied into the
// signing folder and signed there with a single-use certificate whose key exists only inside
// SetupTrust::sign_catalog; the certificate is recorded, added to Root and TrustedPublisher,
// and trusted before the packages are installed. remove_signing_certificates takes recorded
// certificates out of the stores again once no store package needs them.
//
// Neither routine fails as a whole: every problem becomes report lines (and Skipped packages).
// Both honour the context's dry-run flag.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/report.h"

namespace lumaro::windows_setup {

struct PackageSource {
  enum class Kind : std::uint8_t { Shipped, LocallySigned, Skipped };
  Kind kind = Kind::Skipped;
  std::string inf_path;  // Shipped and LocallySigned
  Thumbprint signer;     // Shipped: the shipped catalog's signer

  static PackageSource skipped() { return {}; }
  bool operator==(const PackageSource&) const = default;
};

struct InstalledPackage {
  DriverPackage package;
  Thumbprint thumbprint;  // whose store package counts as the new one
};

struct LocalSigningResult {
  std::vector<std::pair<DriverPackage, PackageSource>> packages;
  std::vector<InstalledPackage> installed;
  std::optional<Thumbprint> new_certificate;
  bool signing_attempted = false;

  const PackageSource* source_of(const DriverPackage& package) const;
  // Appends the package to installed: a LocallySigned one with the new certificate (when made),
  // a Shipped one with its signer only when it has a hardware id.
  void mark_installed(const DriverPackage& package);
};

inline constexpr std::uint32_t trust_wait_limit_ms = 10000;
inline constexpr std::uint32_t trust_wait_step_ms = 250;

LocalSigningResult sign_packages_locally(StepContext& ctx, std::string_view install_folder,
                                         std::span<const DriverPackage> packages);

// Removes every recorded (or `also`) certificate that no store package outside `deleted`
// needs, and rewrites the record.
void remove_signing_certificates(StepContext& ctx, const std::optional<Thumbprint>& also,
                                 std::span<const std::string> deleted);

}  // namespace lumaro::windows_setup
