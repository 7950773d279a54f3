/*
 * Emulates the Windows device installation calls on a device tree and driver store kept under a
 * sandbox root. Callers work on a DeviceInfoSet whose elements are snapshots of devices, while
 * lasting changes go through change_device_tree, so a set can lag behind the tree. A new device is
 * created in a set, given its hardware IDs, registered, matched against an INF, given a selected
 * driver and then installed. Installing from outside the INF folder first passes through
 * add_to_store, which checks the package's catalog and publisher. The API calls ask for an
 * injected fault before doing their work, which lets a test make a chosen step fail.
 */
#include "lumaro/platform/setup_api.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "lumaro/base/ascii.h"
#include "lumaro/base/utf16.h"
#include "lumaro/platform/inf_model.h"

namespace lumaro::platform::setup_api {

namespace fs = std::filesystem;
using namespace win32;

namespace {

// Stands for the root of the tree, which is what locate_devnode gives for an empty ID. Devices
// directly below it have an empty parent in the tree, so get_child translates between the two.
constexpr std::string_view kRootNode = "HTREE\\ROOT\\0";

// "USB\\VID_1\\5" gives "USB". An ID without a backslash is returned whole, since substr accepts
// npos as a length.
std::string enumerator_of(std::string_view id) { return std::string(id.substr(0, id.find('\\'))); }

// Encodes registry string data. Each text gets its own terminator and a multi-string gets one more
// at the end: "AB" takes 6 bytes as a single string and 8 as a multi-string.
std::vector<std::uint8_t> utf16_bytes(const std::vector<std::string>& texts, bool multi) {
  std::u16string wide;
  for (const auto& t : texts) {
    wide += base::utf8_to_utf16(t);
    wide.push_back(u'\0');
  }
  if (multi) wide.push_back(u'\0');
  return base::utf16le_bytes(wide);
}

// Reverses utf16_bytes for a multi-string. The first empty piece is the list's end mark, so
// whatever follows it is ignored, and a last text without a terminator is still accepted.
std::vector<std::string> multi_sz_texts(std::span<const std::uint8_t> data) {
  std::vector<std::string> out;
  const std::u16string wide = base::utf16le_units(data);
  std::size_t start = 0;
  while (start < wide.size()) {
    const auto nul = wide.find(u'\0', start);
    const std::u16string piece = wide.substr(start, nul == std::u16string::npos ? std::u16string::npos : nul - start);
    if (piece.empty()) break;
    out.push_back(base::utf16_to_utf8_lossy(piece));
    if (nul == std::u16string::npos) break;
    start = nul + 1;
  }
  return out;
}

// Sets the needed size before it checks the buffer, so a caller can pass an empty buffer, read
// `required` from the ERROR_INSUFFICIENT_BUFFER failure and call again. Sizes are in bytes, and
// nothing is copied unless all of it fits.
std::expected<std::uint32_t, Win32Error> copy_out(const std::vector<std::uint8_t>& data, std::span<std::uint8_t> buffer,
                                                  std::uint32_t& required) {
  required = static_cast<std::uint32_t>(data.size());
  if (buffer.size() < data.size()) return std::unexpected(ERROR_INSUFFICIENT_BUFFER);
  std::copy(data.begin(), data.end(), buffer.begin());
  return required;
}

// Splits by hand on both separators, because std::filesystem treats a backslash as an ordinary
// character on non-Windows hosts. "C:\\drv\\bus.inf" gives "bus.inf", and folder_of gives
// "C:\\drv".
std::string file_name_of(std::string_view windows_path) {
  const auto slash = windows_path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? windows_path : windows_path.substr(slash + 1));
}

std::string folder_of(std::string_view windows_path) {
  const auto slash = windows_path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? std::string_view() : windows_path.substr(0, slash));
}

// An unreadable file is nullopt and an empty one is an empty string. add_to_store relies on the
// difference when it compares optionals: a stored INF that can't be read never equals the one
// being added.
std::optional<std::string> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file in `folder` named `name` without regard to ASCII case.
std::optional<std::string> find_in(const std::string& folder, std::string_view name) {
  // With the error code overload a folder that is missing gives an empty iteration instead of an
  // exception, so the result is simply nullopt.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (same_text(entry.path().filename().string(), name)) return entry.path().string();
  }
  return std::nullopt;
}

// A hit on a hardware ID and a hit on a compatible ID count the same; no rank is worked out.
bool matches_any(const std::vector<std::string>& ids, const DeviceEntry& d) {
  for (const auto& id : ids) {
    for (const auto& h : d.hardware_ids) {
      if (same_text(id, h)) return true;
    }
    for (const auto& c : d.compatible_ids) {
      if (same_text(id, c)) return true;
    }
  }
  return false;
}

