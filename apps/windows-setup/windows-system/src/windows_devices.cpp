// WindowsSystem: the root-enumerated virtual display device and the driver store.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

#include <fmt/format.h>

#include "device_helpers.h"
#include "file_error.h"
#include "lumaro/base/utf16.h"
#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {

namespace fs = std::filesystem;
namespace sapi = platform::setup_api;
namespace reg = platform::registry;
using namespace detail;
using platform::win32::ERROR_INSUFFICIENT_BUFFER;
using platform::win32::ERROR_NO_MORE_ITEMS;
using platform::win32::ERROR_NOT_FOUND;

namespace {

// create_root_device passes this one value both for the device information set and for the device
// placed in it, so the two calls agree on the class.
constexpr std::string_view kDisplayClassGuid = "{4D36E968-E325-11CE-BFC1-08002BE10318}";

// Trims white space, drops one leading plus sign and then demands that the whole remainder is
// decimal digits fitting 32 bits. " +22631\r\n" gives 22631; "22631a", "-5", "+" and 4294967296
// give nothing.
std::optional<std::uint32_t> parse_build(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return std::nullopt;
  // The length is last minus first plus one: in "  19045 " the digits run from index 2 to 6, so 5
  // characters are kept. The check above guarantees that a last non-blank character exists.
  text = text.substr(b, text.find_last_not_of(" \t\r\n\v\f") - b + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character that is no digit, so the end pointer
  // must be compared too, or "226x" would pass as 226.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The root-enumerated devices whose hardware ids hold the wanted id: the set and its elements.
struct Matches {
  // The numbers in elements only mean something together with this set, so both travel in one
  // value and the set stays alive while callers look the elements up.
  sapi::DeviceInfoSet set;
  std::vector<std::size_t> elements;
};

// Walks the whole ROOT enumeration and keeps the elements that list the wanted id, ignoring ASCII
// case. No match is a success with an empty elements list; a failure means that the enumeration
// itself could not be completed. Both devices_with_hardware_id and devices_with_driver_inf start
// from this result.
SetupResult<Matches> root_devices_with(WindowsLayers& layers, std::string_view hardware_id) {
  auto set = layers.setup.get_class_devs("ROOT");
  if (!set) return setup_failure(setup_error_text("cannot list the root-enumerated devices", set.error()));
  Matches m{std::move(*set), {}};
  // There is no count to ask for: the index rises until the enumeration reports that it has no
  // more items.
  for (std::size_t index = 0;; ++index) {
    auto element = layers.setup.enum_device_info(m.set, index);
    if (!element) {
      // Running out of items is the normal end. Any other code fails the whole call, so a partial
      // list is never returned as if it were complete.
      if (element.error() == ERROR_NO_MORE_ITEMS) break;
      return setup_failure(setup_error_text("cannot list the devices", element.error()));
    }
    const auto ids = read_device_strings(layers, m.set, *element, sapi::Property::HardwareId);
    // A device can carry several hardware ids and one equal id is enough, so each device is added
    // at most once.
    if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return ascii_iequal(id, hardware_id); })) {
      m.elements.push_back(*element);
    }
  }
  return m;
}

// A folder that cannot be listed: a missing one is a path not found, a file in its place is no
// folder, any other reason its own code.
std::uint32_t listing_error(const std::error_code& ec) {
  // These two cases are decided here because win32_of maps the same errno values to 2 and 3, the
  // numbers for a single file, while a listing needs 3 and 267.
  if (ec.value() == ENOENT) return 3;
  if (ec.value() == ENOTDIR) return 267;
  return win32_of(ec);
}

}  // namespace

WindowsSystem::WindowsSystem(WindowsLayers& layers, std::ostream& err) : layers_(layers), err_(err) {}

