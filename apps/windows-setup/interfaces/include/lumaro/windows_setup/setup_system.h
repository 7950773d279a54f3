// SetupSystem: the one table of operations through which every setup step reaches the computer
// (devices, driver store, files, processes, netsh and the cable record), and the records that
// cross it.
//
// Implementations: the real Windows-shaped one (the platform layer), the simulated computer of
// `plan` (answers questions from constants, refuses every change) and the stateful fakes of the
// tests. Steps call it from their one thread, one operation after another; an implementation
// needs no locks. Texts are UTF-8; paths are Windows paths as texts ("C:\Program Files\Lumaro").
// Every operation answers its value or one error text; only is_file, is_folder and sleep_ms
// cannot fail. A `bool` named restart_needed is true when Windows asks for a restart.
// Instance ids, hardware ids and INF names compare without regard to ASCII letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/windows_setup/setup_result.h"

namespace lumaro::windows_setup {

// A device as the device tree shows it, with its children one level deep (a child's own
// children list is always empty).
struct DeviceNode {
  std::string instance_id;
  std::vector<std::string> hardware_ids;    // in Windows' order; empty when unreadable
  std::vector<std::string> compatible_ids;  // same rules
  std::vector<DeviceNode> children;
  std::optional<std::string> service;  // absent when missing or empty
  bool operator==(const DeviceNode&) const = default;
};

// A driver that the cable set-up may put on a USB device node.
struct DriverChoice {
  enum class Kind : std::uint8_t {
    Composite,  // usb.inf, section "Composite.Dev", class USB
    WinUsb,     // winusb.inf, section "WINUSB", class USBDevice
    OwnInf,     // the driver-store copy of aoa-winusb.inf, section "WinUsb_Install", USBDevice
  };
  Kind kind = Kind::WinUsb;
  std::string published_name;  // OwnInf only: the oem INF name, such as oem42.inf

  static DriverChoice composite() { return {Kind::Composite, {}}; }
  static DriverChoice winusb() { return {Kind::WinUsb, {}}; }
  static DriverChoice own_inf(std::string published) { return {Kind::OwnInf, std::move(published)}; }
  bool operator==(const DriverChoice&) const = default;
};

// The INF a choice names in messages: "usb.inf", "winusb.inf" or the published name.
std::string driver_choice_inf(const DriverChoice& choice);
// Its install section: "Composite.Dev", "WINUSB" or "WinUsb_Install".
std::string_view driver_choice_section(const DriverChoice& choice);

// Whether an INF offers a choice's section for a device.
enum class DriverOffer : std::uint8_t {
  Compatible = 0,  // for one of the device's hardware or compatible ids
  ClassOnly = 1,   // only in the driver list of the choice's setup class
  NotOffered = 2,
};

enum class DevicePresence : std::uint8_t {
  Present = 0,  // known and plugged in
  Absent = 1,   // known, not plugged in
  Unknown = 2,  // Windows has no such device
};

struct ProcessEntry {
  std::uint32_t process_id = 0;
  std::string image_path;  // full image path as Windows reports it
  bool operator==(const ProcessEntry&) const = default;
};

// One changed device node under the device it belongs to.
struct CableNode {
  std::string device;
  std::string node;
  bool operator==(const CableNode&) const = default;
};

// The cable record: the devices set up for the cable (value UsbCableDevices) and the changed
// nodes (value UsbCableNodes, each stored as device + "/" + node). Ids compare ignoring ASCII
// case; a record read back may hold entries that `add` would never add.
struct CableRecord {
  std::vector<std::string> devices;
  std::vector<CableNode> nodes;

  // Adds the device (when not listed) and the pair (unless node equals device or the pair is
  // listed); true when anything was appended. Ids are kept in the case given.
  bool add(std::string_view device, std::string_view node);
  // Drops the device's pairs except those of the remaining nodes; then removes the device when
  // keep is false and no node remains, otherwise lists it (once).
  void forget(std::string_view device, bool keep, std::span<const std::string> remaining);
  // The distinct device ids: the devices list first, then devices of pairs not yet listed.
  std::vector<std::string> device_ids() const;
  // The nodes of the pairs of this device whose node differs from it, in record order.
  std::vector<std::string> nodes_of(std::string_view device) const;
  bool empty() const { return devices.empty() && nodes.empty(); }
  bool operator==(const CableRecord&) const = default;
};

// The device setup classes and the WinUSB device interface that the cable set-up writes.
inline constexpr std::string_view usb_class_guid = "{36FC9E60-C465-11CF-8056-444553540000}";
inline constexpr std::string_view usb_device_class_guid = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";
inline constexpr std::string_view winusb_interface_guid = "{014700EC-986C-4F3B-92CB-94CC3D03629E}";

// The table, in its fixed slot order (comments give the slot).
class SetupSystem {
 public:
  virtual ~SetupSystem() = default;