// Collects the whole subtree first and erases afterwards, so tree.devices doesn't change while it
// is being scanned.
void remove_with_children(DeviceTree& tree, std::string_view id) {
  std::vector<std::string> gone{std::string(id)};
  // The list grows while it is walked, so grandchildren are found too: removing A adds its child
  // B, and B's turn then adds C. An index is used because push_back may move the strings and would
  // invalidate iterators.
  for (std::size_t i = 0; i < gone.size(); ++i) {
    for (const auto& d : tree.devices) {
      if (same_text(d.parent, gone[i])) gone.push_back(d.id);
    }
  }
  std::erase_if(tree.devices, [&](const DeviceEntry& d) {
    return std::any_of(gone.begin(), gone.end(), [&](const std::string& g) { return same_text(g, d.id); });
  });
}

}  // namespace

SetupApi::SetupApi(sandbox::Sandbox& sandbox, crypt_trust::CryptSandbox& crypt) : sandbox_(sandbox), crypt_(crypt) {}

// Gives the error planned for this operation name, or nothing when the call should go ahead. The
// names are keys that whoever plans a fault must match exactly, so renaming one here disconnects
// its faults.
std::optional<Win32Error> SetupApi::fault(std::string_view op) { return sandbox_.faults().take(op); }

// Lists devices whose ID starts with the given enumerator, without regard to whether they are
// present. The elements are copies marked as registered, because they came from the tree.
std::expected<DeviceInfoSet, Win32Error> SetupApi::get_class_devs(std::string_view enumerator) {
  if (auto f = fault("SetupDiGetClassDevsW")) return std::unexpected(*f);
  DeviceInfoSet set;
  for (const auto& d : read_device_tree(sandbox_.root()).devices) {
    if (same_text(enumerator_of(d.id), enumerator)) set.elements.push_back({d, true, {}, {}, {}, false});
  }
  return set;
}

std::expected<DeviceInfoSet, Win32Error> SetupApi::create_device_info_list(std::string_view class_guid) {
  if (auto f = fault("SetupDiCreateDeviceInfoList")) return std::unexpected(*f);
  DeviceInfoSet set;
  set.class_guid = std::string(class_guid);
  return set;
}

// An element is addressed by its index, so a valid index is its own answer. ERROR_NO_MORE_ITEMS is
// the normal end of a caller's loop that counts up from 0.
std::expected<std::size_t, Win32Error> SetupApi::enum_device_info(const DeviceInfoSet& set, std::size_t index) {
  if (auto f = fault("SetupDiEnumDeviceInfo")) return std::unexpected(*f);
  if (index >= set.elements.size()) return std::unexpected(ERROR_NO_MORE_ITEMS);
  return index;
}

// Appends a snapshot and returns its index. Opening the same device twice gives two independent
// elements. Indexes handed out earlier keep their meaning because elements are only added at the
// end.
std::expected<std::size_t, Win32Error> SetupApi::open_device_info(DeviceInfoSet& set, std::string_view instance_id) {
  if (auto f = fault("SetupDiOpenDeviceInfoW")) return std::unexpected(*f);
  const DeviceTree tree = read_device_tree(sandbox_.root());
  const DeviceEntry* d = tree.find(instance_id);
  if (!d) return std::unexpected(ERROR_NO_SUCH_DEVINST);
  set.elements.push_back({*d, true, {}, {}, {}, false});
  return set.elements.size() - 1;
}

std::expected<std::string, Win32Error> SetupApi::get_device_instance_id(const DeviceInfoSet& set,
                                                                        std::size_t element) {
  if (auto f = fault("SetupDiGetDeviceInstanceIdW")) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  return set.elements[element].device.id;
}

// Answers from the element's snapshot, not from the current tree. A property that holds nothing is
// reported as ERROR_INVALID_DATA instead of an empty string.
std::expected<std::uint32_t, Win32Error> SetupApi::get_device_registry_property(const DeviceInfoSet& set,
                                                                                std::size_t element, Property property,
                                                                                std::span<std::uint8_t> buffer,
                                                                                std::uint32_t& required) {
  // Cleared up front so that a failure before copy_out leaves 0 here and can't be mistaken for a
  // size to allocate.
  required = 0;
  if (auto f = fault("SetupDiGetDeviceRegistryPropertyW")) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  const DeviceEntry& d = set.elements[element].device;
  switch (property) {
    case Property::HardwareId:
      if (d.hardware_ids.empty()) return std::unexpected(ERROR_INVALID_DATA);
      return copy_out(utf16_bytes(d.hardware_ids, true), buffer, required);
    case Property::CompatibleIds:
      if (d.compatible_ids.empty()) return std::unexpected(ERROR_INVALID_DATA);
      return copy_out(utf16_bytes(d.compatible_ids, true), buffer, required);
    case Property::Service:
      if (d.service.empty()) return std::unexpected(ERROR_INVALID_DATA);
      return copy_out(utf16_bytes({d.service}, false), buffer, required);
    case Property::ClassGuid:
      if (d.class_guid.empty()) return std::unexpected(ERROR_INVALID_DATA);
      return copy_out(utf16_bytes({d.class_guid}, false), buffer, required);
  }
  return std::unexpected(ERROR_INVALID_PARAMETER);
}

