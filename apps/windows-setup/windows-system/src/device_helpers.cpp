/*
 * Shared steps for working on devices through layers.setup, plus two ways to find an INF file.
 * open_device gives a set with one device in it, and the property readers and find_inf_driver work
 * on such a set and element. Failed calls mostly become a SetupResult error with a readable text,
 * but read_device_strings and store_inf_path drop the reason and return an empty result.
 */
#include "device_helpers.h"

#include <fmt/format.h>

#include "lumaro/base/utf16.h"
#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup::detail {

using platform::win32::ERROR_INSUFFICIENT_BUFFER;

// The element is an index into the returned set and means nothing without it, so the two are
// handed over together.
SetupResult<OpenDevice> open_device(WindowsLayers& layers, std::string_view instance_id) {
  auto set = layers.setup.create_device_info_list({});
  if (!set) return setup_failure(setup_error_text("cannot create a device information set", set.error()));
  auto element = layers.setup.open_device_info(*set, instance_id);
  if (!element) return setup_failure(setup_error_text(fmt::format("cannot open the device {}", instance_id), element.error()));
  return OpenDevice{std::move(*set), *element};
}

SetupResult<std::string> device_instance_id(WindowsLayers& layers, const sapi::DeviceInfoSet& set,
                                            std::size_t element) {
  auto id = layers.setup.get_device_instance_id(set, element);
  if (!id) return setup_failure(setup_error_text("cannot read a device's instance ID", id.error()));
  return *id;
}

// Any failure gives an empty list, so a caller cannot tell a property that is absent from one that
// could not be read.
std::vector<std::string> read_device_strings(WindowsLayers& layers, const sapi::DeviceInfoSet& set,
                                             std::size_t element, sapi::Property property) {
  std::vector<std::uint8_t> buffer(1024, 0);
  std::uint32_t required = 0;
  auto read = layers.setup.get_device_registry_property(set, element, property, buffer, required);
  // Retries once with the size the first call asked for: a 3000-byte property fails with 1024
  // bytes and is read again with 3000.
  if (!read && read.error() == ERROR_INSUFFICIENT_BUFFER && required > buffer.size()) {
    buffer.assign(required, 0);
    read = layers.setup.get_device_registry_property(set, element, property, buffer, required);
  }
  if (!read) return {};
  // Only the bytes actually returned are parsed; the zero padding behind them is not part of the
  // value.
  return parse_multi_sz(std::span(buffer).first(std::min<std::size_t>(buffer.size(), *read)));
}

// Only failing to open the device is an error. Properties that cannot be read leave their lists
// empty, and a missing or empty service leaves node.service as it was.
SetupResult<DeviceNode> read_device_node(WindowsLayers& layers, std::string_view instance_id) {
  auto device = open_device(layers, instance_id);
  if (!device) return std::unexpected(device.error());
  DeviceNode node;
  node.instance_id = std::string(instance_id);
  node.hardware_ids = read_device_strings(layers, device->set, device->element, sapi::Property::HardwareId);
  node.compatible_ids = read_device_strings(layers, device->set, device->element, sapi::Property::CompatibleIds);
  const auto service = read_device_strings(layers, device->set, device->element, sapi::Property::Service);
  if (!service.empty() && !service.front().empty()) node.service = service.front();
  return node;
}

// Returns the first driver of one INF whose install section matches, or an empty optional when
// none does. The changed parameters and the driver list stay on the set for the caller.
SetupResult<std::optional<sapi::DriverInfo>> find_inf_driver(WindowsLayers& layers, sapi::DeviceInfoSet& set,
                                                             std::optional<std::size_t> element,
                                                             sapi::DriverType type, std::string_view inf_path,
                                                             std::string_view section) {
  // The current parameters are read first so that the fields not changed below keep their values.
  auto params = layers.setup.get_device_install_params(set, element);
  if (!params) return setup_failure(setup_error_text("cannot read the install parameters", params.error()));
  // Counted in UTF-16 units, not UTF-8 bytes: 259 units pass, which leaves room for the terminator
  // in a 260-unit path field.
  if (base::utf8_to_utf16(inf_path).size() >= 260) return setup_failure(fmt::format("{} is too long a path", inf_path));
  params->driver_path = std::string(inf_path);
  // Makes driver_path name a single INF file instead of a folder to search. It has to be set
  // before the list is built.
  params->flags |= sapi::DI_ENUMSINGLEINF;
  params->flags_ex |= sapi::DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
  if (auto set_params = layers.setup.set_device_install_params(set, element, *params); !set_params) {
    return setup_failure(setup_error_text("cannot set the install parameters", set_params.error()));
  }
  if (auto built = layers.setup.build_driver_info_list(set, element, type); !built) {
    return setup_failure(setup_error_text(fmt::format("cannot read the drivers of {}", inf_path), built.error()));
  }
  for (std::size_t index = 0;; ++index) {
    auto driver = layers.setup.enum_driver_info(set, element, index);
    // Any enumeration failure is taken as the end of the list.
    if (!driver) return std::optional<sapi::DriverInfo>{};
    auto detail = layers.setup.get_driver_info_detail(*driver);
    if (!detail) continue;
    if (base::utf8_to_utf16(*detail).size() <= 256 && ascii_iequal(*detail, section)) return std::optional(*driver);
  }
}

// The separator is dropped too: C:\Windows\System32 gives C:\Windows, and C:\Windows gives C:
// without a backslash.
std::string parent_of(std::string_view path) {
  const auto slash = path.find_last_of('\\');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

// Derives the INF folder from the system folder, so C:\Windows\System32 leads to the INF folder
// under C:\Windows. Whether the file exists is not checked.
SetupResult<std::string> inbox_inf_path(WindowsLayers& layers, std::string_view inf_name) {
  const std::string system = layers.sandbox.system_directory();
  if (system.empty() || base::utf8_to_utf16(system).size() >= 512) {
    return setup_failure("cannot find the Windows system folder");
  }
  const std::string windows = parent_of(system);
  if (windows.empty()) return setup_failure("cannot find the Windows folder");
  return join_path(join_path(windows, "INF"), inf_name);
}

std::optional<std::string> store_inf_path(WindowsLayers& layers, std::string_view published_name) {
  auto path = layers.setup.get_inf_driver_store_location(published_name);
  if (!path || base::utf8_to_utf16(*path).size() >= 1024) return std::nullopt;
  return *path;
}

}  // namespace lumaro::windows_setup::detail
