// The install folder's layout: where the programs and the two shipped driver packages lie, the
// package records, and the small value helpers the setup helper shares (path comparison, the
// INF catalog test, REG_MULTI_SZ bytes).
//
// Pure functions: nothing here touches the disk. Paths are Windows paths as UTF-8 texts,
// joined with one backslash; nothing is made absolute, canonical or lower-case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::windows_setup {

// One shipped driver package (a constant record).
struct DriverPackage {
  std::string_view label;    // the name in report lines
  std::string_view folder;   // under the install folder's drivers folder
  std::string_view inf_name;
  std::string_view catalog_name;
  std::vector<std::string> files;
  std::optional<std::string_view> hardware_id;  // absent: no device of its own
  std::uint8_t signing_rule = 0;  // 0: sign an unsigned shipped catalog here; 1: leave it out
  bool operator==(const DriverPackage&) const = default;
};

const DriverPackage& accessory_package();
const DriverPackage& display_package();
// Both packages: the USB accessory driver, then the virtual display driver.
std::span<const DriverPackage> driver_packages();

inline constexpr std::string_view display_hardware_id = "Root\\LumaroIdd";

// a + "\" + b (no second separator when a already ends with one).
std::string join_path(std::string_view a, std::string_view b);
// The last component of a path ("\" or "/" separated); the whole text when it has no separator.
std::string file_name_of(std::string_view path);

std::string app_program_path(std::string_view install_folder);   // ...\lumaro.exe
std::string host_program_path(std::string_view install_folder);  // ...\lumaro-cast.exe
std::string drivers_folder(std::string_view install_folder);     // ...\drivers
std::string signing_folder(std::string_view install_folder);     // ...\drivers\local-signing
std::string shipped_package_folder(std::string_view install_folder, const DriverPackage& package);
std::string local_signing_folder(std::string_view install_folder, const DriverPackage& package);
std::string accessory_inf_path(std::string_view install_folder);
std::string display_inf_path(std::string_view install_folder);

// The compared form of a path: lossy UTF-8, "/" turned into "\", full Unicode lower case.
std::string normalize_path(std::string_view path);
bool same_path(std::string_view a, std::string_view b);

// Whether an INF file's content has a CatalogFile* line naming the catalog.
bool inf_names_catalog(std::span<const std::uint8_t> content, std::string_view catalog_name);

// REG_MULTI_SZ bytes (UTF-16 little-endian) to texts, up to the first empty string.
std::vector<std::string> parse_multi_sz(std::span<const std::uint8_t> bytes);
// Texts to REG_MULTI_SZ bytes; an empty list gives one 0 unit. Texts hold no 0 character.
std::vector<std::uint8_t> build_multi_sz(std::span<const std::string> texts);

}  // namespace lumaro::windows_setup