// Accepts only the hardware IDs and the class GUID; other properties are refused before anything
// is changed. The snapshot is updated first, and the tree follows if the device is already in it.
std::expected<void, Win32Error> SetupApi::set_device_registry_property(DeviceInfoSet& set, std::size_t element,
                                                                       Property property,
                                                                       std::span<const std::uint8_t> data) {
  if (auto f = fault("SetupDiSetDeviceRegistryPropertyW")) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  auto& e = set.elements[element];
  if (property == Property::HardwareId) {
    e.device.hardware_ids = multi_sz_texts(data);
  } else if (property == Property::ClassGuid) {
    std::u16string wide = base::utf16le_units(data);
    // The data normally carries its terminator, which must not become part of the stored GUID or
    // later text comparisons would fail.
    if (auto nul = wide.find(u'\0'); nul != std::u16string::npos) wide.resize(nul);
    e.device.class_guid = base::utf16_to_utf8_lossy(wide);
  } else {
    return std::unexpected(ERROR_INVALID_PARAMETER);
  }
  // An element that isn't registered has no entry in the tree yet. Its values wait in the snapshot
  // until DIF_REGISTERDEVICE copies the whole device over.
  if (!e.registered) return {};
  const DeviceEntry changed = e.device;
  const bool written = change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
    DeviceEntry* d = tree.find(changed.id);
    // The device may have been removed since the snapshot was taken; the caller then gets
    // ERROR_NO_SUCH_DEVINST.
    if (!d) return false;
    d->hardware_ids = changed.hardware_ids;
    d->class_guid = changed.class_guid;
    return true;
  });
  if (!written) return std::unexpected(ERROR_NO_SUCH_DEVINST);
  return {};
}

std::expected<std::uint32_t, Win32Error> SetupApi::get_driver_inf_path_property(const DeviceInfoSet& set,
                                                                                std::size_t element,
                                                                                std::span<std::uint8_t> buffer,
                                                                                std::uint32_t& required,
                                                                                std::uint32_t& type) {
  required = 0;
  type = 18;
  if (auto f = fault("SetupDiGetDevicePropertyW")) return std::unexpected(*f);
  // The number given with this fault is not an error but the property type to report. The call
  // goes on normally, so a caller's handling of an unexpected type can be exercised.
  if (auto t = fault("SetupDiGetDevicePropertyW:Type")) type = *t;
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  const DeviceEntry& d = set.elements[element].device;
  if (d.driver_inf.empty()) return std::unexpected(ERROR_NOT_FOUND);
  return copy_out(utf16_bytes({d.driver_inf}, false), buffer, required);
}

// Adds a device to the set only; the tree learns of it when call_class_installer registers it. The
// ID is built from the upper-case class name and the first free four-digit number.
std::expected<std::size_t, Win32Error> SetupApi::create_device_info(DeviceInfoSet& set, std::string_view class_name,
                                                                    std::string_view class_guid,
                                                                    std::string_view description) {
  if (auto f = fault("SetupDiCreateDeviceInfoW")) return std::unexpected(*f);
  const DeviceTree tree = read_device_tree(sandbox_.root());
  std::string id;
  for (unsigned n = 0; n < 10000; ++n) {
    id = fmt::format("ROOT\\{}\\{:04}", base::ascii_upper(class_name), n);
    // The set has to be searched as well as the tree, because unregistered elements exist only
    // there. If the tree holds ROOT\\NET\\0000 and the set holds ROOT\\NET\\0001, the new device
    // becomes ROOT\\NET\\0002.
    const bool in_set = std::any_of(set.elements.begin(), set.elements.end(),
                                    [&](const auto& e) { return same_text(e.device.id, id); });
    if (!tree.find(id) && !in_set) break;
  }
  DeviceEntry d;
  d.id = id;
  d.class_name = std::string(class_name);
  d.class_guid = std::string(class_guid);
  d.description = std::string(description);
  set.elements.push_back({d, false, {}, {}, {}, false});
  return set.elements.size() - 1;
}