// Reads the build as registry text and turns it into a number in three steps: raw bytes, UTF-16 up
// to the first NUL, then parse_build. A failed read and a text that is no number give different
// messages, the second quoting the text found.
SetupResult<std::uint32_t> WindowsSystem::windows_build() {
  std::vector<std::uint8_t> buffer(64, 0);
  std::uint32_t status = 0;
  std::uint32_t size = 0;
  // A fault under this name replaces the registry read altogether. A fault of 0 leaves the status
  // at success with size 0, so the text is empty and the call fails as an unexpected build number.
  if (auto f = layers_.sandbox.faults().take("RegGetValueW:CurrentBuildNumber")) {
    status = *f;
  } else if (auto read = layers_.registry->get_value(reg::Hive::LocalMachine,
                                                       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                       "CurrentBuildNumber", reg::RRF_RT_REG_SZ, buffer);
             !read) {
    status = read.error().code;
  } else {
    size = read->size;
  }
  if (status != 0) return setup_failure(fmt::format("cannot read CurrentBuildNumber (error {})", status));
  // The reported size is capped at the buffer's 64 bytes, so the span can't reach past its end.
  std::u16string wide = base::utf16le_units(std::span(buffer).first(std::min<std::size_t>(size, buffer.size())));
  // Cuts at the first NUL, or at 32 units (the 64-byte buffer) when there is none; find then
  // returns npos and min picks 32.
  wide = wide.substr(0, std::min<std::size_t>(wide.find(u'\0'), 32));
  const std::string text = base::utf16_to_utf8_lossy(wide);
  const auto build = parse_build(text);
  if (!build) return setup_failure(fmt::format("unexpected CurrentBuildNumber {}", windows_setup::quoted(text)));
  return *build;
}

