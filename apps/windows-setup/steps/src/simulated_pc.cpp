/*
 * Answers the setup steps' questions about a Windows PC and its certificate stores from memory, so
 * that the steps can run without touching a machine. Queries read the public fields, such as
 * devices, packages or thumbprint, or return fixed values, while calls that would change something
 * return the shared refusal error. A step therefore gets through only if it keeps its changes
 * behind its dry-run path. The two factory functions at the end set the scene: one leaves the
 * fields at their defaults, the other fills them so that an uninstall has things to find.
 */
#include "lumaro/windows_setup/simulated_pc.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/windows_setup/firewall.h"
#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

// std::unexpected carries only the error, so this one result converts to SetupResult<T> for
// whatever T the calling method returns.
std::unexpected<SetupError> refuse() { return setup_failure(std::string(simulated_refusal)); }

// The path's components, repeated separators and "." left out.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::string part;
  // The added separator flushes the last component, which would otherwise be left in part.
  // "C:/a//.\b" becomes C:, a, b; ".." is kept as an ordinary component.
  for (char c : std::string(path) + "\\") {
    if (c == '\\' || c == '/') {
      if (!part.empty() && part != ".") out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}

}  // namespace

SetupResult<std::uint32_t> SimulatedPc::windows_build() { return 19041u; }

// The hardware ID is ignored: whatever is asked for, the whole devices list comes back.
SetupResult<std::vector<std::string>> SimulatedPc::devices_with_hardware_id(std::string_view) { return devices; }