// Runs one installer function on an element. The function's name is part of the fault key, so
// registration, removal and property change can be made to fail separately.
std::expected<void, Win32Error> SetupApi::call_class_installer(InstallFunction function, DeviceInfoSet& set,
                                                               std::size_t element) {
  const char* name = function == InstallFunction::RegisterDevice ? "DIF_REGISTERDEVICE"
                     : function == InstallFunction::Remove       ? "DIF_REMOVE"
                                                                 : "DIF_PROPERTYCHANGE";
  if (auto f = fault(fmt::format("SetupDiCallClassInstaller:{}", name))) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  auto& e = set.elements[element];
  // Reports a needed restart the way callers look for it, through the flags from
  // get_device_install_params. It is added with OR to keep the flags set earlier, and it is set
  // before the function runs, so it is there even if that fails.
  if (fault("DeviceNeedsRestart")) e.params.flags |= DI_NEEDRESTART;
  switch (function) {
    case InstallFunction::RegisterDevice: {
      // Registering the same element twice is a misuse of the element, whereas finding its ID in
      // the tree means another element or set got there first; the two cases return different
      // errors.
      if (e.registered) return std::unexpected(ERROR_INVALID_PARAMETER);
      const bool written = change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
        if (tree.find(e.device.id)) return false;
        tree.devices.push_back(e.device);
        return true;
      });
      if (!written) return std::unexpected(ERROR_ALREADY_EXISTS);
      e.registered = true;
      return {};
    }
    // Takes the device and everything below it out of the tree. The element stays in the set so
    // that other indexes don't shift, and it keeps its registered mark, so a second removal is
    // caught by the lookup in the tree.
    case InstallFunction::Remove: {
      if (!e.registered) return std::unexpected(ERROR_NO_SUCH_DEVINST);
      const bool written = change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
        if (!tree.find(e.device.id)) return false;
        remove_with_children(tree, e.device.id);
        return true;
      });
      if (!written) return std::unexpected(ERROR_NO_SUCH_DEVINST);
      return {};
    }
    case InstallFunction::PropertyChange:
      // Both checks are needed: the mark rules out devices that were never registered, and the
      // fresh read rules out those removed since. Nothing is changed in the tree.
      if (!e.registered || !read_device_tree(sandbox_.root()).find(e.device.id)) {
        return std::unexpected(ERROR_NO_SUCH_DEVINST);
      }
      return {};
  }
  return {};
}

// Keeps only the fact that parameters were set for this element, not their content.
std::expected<void, Win32Error> SetupApi::set_class_install_params(DeviceInfoSet& set, std::size_t element) {
  if (auto f = fault("SetupDiSetClassInstallParamsW")) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  set.elements[element].class_params = true;
  return {};
}

