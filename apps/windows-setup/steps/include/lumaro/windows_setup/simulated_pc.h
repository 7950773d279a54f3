// The simulated computer of `plan`: SetupSystem and SetupTrust answered from a fixed state in
// memory. Questions are answered from that state and constants; every change answers the error
// "the simulated PC makes no change"; the clock is fixed and sleeps return at once. Nothing on
// the real computer is read, so the plan output depends only on the install folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lumaro/windows_setup/setup_system.h"
#include "lumaro/windows_setup/setup_trust.h"

namespace lumaro::windows_setup {

inline constexpr std::string_view simulated_refusal = "the simulated PC makes no change";

class SimulatedPc final : public SetupSystem {
 public:
  std::vector<std::string> devices;
  std::vector<std::pair<std::string, std::string>> packages;  // (published name, INF name)
  std::vector<std::string> firewall_rules;
  std::vector<ProcessEntry> processes;
  CableRecord cable_record;
  bool folders_exist = false;

  SetupResult<std::uint32_t> windows_build() override;
  SetupResult<std::vector<std::string>> devices_with_hardware_id(std::string_view hardware_id) override;
  SetupResult<std::vector<std::string>> devices_with_driver_inf(std::string_view hardware_id) override;
  SetupResult<bool> device_status(std::string_view instance_id) override;
  SetupResult<std::string> create_root_device(std::string_view hardware_id) override;
  SetupResult<bool> remove_device(std::string_view instance_id) override;
  SetupResult<bool> update_driver(std::string_view hardware_id, std::string_view inf_path) override;
  SetupResult<bool> add_driver_package(std::string_view inf_path) override;
  SetupResult<std::vector<std::string>> list_driver_packages(std::string_view inf_name) override;
  SetupResult<std::string> driver_store_location(std::string_view published_name) override;
  SetupResult<bool> delete_driver_package(std::string_view published_name) override;
  SetupResult<std::uint32_t> run_netsh(std::span<const std::string> arguments) override;
  bool is_file(std::string_view path) override;
  bool is_folder(std::string_view path) override;
  SetupResult<void> copy_package_folder(std::string_view source, std::string_view target,
                                        std::span<const std::string> file_names) override;
  SetupResult<void> remove_folder(std::string_view folder) override;
  SetupResult<std::vector<ProcessEntry>> list_processes(std::span<const std::string> program_paths) override;
  SetupResult<void> end_process(std::uint32_t process_id) override;
  SetupResult<std::optional<DeviceNode>> device_with_children(std::string_view instance_id) override;
  SetupResult<DriverOffer> offered_drivers(std::string_view instance_id, const DriverChoice& choice) override;
  SetupResult<void> set_device_class(std::string_view instance_id, std::string_view class_guid) override;
  SetupResult<bool> install_driver_on_device(std::string_view instance_id, const DriverChoice& choice,
                                             DriverOffer offer) override;
  SetupResult<void> write_interface_guids(std::string_view instance_id, std::string_view guid) override;
  SetupResult<bool> restart_device(std::string_view instance_id) override;
  SetupResult<DevicePresence> locate_device(std::string_view instance_id) override;
  SetupResult<bool> remove_usb_device(std::string_view instance_id) override;
  SetupResult<void> rescan_devices() override;
  void sleep_ms(std::uint64_t milliseconds) override;
  SetupResult<CableRecord> read_cable_record() override;
  SetupResult<void> write_cable_record(const CableRecord& record) override;
};

class SimulatedTrust final : public SetupTrust {
 public:
  std::optional<Thumbprint> thumbprint;  // the single-use certificate the computer holds

  std::uint64_t now() override;
  SetupResult<CatalogSigner> catalog_signer(std::string_view catalog_path) override;
  SetupResult<SignedCertificate> sign_catalog(const CertificateRequest& request,
                                              std::span<const std::string> catalog_paths) override;
  SetupResult<CatalogTrust> verify_catalog(std::string_view catalog_path) override;
  SetupResult<std::optional<CatalogTrust>> verify_catalog_in_new_process(std::string_view catalog_path) override;
  SetupResult<std::optional<CertificateFacts>> find_certificate(MachineStore store, const Thumbprint& thumbprint) override;
  SetupResult<void> add_certificate(MachineStore store, const SignedCertificate& certificate) override;
  SetupResult<void> delete_certificate(MachineStore store, const Thumbprint& thumbprint) override;
  std::string record_location() override;
  SetupResult<std::vector<std::string>> read_certificate_record() override;
  SetupResult<void> write_certificate_record(std::span<const std::string> strings) override;
};

// Every list empty, folders absent, no thumbprint.
std::pair<SimulatedPc, SimulatedTrust> clean_simulated_computer();
// One display device, both store packages, the six rules, both programs running, one phone in
// the cable record with one changed node, one recorded certificate.
std::pair<SimulatedPc, SimulatedTrust> full_simulated_computer(std::string_view install_folder);

}  // namespace lumaro::windows_setup
