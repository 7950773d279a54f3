// SetupAPI, newdev and the configuration manager of the sandbox computer, over its device tree
// (device_tree.h), its INF folder and its driver store, shaped after the calls the setup helper
// makes: device information sets and their elements, registry properties, install parameters,
// driver lists built from one INF, class installer functions, driver-store packages, and the
// CfgMgr32 device-node queries.
//
// Errors are what GetLastError would give (a Win32 number, SetupAPI's 0xE000xxxx numbers, or the
// HRESULT a trust check set), configuration-manager results a CONFIGRET. Every call can be failed
// through the sandbox's FaultTable under its Windows name (a fault code 0 gives a failure with last
// error 0). The driver store refuses a package whose catalog is missing
// (ERROR_NO_CATALOG_FOR_OEM_INF), unsigned (TRUST_E_NOSIGNATURE), signed by a certificate the
// Root store does not trust (CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING), whose signer is not also in
// TrustedPublisher (ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED), or whose files do not match the
// catalog (TRUST_E_BAD_DIGEST). An object holds only its sandbox; sets are plain values owned by
// the caller. Not synchronised; the tree file has its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/platform/crypt_trust.h"
#include "lumaro/platform/device_tree.h"
#include "lumaro/platform/sandbox.h"
#include "lumaro/platform/win32.h"

namespace lumaro::platform::setup_api {

using win32::Win32Error;
using win32::ConfigRet;
using win32::CR_INVALID_DEVNODE;
using win32::CR_NO_SUCH_DEVNODE;
using win32::CR_SUCCESS;

inline constexpr std::uint32_t DN_WILL_BE_REMOVED = 0x00040000;
inline constexpr std::uint32_t DI_NEEDRESTART = 0x00000080;
inline constexpr std::uint32_t DI_NEEDREBOOT = 0x00000100;
inline constexpr std::uint32_t DI_ENUMSINGLEINF = 0x00010000;
inline constexpr std::uint32_t DI_FLAGSEX_ALLOWEXCLUDEDDRVS = 0x00000800;

enum class Property : std::uint32_t { HardwareId = 1, CompatibleIds = 2, Service = 4, ClassGuid = 8 };  // SPDRP_*
enum class DriverType : std::uint32_t { Class = 1, Compatible = 2 };  // SPDIT_*
enum class InstallFunction : std::uint32_t { Remove = 5, PropertyChange = 0x12, RegisterDevice = 0x19 };  // DIF_*

struct InstallParams {
  std::uint32_t flags = 0;
  std::uint32_t flags_ex = 0;
  std::string driver_path;  // DriverPath, a Windows path
};

// One driver of a built list (SP_DRVINFO_DATA_V2 with its detail's section).
struct DriverInfo {
  std::string inf_path;  // Windows path of the INF
  std::string section;
  std::string description;
  std::string service;
  std::string class_guid;
  bool operator==(const DriverInfo&) const = default;
};

// A device information set (HDEVINFO): its class, its elements and what was set on them.
struct DeviceInfoSet {
  struct Element {
    DeviceEntry device;
    bool registered = true;  // false: made by create_device_info, not yet in the tree
    InstallParams params;
    std::vector<DriverInfo> drivers;
    std::optional<DriverInfo> selected;
    bool class_params = false;  // SetupDiSetClassInstallParamsW was called
  };
  std::string class_guid;
  std::vector<Element> elements;
  InstallParams params;              // the set's own install parameters
  std::vector<DriverInfo> drivers;   // the set's class driver list
};

class SetupApi {
 public:
  SetupApi(sandbox::Sandbox& sandbox, crypt_trust::CryptSandbox& crypt);