// Without an element the set's own parameters are meant; these are separate from those of its
// elements, and neither falls back to the other.
std::expected<InstallParams, Win32Error> SetupApi::get_device_install_params(const DeviceInfoSet& set,
                                                                             std::optional<std::size_t> element) {
  if (auto f = fault("SetupDiGetDeviceInstallParamsW")) return std::unexpected(*f);
  if (!element) return set.params;
  if (*element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  return set.elements[*element].params;
}

// Replaces the whole structure, flags included. A caller that wants to keep a flag such as
// DI_NEEDRESTART has to read the parameters first, change them and write them back.
std::expected<void, Win32Error> SetupApi::set_device_install_params(DeviceInfoSet& set,
                                                                    std::optional<std::size_t> element,
                                                                    const InstallParams& params) {
  if (auto f = fault("SetupDiSetDeviceInstallParamsW")) return std::unexpected(*f);
  if (!element) {
    set.params = params;
    return {};
  }
  if (*element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  set.elements[*element].params = params;
  return {};
}

// Fills the driver list of an element, or of the set, from the single INF named in the install
// parameters. set_device_install_params must therefore come first, with DI_ENUMSINGLEINF and a
// driver path, and on the same target as this call.
std::expected<void, Win32Error> SetupApi::build_driver_info_list(DeviceInfoSet& set,
                                                                 std::optional<std::size_t> element, DriverType type) {
  if (auto f = fault("SetupDiBuildDriverInfoList")) return std::unexpected(*f);
  if (element && *element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  const InstallParams& params = element ? set.elements[*element].params : set.params;
  if ((params.flags & DI_ENUMSINGLEINF) == 0 || params.driver_path.empty()) {
    return std::unexpected(ERROR_INVALID_PARAMETER);
  }
  // A compatible list is matched against a device's IDs, so it needs an element. The loop below
  // relies on this check when it dereferences `element` for that type.
  if (type == DriverType::Compatible && !element) return std::unexpected(ERROR_INVALID_PARAMETER);
  const auto inf = read_inf(sandbox_.local(params.driver_path));
  if (!inf) return std::unexpected(ERROR_FILE_NOT_FOUND);
  std::vector<DriverInfo> list;
  const std::string& wanted_class = element ? set.elements[*element].device.class_guid : set.class_guid;
  for (const auto& d : inf->drivers) {
    // Compatible drivers are chosen one by one by ID. For a class list the GUID belongs to the INF
    // as a whole, so either all of its drivers are taken or none. The list keeps the INF's order,
    // and it replaces the earlier list instead of adding to it.
    const bool take = type == DriverType::Compatible ? matches_any(d.ids, set.elements[*element].device)
                                                     : same_text(inf->class_guid, wanted_class);
    if (take) list.push_back(DriverInfo{params.driver_path, d.section, d.description, d.service, inf->class_guid});
  }
  (element ? set.elements[*element].drivers : set.drivers) = std::move(list);
  return {};
}

// Reads the list made by build_driver_info_list for the same target. Before that call the list is
// empty, so index 0 already gives ERROR_NO_MORE_ITEMS.
std::expected<DriverInfo, Win32Error> SetupApi::enum_driver_info(const DeviceInfoSet& set,
                                                                 std::optional<std::size_t> element,
                                                                 std::size_t index) {
  if (auto f = fault("SetupDiEnumDriverInfoW")) return std::unexpected(*f);
  if (element && *element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  const auto& list = element ? set.elements[*element].drivers : set.drivers;
  if (index >= list.size()) return std::unexpected(ERROR_NO_MORE_ITEMS);
  return list[index];
}

// The section name was stored when the list was built, so the INF isn't opened again.
std::expected<std::string, Win32Error> SetupApi::get_driver_info_detail(const DriverInfo& driver) {
  if (auto f = fault("SetupDiGetDriverInfoDetailW")) return std::unexpected(*f);
  return driver.section;
}

// Stores a copy of the driver, so building the list again later doesn't disturb the selection that
// di_install_device uses.
std::expected<void, Win32Error> SetupApi::set_selected_driver(DeviceInfoSet& set, std::size_t element,
                                                              const DriverInfo& driver) {
  if (auto f = fault("SetupDiSetSelectedDriverW")) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  set.elements[element].selected = driver;
  return {};
}

// Binds the selected driver to the device in the tree; set_selected_driver has to come first. On
// success the value tells whether a restart is needed, which is true only when that fault is
// planned.
std::expected<bool, Win32Error> SetupApi::di_install_device(DeviceInfoSet& set, std::size_t element) {
  if (auto f = fault("DiInstallDevice")) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  auto& e = set.elements[element];
  if (!e.selected) return std::unexpected(ERROR_NO_DRIVER_SELECTED);
  std::string inf_name = file_name_of(e.selected->inf_path);
  // An INF already in the INF folder is published, and its file name is used as it is. One from
  // elsewhere, such as C:\\drv\\bus.inf, goes through the store first, and the device then refers
  // to the published name, for example oem3.inf.
  if (!same_text(folder_of(e.selected->inf_path), kInfFolder)) {
    auto published = add_to_store(e.selected->inf_path);
    if (!published) return std::unexpected(published.error());
    inf_name = *published;
  }
  const DriverInfo driver = *e.selected;
  const bool written = change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
    DeviceEntry* d = tree.find(e.device.id);
    if (!d) return false;
    d->driver_inf = inf_name;
    d->driver_section = driver.section;
    d->service = driver.service;
    d->class_guid = driver.class_guid;
    // Refreshes the snapshot from the tree entry, so that property reads on this element show the
    // new driver without opening the device again.
    e.device = *d;
    return true;
  });
  if (!written) return std::unexpected(ERROR_NO_SUCH_DEVINST);
  return fault("DeviceNeedsRestart").has_value();
}

// Only checks the index; there is no handle to hand out, and set_hardware_value finds the device
// by itself.
std::expected<void, Win32Error> SetupApi::open_device_hardware_key(const DeviceInfoSet& set, std::size_t element) {
  if (auto f = fault("SetupDiOpenDevRegKey")) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  return {};
}

// Writes to the tree and leaves the element's snapshot alone. The device must already be
// registered, or the lookup fails with ERROR_FILE_NOT_FOUND.
std::expected<void, Win32Error> SetupApi::set_hardware_value(const DeviceInfoSet& set, std::size_t element,
                                                             std::string_view name,
                                                             const std::vector<std::string>& texts) {
  if (auto f = fault("RegSetValueExW:DeviceInterfaceGUIDs")) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  const std::string id = set.elements[element].device.id;
  const bool written = change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
    DeviceEntry* d = tree.find(id);
    if (!d) return false;
    // Removing the old value first makes this a replacement. Names are compared without regard to
    // case, so one name can't end up stored under two spellings.
    std::erase_if(d->hardware_values, [&](const auto& v) { return same_text(v.first, name); });
    d->hardware_values.emplace_back(std::string(name), texts);
    return true;
  });
  if (!written) return std::unexpected(ERROR_FILE_NOT_FOUND);
  return {};
}