// The answer depends only on whether devices is empty. oem41.inf is also the published name
// full_simulated_computer gives to LumaroIdd.inf, so changing one of them alone makes the answers
// disagree.
SetupResult<std::vector<std::string>> SimulatedPc::devices_with_driver_inf(std::string_view) {
  if (devices.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{"oem41.inf"};
}

SetupResult<bool> SimulatedPc::device_status(std::string_view) { return false; }
SetupResult<std::string> SimulatedPc::create_root_device(std::string_view) { return refuse(); }
SetupResult<bool> SimulatedPc::remove_device(std::string_view) { return refuse(); }
SetupResult<bool> SimulatedPc::update_driver(std::string_view, std::string_view) { return refuse(); }
SetupResult<bool> SimulatedPc::add_driver_package(std::string_view) { return refuse(); }

SetupResult<std::vector<std::string>> SimulatedPc::list_driver_packages(std::string_view inf_name) {
  std::vector<std::string> out;
  for (const auto& [published, inf] : packages) {
    // The INF name matches in any ASCII letter case, so "lumaroidd.inf" finds oem41.inf. No match
    // is an empty list, not an error.
    if (ascii_iequal(inf, inf_name)) out.push_back(published);
  }
  return out;
}

SetupResult<std::string> SimulatedPc::driver_store_location(std::string_view published_name) {
  for (const auto& [published, inf] : packages) {
    if (published == published_name) {
      // For oem41.inf the folder ends in lumaroidd.inf_amd64_simulated. The path has to keep the
      // word DriverStore, because catalog_signer looks for it to tell a store catalog from a
      // shipped one.
      return fmt::format("C:\\Windows\\System32\\DriverStore\\FileRepository\\{}_amd64_simulated", ascii_lower(inf));
    }
  }
  return setup_failure("no such package");
}

SetupResult<bool> SimulatedPc::delete_driver_package(std::string_view) { return refuse(); }

SetupResult<std::uint32_t> SimulatedPc::run_netsh(std::span<const std::string> arguments) {
  // Only a command whose third word is "show" is answered; add and delete are refused. The size
  // test comes first so that arguments[2] exists.
  if (arguments.size() < 3 || arguments[2] != "show") return refuse();
  std::string name;
  for (const std::string& a : arguments) {
    if (a.starts_with("name=")) {
      // 5 is the length of "name=". The first such argument wins, and without one the empty name
      // is looked up.
      name = a.substr(5);
      break;
    }
  }
  // The result is an exit code, so 0 means the rule was found and 1 that it was not; the name must
  // match exactly.
  return std::ranges::find(firewall_rules, name) != firewall_rules.end() ? 0u : 1u;
}

// Every path counts as an existing file, so a step's checks for shipped files pass for any install
// folder.
bool SimulatedPc::is_file(std::string_view) { return true; }
bool SimulatedPc::is_folder(std::string_view) { return folders_exist; }

SetupResult<void> SimulatedPc::copy_package_folder(std::string_view, std::string_view, std::span<const std::string>) {
  return refuse();
}

SetupResult<void> SimulatedPc::remove_folder(std::string_view) { return refuse(); }

SetupResult<std::vector<ProcessEntry>> SimulatedPc::list_processes(std::span<const std::string> program_paths) {
  std::vector<ProcessEntry> out;
  for (const ProcessEntry& p : processes) {
    // Comparing components makes "C:\a\b" and "C:/a//b" the same program, but letter case still
    // counts. With no program paths nothing matches and the list stays empty.
    bool asked = std::ranges::any_of(program_paths,
                                     [&](const std::string& path) { return components(path) == components(p.image_path); });
    if (asked) out.push_back(p);
  }
  return out;
}

SetupResult<void> SimulatedPc::end_process(std::uint32_t) { return refuse(); }

// The empty optional is a success: the query worked and there is no such device, in line with
// Absent from locate_device.
SetupResult<std::optional<DeviceNode>> SimulatedPc::device_with_children(std::string_view) {
  return std::optional<DeviceNode>{};
}

SetupResult<DriverOffer> SimulatedPc::offered_drivers(std::string_view, const DriverChoice&) {
  return DriverOffer::NotOffered;
}

SetupResult<void> SimulatedPc::set_device_class(std::string_view, std::string_view) { return refuse(); }

SetupResult<bool> SimulatedPc::install_driver_on_device(std::string_view, const DriverChoice&, DriverOffer) {
  return refuse();
}

SetupResult<void> SimulatedPc::write_interface_guids(std::string_view, std::string_view) { return refuse(); }
SetupResult<bool> SimulatedPc::restart_device(std::string_view) { return refuse(); }
SetupResult<DevicePresence> SimulatedPc::locate_device(std::string_view) { return DevicePresence::Absent; }
SetupResult<bool> SimulatedPc::remove_usb_device(std::string_view) { return refuse(); }
SetupResult<void> SimulatedPc::rescan_devices() { return refuse(); }
// Returns at once, so a step that pauses between attempts does not slow a simulated run.
void SimulatedPc::sleep_ms(std::uint64_t) {}
SetupResult<CableRecord> SimulatedPc::read_cable_record() { return cable_record; }
SetupResult<void> SimulatedPc::write_cable_record(const CableRecord&) { return refuse(); }

// The clock stands still, which keeps text built from it the same on each run. A loop that waits
// for now() to advance would not end.
std::uint64_t SimulatedTrust::now() { return 1795737600; }

SetupResult<CatalogSigner> SimulatedTrust::catalog_signer(std::string_view catalog_path) {
  // Only lumaroidd.cat under a DriverStore path is signed, and only when a thumbprint is set; the
  // copy in the install folder therefore counts as unsigned.
  if (thumbprint && catalog_path.find("DriverStore") != std::string_view::npos &&
      file_name_of(catalog_path) == "lumaroidd.cat") {
    return CatalogSigner::signed_by(*thumbprint);
  }
  return CatalogSigner::unsigned_catalog();
}

SetupResult<SignedCertificate> SimulatedTrust::sign_catalog(const CertificateRequest&, std::span<const std::string>) {
  return refuse();
}

SetupResult<CatalogTrust> SimulatedTrust::verify_catalog(std::string_view) { return refuse(); }

SetupResult<std::optional<CatalogTrust>> SimulatedTrust::verify_catalog_in_new_process(std::string_view) {
  return std::optional<CatalogTrust>{};
}

SetupResult<std::optional<CertificateFacts>> SimulatedTrust::find_certificate(MachineStore, const Thumbprint& asked) {
  // The store argument is ignored, so a known thumbprint is found in each store alike. An unknown
  // one gives a successful empty result.
  if (!thumbprint || asked != *thumbprint) return std::optional<CertificateFacts>{};
  return std::optional<CertificateFacts>{CertificateFacts{"Lumaro driver signing 2026-11-20 10:00 UTC", "Quelmark", true}};
}

SetupResult<void> SimulatedTrust::add_certificate(MachineStore, const SignedCertificate&) { return refuse(); }
SetupResult<void> SimulatedTrust::delete_certificate(MachineStore, const Thumbprint&) { return refuse(); }
std::string SimulatedTrust::record_location() { return std::string(certificate_record_location); }

SetupResult<std::vector<std::string>> SimulatedTrust::read_certificate_record() {
  if (!thumbprint) return std::vector<std::string>{};
  return std::vector<std::string>{thumbprint->text()};
}

SetupResult<void> SimulatedTrust::write_certificate_record(std::span<const std::string>) { return refuse(); }

std::pair<SimulatedPc, SimulatedTrust> clean_simulated_computer() { return {}; }

std::pair<SimulatedPc, SimulatedTrust> full_simulated_computer(std::string_view install_folder) {
  SimulatedPc pc;
  pc.devices = {"ROOT\\DISPLAY\\0000"};
  pc.packages = {{"oem41.inf", "LumaroIdd.inf"}, {"oem42.inf", "aoa-winusb.inf"}};
  // The names come from the same list the uninstall step walks, so its lookups through run_netsh
  // match.
  for (const FirewallRule& rule : firewall_rules(install_folder)) pc.firewall_rules.push_back(rule.name);
  // run_stop builds its paths with these same two functions, which is why list_processes finds
  // both entries.
  pc.processes = {{4100, app_program_path(install_folder)}, {4200, host_program_path(install_folder)}};
  const std::string phone = "USB\\VID_04E8&PID_6860\\SIMULATED0001";
  pc.cable_record.devices = {phone};
  // Each node entry pairs the phone's ID with the interface node below it, so the phone must also
  // be in devices.
  pc.cable_record.nodes = {{phone, "USB\\VID_04E8&PID_6860&MI_00\\7&SIMULATED&0&0000"}};
  SimulatedTrust trust;
  Thumbprint t;
  // This one thumbprint ties three answers together: the store catalog's signer, the recorded
  // certificate and the certificate found in the stores.
  t.bytes.fill(0x5A);
  trust.thumbprint = t;
  return {std::move(pc), std::move(trust)};
}

}  // namespace lumaro::windows_setup
