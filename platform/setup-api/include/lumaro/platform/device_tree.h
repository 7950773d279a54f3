// The device tree and driver store of the sandbox computer: the file devices.json in the
// simulated computer's root, shared by every program that uses the root (lumaro-setup changes it,
// the display driver's device interface is offered only while it holds the driver's device).
//
// A device node has an instance id, a parent (empty for a child of the tree's root), whether it is
// plugged in (present) or only remembered (a phantom), its setup class, hardware and compatible
// ids, its service, the driver INF it uses (a published name such as oem3.inf, or an inbox name
// such as winusb.inf), the values of its hardware key, and a pending removal. The driver store
// lists the published packages: the published name, the INF's original name and the package's
// folder in the store.
//
// Reads and writes take the file's lock ({root}/devices.lock) and replace the file through a
// temporary file and a rename. A root without the file has an empty tree, except for
// display_driver_offered (below). Instance ids and INF names compare without regard to ASCII case.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::platform::setup_api {

inline constexpr const char* kDeviceTreeFile = "devices.json";

struct DeviceEntry {
  std::string id;
  std::string parent;  // empty: a child of the tree's root
  bool present = true;
  std::string class_guid;  // "{4D36E968-E325-11CE-BFC1-08002BE10318}"
  std::string class_name;
  std::string description;
  std::vector<std::string> hardware_ids;
  std::vector<std::string> compatible_ids;
  std::string service;
  std::string driver_inf;      // the INF file name in the Windows INF folder; empty: no driver
  std::string driver_section;  // its install section
  bool removal_pending = false;  // DN_WILL_BE_REMOVED
  std::vector<std::pair<std::string, std::vector<std::string>>> hardware_values;  // REG_MULTI_SZ values
  bool operator==(const DeviceEntry&) const = default;
};

struct StoreEntry {
  std::string published;  // "oem3.inf"
  std::string inf_name;   // "LumaroIdd.inf"
  std::string folder;     // "C:\Windows\System32\DriverStore\FileRepository\lumaroidd.inf_amd64_3"
  bool operator==(const StoreEntry&) const = default;
};

struct DeviceTree {
  std::vector<DeviceEntry> devices;  // in enumeration order
  std::vector<StoreEntry> store;
  bool operator==(const DeviceTree&) const = default;

  DeviceEntry* find(std::string_view id);
  const DeviceEntry* find(std::string_view id) const;
};

bool same_text(std::string_view a, std::string_view b);  // ASCII case folded

// The tree of `root` (empty when the file is missing or unreadable).
DeviceTree read_device_tree(const std::string& root);
// Writes the whole tree; false when the lock cannot be taken or the file cannot be written.
bool write_device_tree(const std::string& root, const DeviceTree& tree);
// Reads, lets `change` edit, and writes back under the file's lock; false when `change` answers
// false (nothing is written), the lock cannot be taken or the file cannot be written.
bool change_device_tree(const std::string& root, const std::function<bool(DeviceTree&)>& change);

// The display driver's hardware id.
inline constexpr std::string_view kDisplayHardwareId = "Root\\LumaroIdd";
// Whether the display driver offers its device interface on this computer: a present device with
// the display hardware id whose driver INF is a published package of the store and that is not
// waiting for its removal. A root without a device tree file is a computer whose driver was set
// up by hand before any setup helper ran: there it is offered.
bool display_driver_offered(const std::string& root);

// Sets up a fresh sandbox computer at `root`: an empty device tree, the inbox INFs usb.inf and
// winusb.inf in C:\Windows\INF, the build number in the registry and the two machine certificate
// stores. False when something cannot be written.
bool prepare_computer(const std::string& root, std::uint32_t build = 19045);

// What every Windows has, added where it is missing: the inbox INFs, the driver store's folder,
// the two machine certificate stores and the build number. The device tree is left as it is (a
// root without one keeps its hand-installed display driver until the first change).
bool ensure_windows_installation(const std::string& root, std::uint32_t build = 19045);

// Puts what the installer ships into the install folder (a Windows path such as
// "C:\Program Files\Lumaro") of the sandbox at `root`: lumaro.exe, lumaro-cast.exe and the two
// driver packages drivers\aoa-winusb (aoa-winusb.inf, aoa-winusb.cat) and drivers\idd
// (LumaroIdd.dll, LumaroIdd.inf, lumaroidd.cat), each catalog unsigned and listing its
// package's files. False when something cannot be written.
bool write_install_folder(const std::string& root, std::string_view install_folder);

}  // namespace lumaro::platform::setup_api