// Removes the device with its children, like DIF_REMOVE, but needs no registered mark: an element
// that was never registered fails because its ID isn't in the tree. The set is const and keeps its
// element.
std::expected<bool, Win32Error> SetupApi::di_uninstall_device(const DeviceInfoSet& set, std::size_t element) {
  if (auto f = fault("DiUninstallDevice")) return std::unexpected(*f);
  if (element >= set.elements.size()) return std::unexpected(ERROR_INVALID_PARAMETER);
  const std::string id = set.elements[element].device.id;
  const bool written = change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
    if (!tree.find(id)) return false;
    remove_with_children(tree, id);
    return true;
  });
  if (!written) return std::unexpected(ERROR_NO_SUCH_DEVINST);
  return fault("DeviceNeedsRestart").has_value();
}

// Checks a driver package, copies it into the store and returns its published name. The checks run
// from catalog to signature to publisher to files, and all of them come before the first copy, so
// a refused package leaves no trace on disk.
std::expected<std::string, Win32Error> SetupApi::add_to_store(std::string_view inf_path) {
  const std::string local_inf = sandbox_.local(inf_path);
  const auto inf_bytes = read_bytes(local_inf);
  if (!inf_bytes) return std::unexpected(ERROR_FILE_NOT_FOUND);
  const InfModel model = parse_inf(*inf_bytes);
  const std::string folder = fs::path(local_inf).parent_path().string();
  // An INF that names no catalog and one whose catalog file is absent end in the same error. The
  // search ignores case because the INF's spelling may differ from the file's.
  const auto catalog = model.catalog.empty() ? std::nullopt : find_in(folder, model.catalog);
  if (!catalog) return std::unexpected(ERROR_NO_CATALOG_FOR_OEM_INF);
  const crypt_trust::TrustState trust = crypt_.verify_trust(*catalog);
  if (trust.result != 0) return std::unexpected(trust.result);
  const auto publishers = crypt_.open_store("TrustedPublisher", true);
  // A good signature isn't enough: the first certificate of the chain must also be in the
  // TrustedPublisher store. The chain is tested for emptiness before front() is called.
  if (!publishers || trust.chain.empty() || !crypt_.find_by_sha1(*publishers, crypt_trust::sha1_of(trust.chain.front()))) {
    return std::unexpected(ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED);
  }
  if (auto checked = crypt_trust::check_catalog_files(*catalog, folder); !checked) return std::unexpected(checked.error());
  const auto catalog_bytes = read_bytes(*catalog);
  const std::string inf_name = file_name_of(inf_path);
  const std::string inf_folder = sandbox_.local(kInfFolder);
  // The callback below can return only a bool, so the name and the error leave it through these
  // two variables.
  std::string published;
  Win32Error failure = 0;
  const bool changed = change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
    // The same package again keeps its published name.
    for (const auto& s : tree.store) {
      if (!same_text(s.inf_name, inf_name)) continue;
      const std::string stored = sandbox_.local(s.folder);
      const auto stored_catalog = find_in(stored, model.catalog);
      // Both the INF and the catalog must be identical byte for byte. The same INF with a new
      // catalog counts as a different package and gets its own name and folder.
      if (read_bytes(stored + "/" + s.inf_name) == inf_bytes && stored_catalog &&
          read_bytes(*stored_catalog) == catalog_bytes) {
        published = s.published;
        return false;
      }
    }
    // Takes the lowest number with no file in the INF folder: with oem0.inf and oem2.inf there,
    // the new name is oem1.inf. Numbers of removed packages are thus used again.
    unsigned n = 0;
    while (find_in(inf_folder, fmt::format("oem{}.inf", n))) ++n;
    published = fmt::format("oem{}.inf", n);
    // The published name goes into the hash so that packages with equal catalogs still get
    // different input. std::hash differs between library implementations, so take the path from
    // StoreEntry::folder and don't compute it again.
    const std::string store_folder = fmt::format("{}\\{}_amd64_{:x}", kStoreFolder, base::ascii_lower(inf_name),
                                                 std::hash<std::string>{}(*catalog_bytes + published) & 0xFFFFFFFF);
    const std::string local_store = sandbox_.local(store_folder);
    std::error_code ec;
    // An error here isn't checked at once, because the first copy below fails without the folder
    // and reports it.
    fs::create_directories(local_store, ec);
    // The store gets the files the catalog lists, plus the INF and the catalog itself. If the INF
    // is listed too, it is copied twice, which overwrite_existing allows.
    std::vector<std::string> files = crypt_trust::catalog_file_names(*catalog);
    files.push_back(inf_name);
    files.push_back(fs::path(*catalog).filename().string());
    for (const auto& f : files) {
      fs::copy_file(folder + "/" + f, local_store + "/" + f, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        failure = ERROR_ACCESS_DENIED;
        return false;
      }
    }
    fs::create_directories(inf_folder, ec);
    fs::copy_file(local_inf, inf_folder + "/" + published, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      failure = ERROR_ACCESS_DENIED;
      return false;
    }
    // Recorded last, so that a failed copy doesn't leave an entry for an incomplete package.
    tree.store.push_back(StoreEntry{published, inf_name, store_folder});
    return true;
  });
  if (failure != 0) return std::unexpected(failure);
  // A reused package also comes back without a change, but with its name set, so it passes on to
  // the normal return.
  if (!changed && published.empty()) return std::unexpected(ERROR_ACCESS_DENIED);
  return published;
}