  // SetupDiGetClassDevsW(no class, enumerator, DIGCF_ALLCLASSES): every device of the enumerator
  // (the part of the id before its first "\"), present or not.
  std::expected<DeviceInfoSet, Win32Error> get_class_devs(std::string_view enumerator);
  // SetupDiCreateDeviceInfoList with a class GUID (empty: none).
  std::expected<DeviceInfoSet, Win32Error> create_device_info_list(std::string_view class_guid);
  // SetupDiEnumDeviceInfo: ERROR_NO_MORE_ITEMS past the end.
  std::expected<std::size_t, Win32Error> enum_device_info(const DeviceInfoSet& set, std::size_t index);
  // SetupDiOpenDeviceInfoW: adds the device to the set; ERROR_NO_SUCH_DEVINST when unknown.
  std::expected<std::size_t, Win32Error> open_device_info(DeviceInfoSet& set, std::string_view instance_id);
  // SetupDiGetDeviceInstanceIdW.
  std::expected<std::string, Win32Error> get_device_instance_id(const DeviceInfoSet& set, std::size_t element);
  // SetupDiGetDeviceRegistryPropertyW into `buffer`: the REG_MULTI_SZ (or REG_SZ) bytes, the
  // size they need in `required`; ERROR_INSUFFICIENT_BUFFER when they do not fit,
  // ERROR_INVALID_DATA when the device lacks the property.
  std::expected<std::uint32_t, Win32Error> get_device_registry_property(const DeviceInfoSet& set, std::size_t element,
                                                                        Property property,
                                                                        std::span<std::uint8_t> buffer,
                                                                        std::uint32_t& required);
  // SetupDiSetDeviceRegistryPropertyW of the hardware ids (REG_MULTI_SZ bytes) or the class GUID
  // (a NUL-terminated UTF-16 string); a class move is written to the tree at once.
  std::expected<void, Win32Error> set_device_registry_property(DeviceInfoSet& set, std::size_t element,
                                                               Property property, std::span<const std::uint8_t> data);
  // SetupDiGetDevicePropertyW(DEVPKEY_Device_DriverInfPath): the UTF-16 bytes with their NUL and
  // the property type 18; ERROR_NOT_FOUND for a device without a driver.
  std::expected<std::uint32_t, Win32Error> get_driver_inf_path_property(const DeviceInfoSet& set, std::size_t element,
                                                                        std::span<std::uint8_t> buffer,
                                                                        std::uint32_t& required, std::uint32_t& type);
  // SetupDiCreateDeviceInfoW(DICD_GENERATE_ID): a new root device ROOT\{CLASS NAME}\{NNNN}.
  std::expected<std::size_t, Win32Error> create_device_info(DeviceInfoSet& set, std::string_view class_name,
                                                            std::string_view class_guid, std::string_view description);
  // SetupDiCallClassInstaller: DIF_REGISTERDEVICE puts a created device into the tree,
  // DIF_REMOVE takes the device out, DIF_PROPERTYCHANGE restarts it.
  std::expected<void, Win32Error> call_class_installer(InstallFunction function, DeviceInfoSet& set,
                                                       std::size_t element);
  std::expected<void, Win32Error> set_class_install_params(DeviceInfoSet& set, std::size_t element);
  // SetupDiGetDeviceInstallParamsW / SetupDiSetDeviceInstallParamsW, for an element or the set.
  std::expected<InstallParams, Win32Error> get_device_install_params(const DeviceInfoSet& set,
                                                                     std::optional<std::size_t> element);
  std::expected<void, Win32Error> set_device_install_params(DeviceInfoSet& set, std::optional<std::size_t> element,
                                                            const InstallParams& params);
  // SetupDiBuildDriverInfoList from the one INF of DriverPath (DI_ENUMSINGLEINF): the compatible
  // list holds the INF's drivers for one of the device's ids, the class list every driver of
  // the INF whose class is the set's (or the device's).
  std::expected<void, Win32Error> build_driver_info_list(DeviceInfoSet& set, std::optional<std::size_t> element,
                                                         DriverType type);
  // SetupDiEnumDriverInfoW (ERROR_NO_MORE_ITEMS past the end) and SetupDiGetDriverInfoDetailW.
  std::expected<DriverInfo, Win32Error> enum_driver_info(const DeviceInfoSet& set, std::optional<std::size_t> element,
                                                         std::size_t index);
  std::expected<std::string, Win32Error> get_driver_info_detail(const DriverInfo& driver);
  std::expected<void, Win32Error> set_selected_driver(DeviceInfoSet& set, std::size_t element, const DriverInfo& driver);
  // DiInstallDevice with the selected driver: the device uses it (its INF name in the INF
  // folder, service and class); answers the reboot flag.
  std::expected<bool, Win32Error> di_install_device(DeviceInfoSet& set, std::size_t element);
  // SetupDiOpenDevRegKey(DIREG_DEV) and RegSetValueExW of one REG_MULTI_SZ value (a Win32
  // status as RegSetValueExW gives it).
  std::expected<void, Win32Error> open_device_hardware_key(const DeviceInfoSet& set, std::size_t element);
  std::expected<void, Win32Error> set_hardware_value(const DeviceInfoSet& set, std::size_t element,
                                                     std::string_view name, const std::vector<std::string>& texts);
  // DiUninstallDevice: the device leaves the tree; answers the reboot flag.
  std::expected<bool, Win32Error> di_uninstall_device(const DeviceInfoSet& set, std::size_t element);