// Returns the instance id of each matching device, in enumeration order. One id that can't be read
// fails the whole call, so callers don't mistake a shortened list for the full one.
SetupResult<std::vector<std::string>> WindowsSystem::devices_with_hardware_id(std::string_view hardware_id) {
  auto m = root_devices_with(layers_, hardware_id);
  if (!m) return std::unexpected(m.error());
  std::vector<std::string> ids;
  for (std::size_t element : m->elements) {
    auto id = device_instance_id(layers_, m->set, element);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// Returns one INF path per matching device that has a driver. The list can therefore be shorter
// than that of devices_with_hardware_id, and its positions don't line up with it; two devices on
// the same package give the same path twice.
SetupResult<std::vector<std::string>> WindowsSystem::devices_with_driver_inf(std::string_view hardware_id) {
  auto m = root_devices_with(layers_, hardware_id);
  if (!m) return std::unexpected(m.error());
  std::vector<std::string> infs;
  for (std::size_t element : m->elements) {
    std::vector<std::uint8_t> buffer(512, 0);
    std::uint32_t required = 0;
    std::uint32_t type = 0;
    auto read = layers_.setup.get_driver_inf_path_property(m->set, element, buffer, required, type);
    // The first try uses 512 bytes. If that is too small, the call has put the needed size in
    // required, and one retry with exactly that size follows; a second shortage is reported like
    // any other error.
    if (!read && read.error() == ERROR_INSUFFICIENT_BUFFER) {
      buffer.assign(required, 0);
      read = layers_.setup.get_driver_inf_path_property(m->set, element, buffer, required, type);
    }
    // A device without a driver has no such property. That is a normal state, so the device is
    // skipped.
    if (!read && read.error() == ERROR_NOT_FOUND) continue;
    if (!read) return setup_failure(setup_error_text("cannot read which driver package a device uses", read.error()));
    // The bytes are decoded as UTF-16 text below, which only holds for this one property type;
    // other types are refused before decoding.
    if (type != 18) {
      return setup_failure(fmt::format("a device's driver INF path has the unexpected property type {}", type));
    }
    std::u16string wide = base::utf16le_units(std::span(buffer).first(std::min<std::size_t>(*read, buffer.size())));
    // The stored text may include its terminator, which must not become part of the path when it
    // is compared or printed.
    if (auto nul = wide.find(u'\0'); nul != std::u16string::npos) wide.resize(nul);
    infs.push_back(base::utf16_to_utf8_lossy(wide));
  }
  return infs;
}

// True means that the device is present but marked for removal. A device that can't be located
// gives false and not a failure, so false alone doesn't prove that the device exists.
SetupResult<bool> WindowsSystem::device_status(std::string_view instance_id) {
  std::string devnode;
  if (layers_.setup.locate_devnode(devnode, instance_id, false) != sapi::CR_SUCCESS) return false;
  std::uint32_t status = 0;
  std::uint32_t problem = 0;
  const sapi::ConfigRet cr = layers_.setup.get_devnode_status(status, problem, devnode);
  if (cr != sapi::CR_SUCCESS) return setup_failure(fmt::format("CM_Get_DevNode_Status failed (CONFIGRET {})", cr));
  // The status is a set of flags, so only this bit is tested; the problem number is fetched
  // because the call returns both, and is not used.
  return (status & sapi::DN_WILL_BE_REMOVED) != 0;
}

// The steps build on each other: a set, an element in it, the hardware id on that element, then
// registration. Returns the new device's instance id, which remove_device and device_status take.
// This creates the device only; installing a driver for it is update_driver's work.
SetupResult<std::string> WindowsSystem::create_root_device(std::string_view hardware_id) {
  auto set = layers_.setup.create_device_info_list(kDisplayClassGuid);
  if (!set) return setup_failure(setup_error_text("cannot create a device information set", set.error()));
  auto element = layers_.setup.create_device_info(*set, "Display", kDisplayClassGuid, "Lumaro Virtual Display");
  if (!element) return setup_failure(setup_error_text("cannot create the device", element.error()));
  // The property holds a list of strings, so even a single id goes through build_multi_sz.
  const std::string ids[] = {std::string(hardware_id)};
  const auto bytes = build_multi_sz(ids);
  if (auto set_ids = layers_.setup.set_device_registry_property(*set, *element, sapi::Property::HardwareId, bytes);
      !set_ids) {
    return setup_failure(setup_error_text("cannot set the device's hardware ID", set_ids.error()));
  }
  // The hardware id is set before this call, so that the device is registered with the id by which
  // root_devices_with later finds it.
  if (auto registered = layers_.setup.call_class_installer(sapi::InstallFunction::RegisterDevice, *set, *element);
      !registered) {
    return setup_failure(setup_error_text("cannot register the device", registered.error()));
  }
  auto id = device_instance_id(layers_, *set, *element);
  // The device is registered by now. Without an id the caller could not name it for removal, so it
  // is removed here on a best-effort basis, and the error reported is the one from reading the id.
  if (!id) {
    (void)layers_.setup.call_class_installer(sapi::InstallFunction::Remove, *set, *element);
    return std::unexpected(id.error());
  }
  return *id;
}

// Opens the device by its instance id first, so an unknown id fails before anything is
// uninstalled. The bool is handed on as the uninstall call gave it.
SetupResult<bool> WindowsSystem::remove_device(std::string_view instance_id) {
  auto device = open_device(layers_, instance_id);
  if (!device) return std::unexpected(device.error());
  auto removed = layers_.setup.di_uninstall_device(device->set, device->element);
  if (!removed) return setup_failure(setup_error_text(fmt::format("cannot remove the device {}", instance_id), removed.error()));
  return *removed;
}

SetupResult<bool> WindowsSystem::update_driver(std::string_view hardware_id, std::string_view inf_path) {
  auto updated = layers_.setup.update_driver_for_plug_and_play_devices(hardware_id, inf_path);
  if (!updated) return setup_failure(setup_error_text(fmt::format("cannot install {}", inf_path), updated.error()));
  return *updated;
}

SetupResult<bool> WindowsSystem::add_driver_package(std::string_view inf_path) {
  auto added = layers_.setup.di_install_driver(inf_path);
  if (!added) return setup_failure(setup_error_text(fmt::format("cannot add {}", inf_path), added.error()));
  return *added;
}

// Finds the published names (oem*.inf) whose driver-store copy has the wanted original file name.
// For inf_name "x.inf", an oem7.inf that the store resolves to a path ending in \x.inf adds
// "oem7.inf". The result is sorted, since directory order is unspecified.
SetupResult<std::vector<std::string>> WindowsSystem::list_driver_packages(std::string_view inf_name) {
  const std::string system = layers_.sandbox.system_directory();
  if (system.empty() || base::utf8_to_utf16(system).size() >= 512) {
    return setup_failure("cannot find the Windows system folder");
  }
  const std::string windows = parent_of(system);
  if (windows.empty()) return setup_failure("cannot find the Windows INF folder");
  const std::string folder = join_path(windows, "INF");
  // Stays null when inf_name is none of the known packages. There is then no catalog name to look
  // for, and files that the store can't resolve are passed over.
  const DriverPackage* known = nullptr;
  for (const auto& p : driver_packages()) {
    if (ascii_iequal(p.inf_name, inf_name)) known = &p;
  }
  std::vector<std::string> names;
  std::error_code ec;
  std::uint32_t fault = 0;
  // The fault is taken before the real listing and wins over its result, so an injected code is
  // reported even when the folder could be opened.
  if (auto f = layers_.sandbox.faults().take("FindFirstFileW")) fault = *f;
  fs::directory_iterator it(layers_.sandbox.local(folder), ec);
  if (fault != 0 || ec) {
    return setup_failure(fmt::format("cannot list {}: {}", folder, file_system_error_text(fault != 0 ? fault : listing_error(ec))));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return setup_failure(fmt::format("cannot list {}: {}", folder, file_system_error_text(listing_error(ec))));
    const std::string name = it->path().filename().string();
    const std::string lower = ascii_lower(name);
    // The test runs on a lowercase copy, while the name returned keeps the spelling found on disk:
    // OEM12.INF qualifies and is returned as OEM12.INF.
    if (!lower.starts_with("oem") || !lower.ends_with(".inf")) continue;
    // When the store resolves the name, its path alone decides and the file's content is not read.
    if (auto path = store_inf_path(layers_, name)) {
      if (ascii_iequal(file_name_of(*path), inf_name)) names.push_back(name);
      continue;
    }
    if (!known) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::vector<std::uint8_t> content;
    if (in) content.assign(std::istreambuf_iterator<char>(in), {});
    // The store could not place this file, so its content decides. A file that can't be opened or
    // read counts the same as one naming the known catalog: the call fails, because leaving it out
    // could hide an installed package from the caller.
    if (!in.is_open() || in.bad() || layers_.sandbox.faults().take("ReadFile:inf") ||
        inf_names_catalog(content, known->catalog_name)) {
      return setup_failure(fmt::format("{} looks like a package {}, but the driver store cannot say where it is",
                                       name, inf_name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the folder that holds the package's INF in the store, not the INF path itself.
SetupResult<std::string> WindowsSystem::driver_store_location(std::string_view published_name) {
  auto path = store_inf_path(layers_, published_name);
  if (!path) return setup_failure(fmt::format("{} is not in the driver store", published_name));
  const std::string parent = parent_of(*path);
  if (parent.empty()) return setup_failure(fmt::format("unexpected driver-store path {}", *path));
  return parent;
}

// Tries the full uninstall first and falls back to deleting the package from the store. The store
// path is looked up beforehand because the uninstall takes that path, while the fallback takes the
// published name.
SetupResult<bool> WindowsSystem::delete_driver_package(std::string_view published_name) {
  auto path = store_inf_path(layers_, published_name);
  if (!path) return setup_failure(fmt::format("{} is no longer in the driver store", published_name));
  auto uninstalled = layers_.setup.di_uninstall_driver(*path);
  if (uninstalled) return *uninstalled;
  // The first error is only written to the error stream, since the fallback may still succeed; if
  // that fails too, the returned failure carries the second error.
  err_ << setup_error_text("DiUninstallDriverW", uninstalled.error()) << "; deleting it from the store instead\n";
  if (auto deleted = layers_.setup.uninstall_oem_inf(published_name); !deleted) {
    return setup_failure(setup_error_text(fmt::format("cannot delete {}", published_name), deleted.error()));
  }
  return false;
}

}  // namespace lumaro::windows_setup