// Installs a package on every present device with the given hardware ID. The INF must list the ID
// and such a device must exist before the package is added, so a call with nothing to update
// leaves the store as it was.
std::expected<bool, Win32Error> SetupApi::update_driver_for_plug_and_play_devices(std::string_view hardware_id,
                                                                                   std::string_view inf_path) {
  if (auto f = fault("UpdateDriverForPlugAndPlayDevicesW")) return std::unexpected(*f);
  const auto model = read_inf(sandbox_.local(inf_path));
  if (!model) return std::unexpected(ERROR_FILE_NOT_FOUND);
  // Points into model->drivers, which stays alive and unchanged until the end of this function.
  const InfDriver* driver = nullptr;
  for (const auto& d : model->drivers) {
    for (const auto& id : d.ids) {
      if (same_text(id, hardware_id)) driver = &d;
    }
  }
  if (!driver) return std::unexpected(ERROR_NO_COMPAT_DRIVERS);
  bool any = false;
  for (const auto& d : read_device_tree(sandbox_.root()).devices) {
    if (!d.present) continue;
    for (const auto& h : d.hardware_ids) any = any || same_text(h, hardware_id);
  }
  if (!any) return std::unexpected(ERROR_NO_SUCH_DEVINST);
  auto published = add_to_store(inf_path);
  if (!published) return std::unexpected(published.error());
  const bool written = change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
    for (auto& d : tree.devices) {
      if (!d.present) continue;
      // Only hardware IDs count here; a device that has the ID just among its compatible IDs keeps
      // its driver.
      if (std::none_of(d.hardware_ids.begin(), d.hardware_ids.end(),
                       [&](const std::string& h) { return same_text(h, hardware_id); })) {
        continue;
      }
      d.driver_inf = *published;
      d.driver_section = driver->section;
      d.service = driver->service;
      d.class_guid = model->class_guid;
      d.class_name = model->class_name;
    }
    return true;
  });
  if (!written) return std::unexpected(ERROR_ACCESS_DENIED);
  return fault("DeviceNeedsRestart").has_value();
}

// Puts the package into the store and leaves the drivers of existing devices as they are.
std::expected<bool, Win32Error> SetupApi::di_install_driver(std::string_view inf_path) {
  if (auto f = fault("DiInstallDriverW")) return std::unexpected(*f);
  auto published = add_to_store(inf_path);
  if (!published) return std::unexpected(published.error());
  return fault("DeviceNeedsRestart").has_value();
}

// Maps a name such as oem3.inf to the INF's path inside the store, joined in the same form that
// di_uninstall_driver compares against.
std::expected<std::string, Win32Error> SetupApi::get_inf_driver_store_location(std::string_view published_name) {
  if (auto f = fault("SetupGetInfDriverStoreLocationW")) return std::unexpected(*f);
  for (const auto& s : read_device_tree(sandbox_.root()).store) {
    if (same_text(s.published, published_name)) return s.folder + "\\" + s.inf_name;
  }
  return std::unexpected(ERROR_FILE_NOT_FOUND);
}

namespace {

// Takes the package out of the store: its folder, its INF in the INF folder, and the driver of
// every device that used it.
bool drop_package(const sandbox::Sandbox& sandbox, DeviceTree& tree, const StoreEntry& entry) {
  // File errors are ignored on purpose of order: the tree entry goes away even when the folder or
  // the INF is already gone.
  std::error_code ec;
  fs::remove_all(sandbox.local(entry.folder), ec);
  if (auto inf = find_in(sandbox.local(kInfFolder), entry.published)) fs::remove(*inf, ec);
  for (auto& d : tree.devices) {
    // Devices refer to their package by its published name, so that is the key to clear by. The
    // devices themselves stay in the tree, without a driver.
    if (same_text(d.driver_inf, entry.published)) {
      d.driver_inf.clear();
      d.driver_section.clear();
      d.service.clear();
    }
  }
  std::erase(tree.store, entry);
  return true;
}

}  // namespace

