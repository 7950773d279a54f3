// FakeComputer: a stateful test double of both tables. Unlike the simulated computer of
// `plan`, it applies every change to its state: root display devices with their driver INF, a
// driver store that refuses catalogs whose signer is not in Root, files and folders, catalog
// signers, firewall rules (with the netsh argument lists it was given), processes, USB devices
// with interface nodes, the cable record, two certificate stores and the certificate record.
//
// Scripted behaviour: `fail(op, text)` makes the named operation answer that error every time;
// `restart_on(op)` makes it ask for a restart; `stale_verifies` answers an untrusted root that
// many more times after a certificate reached Root (a stale trust cache in this process).
// sleep_ms only adds to `slept_ms`. Single-threaded, like the steps.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumaro/windows_setup/setup_system.h"
#include "lumaro/windows_setup/setup_trust.h"

namespace lumaro::windows_setup {

class FakeComputer final : public SetupSystem, public SetupTrust {
 public:
  struct RootDevice {
    std::string instance_id;
    std::string hardware_id;
    std::string driver_inf;  // empty: no driver
    bool removing = false;
  };
  struct StorePackage {
    std::string published_name;
    std::string inf_name;
    std::string folder;
  };
  struct UsbDevice {
    DeviceNode node;  // with its interface children
    bool present = true;
  };

  // Installs a shipped install folder: both programs and both packages; the catalogs are signed
  // by `signer` (absent: unsigned).
  void add_install_folder(std::string_view folder, std::optional<Thumbprint> signer = std::nullopt);
  void fail(std::string op, std::string text) { failures_[std::move(op)] = std::move(text); }
  void clear_failure(const std::string& op) { failures_.erase(op); }
  void restart_on(std::string op) { restart_ops_.insert(std::move(op)); }
  // A publisher's certificate already in Root, for shipped signed catalogs.
  void trust_publisher(const Thumbprint& t);

  // --- state, readable and scriptable by tests
  std::uint32_t build = 22631;
  std::set<std::string> files;
  std::set<std::string> folders;
  std::map<std::string, Thumbprint> catalog_signers;  // catalog path → signer; no entry: unsigned
  std::vector<RootDevice> root_devices;
  std::vector<StorePackage> store;
  std::vector<std::string> rules;
  std::vector<std::vector<std::string>> netsh_calls;
  bool netsh_delete_keeps_rule = false;
  std::vector<ProcessEntry> processes;
  std::vector<UsbDevice> usb_devices;
  std::map<std::string, DriverOffer> offers;  // key: upper-case node id + "|" + choice INF
  std::map<std::string, std::string> interface_guids;
  std::vector<std::string> changes;  // one line per change made, in order
  CableRecord cable;
  std::uint64_t slept_ms = 0;
  std::uint64_t clock = 1795737600;
  std::map<MachineStore, std::map<Thumbprint, CertificateFacts>> stores;
  std::vector<std::string> certificate_record;
  int stale_verifies = 0;
  bool new_process_answers = true;

  // SetupSystem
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

  // SetupTrust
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

 private:
  std::optional<std::unexpected<SetupError>> scripted(const std::string& op) const;
  bool restart(const std::string& op) const { return restart_ops_.contains(op); }
  DeviceNode* find_usb_node(std::string_view id, UsbDevice** owner = nullptr);
  CatalogTrust trust_of(std::string_view catalog) const;

  std::map<std::string, std::string> failures_;
  std::set<std::string> restart_ops_;
  std::map<std::string, std::optional<std::string>> original_services_;
  std::map<Thumbprint, CertificateFacts> made_;
  int next_device_ = 0;
  int next_package_ = 41;
  int next_certificate_ = 1;
};

}  // namespace lumaro::windows_setup
