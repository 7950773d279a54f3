// WindowsSystem, WindowsTrust and WindowsSetupHost: the real SetupSystem, SetupTrust and
// SetupHost of `lumaro-setup`, written call by call against the Windows-shaped sandbox of
// platform/ (SetupAPI and the configuration manager over the device tree and driver store,
// CryptoAPI and WinVerifyTrust over the certificate stores, the registry, processes, netsh).
//
// WindowsSystem and WindowsTrust keep no state of their own: every operation opens what it needs
// and lets it go before it returns; what lasts is what the sandbox keeps under its root. They
// are used from the step's one thread. Error texts are the ones each operation documents:
// Windows calls through setup_error_text (or the trust form "{context}: {description} (0x{CODE})"),
// registry calls with "(error {n})", configuration-manager calls with "(CONFIGRET {n})",
// file-system calls with file_system_error_text.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/crypt_trust.h"
#include "lumaro/platform/registry.h"
#include "lumaro/platform/sandbox.h"
#include "lumaro/platform/setup_api.h"
#include "lumaro/windows_setup/setup_host.h"

namespace lumaro::windows_setup {

// The Windows facilities of one sandbox computer.
struct WindowsLayers {
  explicit WindowsLayers(std::string root = {});
  platform::sandbox::Sandbox sandbox;
  platform::crypt_trust::CryptSandbox crypt;
  platform::setup_api::SetupApi setup;
  std::shared_ptr<platform::registry::Registry> registry;
  // The program verify_catalog_in_new_process starts with "verify-catalog --catalog {path}";
  // empty: this program's own file.
  std::string self_program;
};

// What failed, ": ", Windows' text for the code with the code in brackets, the code once more
// and the hint for signature trust or access denied. A Win32 number becomes its HRESULT.
std::string setup_error_text(std::string_view what, std::uint32_t code);
// "{context}: {description} (0x{CODE})".
std::string trust_error_text(std::string_view context, std::uint32_t code);
// Windows' message for a Win32 number and " (os error {n})".
std::string file_system_error_text(std::uint32_t code);

class WindowsSystem final : public SetupSystem {
 public:
  // `err` is the helper's standard error (netsh's echo, the driver-store fallback line).
  WindowsSystem(WindowsLayers& layers, std::ostream& err);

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

 private:
  WindowsLayers& layers_;
  std::ostream& err_;
};

class WindowsTrust final : public SetupTrust {
 public:
  explicit WindowsTrust(WindowsLayers& layers);

  std::uint64_t now() override;
  SetupResult<CatalogSigner> catalog_signer(std::string_view catalog_path) override;
  SetupResult<SignedCertificate> sign_catalog(const CertificateRequest& request,
                                              std::span<const std::string> catalog_paths) override;
  SetupResult<CatalogTrust> verify_catalog(std::string_view catalog_path) override;
  SetupResult<std::optional<CatalogTrust>> verify_catalog_in_new_process(std::string_view catalog_path) override;
  SetupResult<std::optional<CertificateFacts>> find_certificate(MachineStore store,
                                                                const Thumbprint& thumbprint) override;
  SetupResult<void> add_certificate(MachineStore store, const SignedCertificate& certificate) override;
  SetupResult<void> delete_certificate(MachineStore store, const Thumbprint& thumbprint) override;
  std::string record_location() override;
  SetupResult<std::vector<std::string>> read_certificate_record() override;
  SetupResult<void> write_certificate_record(std::span<const std::string> strings) override;

 private:
  SetupResult<Thumbprint> thumbprint_of(const platform::crypt_trust::Certificate& certificate);
  WindowsLayers& layers_;
};

// The host of the sandbox at `root`: on construction it adds what every Windows has where the
// root lacks it (ensure_windows_installation), never the device tree.
class WindowsSetupHost final : public SetupHost {
 public:
  explicit WindowsSetupHost(std::string root, std::ostream& err);

  SetupSystem& system() override { return system_; }
  SetupTrust& trust() override { return trust_; }
  SetupResult<std::string> executable_path() override;
  bool is_elevated() override;
  SetupResult<std::string> full_path(std::string_view path) override;
  SetupResult<std::uint64_t> create_mutex(std::string_view name) override;
  MutexWait wait_mutex(std::uint64_t handle, std::uint32_t milliseconds) override;
  void release_mutex(std::uint64_t handle) override;
  void close_handle(std::uint64_t handle) override;
  void prepare_for_changes() override;

  WindowsLayers& layers() { return layers_; }

 private:
  WindowsLayers layers_;
  WindowsSystem system_;
  WindowsTrust trust_;
  std::map<std::uint64_t, base::UniqueFd> mutexes_;
  std::uint64_t next_handle_ = 0x40;
};

// The host of the sandbox computer at LM_SIM_ROOT (or the default root), writing its own lines
// to standard error.
std::unique_ptr<SetupHost> make_windows_setup_host();

// GetFullPathNameW's lexical rules for a drive path: "/" as "\", "." and empty components
// dropped, ".." taking the previous component away; a relative path is taken from `current`.
std::string full_windows_path(std::string_view path, std::string_view current);

}  // namespace lumaro::windows_setup