  // UpdateDriverForPlugAndPlayDevicesW(INSTALLFLAG_FORCE): the package goes into the store and
  // every present device with the hardware id gets its driver (ERROR_NO_SUCH_DEVINST when none
  // has the id); answers the reboot flag.
  std::expected<bool, Win32Error> update_driver_for_plug_and_play_devices(std::string_view hardware_id,
                                                                           std::string_view inf_path);
  // DiInstallDriverW(DIIRFLAG_FORCE_INF): the package into the store; the same package again
  // keeps its published name. Answers the reboot flag.
  std::expected<bool, Win32Error> di_install_driver(std::string_view inf_path);
  // SetupGetInfDriverStoreLocationW: the package's INF inside the store.
  std::expected<std::string, Win32Error> get_inf_driver_store_location(std::string_view published_name);
  // DiUninstallDriverW of a store INF path: the package leaves the store, and its devices lose
  // their driver; answers the reboot flag.
  std::expected<bool, Win32Error> di_uninstall_driver(std::string_view store_inf_path);
  // SetupUninstallOEMInfW(SUOI_FORCEDELETE).
  std::expected<void, Win32Error> uninstall_oem_inf(std::string_view published_name);

  // CfgMgr32: CM_Locate_DevNodeW (an empty id is the tree's root; `phantom` also finds devices
  // that are not plugged in), CM_Get_Child, CM_Get_Sibling, CM_Get_Device_IDW,
  // CM_Get_DevNode_Status, CM_Reenumerate_DevNode. A device node is its instance id.
  ConfigRet locate_devnode(std::string& devnode, std::string_view instance_id, bool phantom);
  ConfigRet get_child(std::string& child, std::string_view devnode);
  ConfigRet get_sibling(std::string& sibling, std::string_view devnode);
  ConfigRet get_device_id(std::string& id, std::string_view devnode);
  ConfigRet get_devnode_status(std::uint32_t& status, std::uint32_t& problem, std::string_view devnode);
  ConfigRet reenumerate_devnode(std::string_view devnode);

  sandbox::Sandbox& sandbox() { return sandbox_; }

 private:
  std::optional<Win32Error> fault(std::string_view op);
  // The package into the store after its trust check; its published name.
  std::expected<std::string, Win32Error> add_to_store(std::string_view inf_path);

  sandbox::Sandbox& sandbox_;
  crypt_trust::CryptSandbox& crypt_;
};

// The INF folder of the sandbox: C:\Windows\INF.
inline constexpr std::string_view kInfFolder = "C:\\Windows\\INF";
inline constexpr std::string_view kStoreFolder = "C:\\Windows\\System32\\DriverStore\\FileRepository";

}  // namespace lumaro::platform::setup_api