// Removes a package given the path of its INF inside the store, as returned by
// get_inf_driver_store_location. The false on success means that no restart is needed.
std::expected<bool, Win32Error> SetupApi::di_uninstall_driver(std::string_view store_inf_path) {
  if (auto f = fault("DiUninstallDriverW")) return std::unexpected(*f);
  bool found = false;
  change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
    for (const auto& s : tree.store) {
      if (same_text(s.folder + "\\" + s.inf_name, store_inf_path)) {
        found = true;
        // A copy is passed because drop_package erases from tree.store, and a reference to an
        // element there would change under it. Returning at once matters as well, since the erase
        // invalidates the loop.
        return drop_package(sandbox_, tree, StoreEntry(s));
      }
    }
    return false;
  });
  if (!found) return std::unexpected(ERROR_FILE_NOT_FOUND);
  return false;
}

// Does the same removal as di_uninstall_driver but finds the package by its published name, and
// reports an unknown name with its own error.
std::expected<void, Win32Error> SetupApi::uninstall_oem_inf(std::string_view published_name) {
  if (auto f = fault("SetupUninstallOEMInfW")) return std::unexpected(*f);
  bool found = false;
  change_device_tree(sandbox_.root(), [&](DeviceTree& tree) {
    for (const auto& s : tree.store) {
      if (same_text(s.published, published_name)) {
        found = true;
        return drop_package(sandbox_, tree, StoreEntry(s));
      }
    }
    return false;
  });
  if (!found) return std::unexpected(ERROR_NOT_AN_INSTALLED_OEM_INF);
  return {};
}

// Finds a device node by instance ID. Absent devices are found only with `phantom`, which also has
// its own fault key so that the two kinds of lookup can fail separately.
ConfigRet SetupApi::locate_devnode(std::string& devnode, std::string_view instance_id, bool phantom) {
  if (auto f = fault(phantom ? "CM_Locate_DevNodeW:Phantom" : "CM_Locate_DevNodeW")) return *f;
  if (instance_id.empty()) {
    devnode = std::string(kRootNode);
    return CR_SUCCESS;
  }
  const DeviceTree tree = read_device_tree(sandbox_.root());
  const DeviceEntry* d = tree.find(instance_id);
  if (!d || (!d->present && !phantom)) return CR_NO_SUCH_DEVNODE;
  // Returns the ID as the tree spells it, not as the caller wrote it.
  devnode = d->id;
  return CR_SUCCESS;
}

// Gives the first present child in tree order. Together with get_sibling, which goes on in the
// same order, this lets a caller walk all present children of a node.
ConfigRet SetupApi::get_child(std::string& child, std::string_view devnode) {
  if (auto f = fault("CM_Get_Child")) return *f;
  const std::string_view parent = devnode == kRootNode ? std::string_view() : devnode;
  for (const auto& d : read_device_tree(sandbox_.root()).devices) {
    if (d.present && same_text(d.parent, parent)) {
      child = d.id;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

ConfigRet SetupApi::get_sibling(std::string& sibling, std::string_view devnode) {
  if (auto f = fault("CM_Get_Sibling")) return *f;
  const DeviceTree tree = read_device_tree(sandbox_.root());
  const DeviceEntry* self = tree.find(devnode);
  if (!self) return CR_INVALID_DEVNODE;
  bool after = false;
  for (const auto& d : tree.devices) {
    // `self` points into this same local copy of the tree, so comparing addresses finds its
    // position. With A, X, B and C in that order, where X has another parent and B is absent, the
    // sibling of A is C.
    if (&d == self) {
      after = true;
      continue;
    }
    if (after && d.present && same_text(d.parent, self->parent)) {
      sibling = d.id;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

// A node is represented by its instance ID, so the ID is returned without a lookup, even for a
// device that has since been removed.
ConfigRet SetupApi::get_device_id(std::string& id, std::string_view devnode) {
  if (auto f = fault("CM_Get_Device_IDW")) return *f;
  id = std::string(devnode);
  return CR_SUCCESS;
}

ConfigRet SetupApi::get_devnode_status(std::uint32_t& status, std::uint32_t& problem, std::string_view devnode) {
  // Both outputs are set before the first return, so a caller never sees old values after a
  // failure. `problem` stays 0 on success too.
  status = 0;
  problem = 0;
  if (auto f = fault("CM_Get_DevNode_Status")) return *f;
  const DeviceTree tree = read_device_tree(sandbox_.root());
  const DeviceEntry* d = tree.find(devnode);
  if (!d || !d->present) return CR_NO_SUCH_DEVNODE;
  status = 0x0000000A;  // DN_DRIVER_LOADED | DN_STARTED-like base flags of a working device
  if (d->removal_pending) status |= DN_WILL_BE_REMOVED;
  return CR_SUCCESS;
}

// There is nothing to rescan, because the other calls read the device tree anew each time; only a
// planned fault changes the outcome.
ConfigRet SetupApi::reenumerate_devnode(std::string_view) {
  if (auto f = fault("CM_Reenumerate_DevNode")) return *f;
  return CR_SUCCESS;
}

}  // namespace lumaro::platform::setup_api