  virtual SetupResult<std::uint32_t> windows_build() = 0;                                      // 0
  // Root-enumerated devices with that hardware id, present or not, in enumeration order.
  virtual SetupResult<std::vector<std::string>> devices_with_hardware_id(std::string_view hardware_id) = 0;  // 1
  // The driver INF names (oem INFs) that those devices use; devices without driver left out.
  virtual SetupResult<std::vector<std::string>> devices_with_driver_inf(std::string_view hardware_id) = 0;   // 2
  // True when Windows has marked the device for removal at the next restart.
  virtual SetupResult<bool> device_status(std::string_view instance_id) = 0;                  // 3
  // A new root-enumerated display device with that hardware id, without driver: its instance id.
  virtual SetupResult<std::string> create_root_device(std::string_view hardware_id) = 0;      // 4
  virtual SetupResult<bool> remove_device(std::string_view instance_id) = 0;                  // 5
  virtual SetupResult<bool> update_driver(std::string_view hardware_id, std::string_view inf_path) = 0;  // 6
  virtual SetupResult<bool> add_driver_package(std::string_view inf_path) = 0;                // 7
  // Published names of the driver-store packages made from an INF of that file name, sorted.
  virtual SetupResult<std::vector<std::string>> list_driver_packages(std::string_view inf_name) = 0;  // 8
  // The package's driver-store folder.
  virtual SetupResult<std::string> driver_store_location(std::string_view published_name) = 0;  // 9
  virtual SetupResult<bool> delete_driver_package(std::string_view published_name) = 0;      // 10
  // netsh.exe of the Windows system folder with these arguments: its exit code.
  virtual SetupResult<std::uint32_t> run_netsh(std::span<const std::string> arguments) = 0;  // 11
  virtual bool is_file(std::string_view path) = 0;                                            // 12
  virtual bool is_folder(std::string_view path) = 0;                                          // 13
  // Empties (or creates) the target folder and copies the listed files into it.
  virtual SetupResult<void> copy_package_folder(std::string_view source, std::string_view target,
                                                std::span<const std::string> file_names) = 0;  // 14
  // Removes the folder with everything in it; a missing folder is success.
  virtual SetupResult<void> remove_folder(std::string_view folder) = 0;                       // 15
  // The running processes whose image is one of the program paths, in Windows' order.
  virtual SetupResult<std::vector<ProcessEntry>> list_processes(std::span<const std::string> program_paths) = 0;  // 16
  virtual SetupResult<void> end_process(std::uint32_t process_id) = 0;                        // 17
  // The device with its children, or nothing when it is not plugged in.
  virtual SetupResult<std::optional<DeviceNode>> device_with_children(std::string_view instance_id) = 0;  // 18
  virtual SetupResult<DriverOffer> offered_drivers(std::string_view instance_id, const DriverChoice& choice) = 0;  // 19
  virtual SetupResult<void> set_device_class(std::string_view instance_id, std::string_view class_guid) = 0;      // 20
  virtual SetupResult<bool> install_driver_on_device(std::string_view instance_id, const DriverChoice& choice,
                                                     DriverOffer offer) = 0;  // 21
  virtual SetupResult<void> write_interface_guids(std::string_view instance_id, std::string_view guid) = 0;  // 22
  virtual SetupResult<bool> restart_device(std::string_view instance_id) = 0;                 // 23
  virtual SetupResult<DevicePresence> locate_device(std::string_view instance_id) = 0;        // 24
  // Removes a USB device, also one that is not plugged in.
  virtual SetupResult<bool> remove_usb_device(std::string_view instance_id) = 0;              // 25
  virtual SetupResult<void> rescan_devices() = 0;                                             // 26
  virtual void sleep_ms(std::uint64_t milliseconds) = 0;                                      // 27
  virtual SetupResult<CableRecord> read_cable_record() = 0;                                   // 28
  // Writes the nodes value, then the devices value; empty lists delete their values.
  virtual SetupResult<void> write_cable_record(const CableRecord& record) = 0;                // 29
};

}  // namespace lumaro::windows_setup
