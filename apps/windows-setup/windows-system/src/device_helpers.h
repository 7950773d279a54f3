// The helpers every device operation of WindowsSystem shares: opening one device, reading its
// instance id and string properties, reading a device node, finding a driver in one INF, and the
// INF paths of the Windows INF folder and the driver store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/windows_setup/windows_system.h"

namespace lumaro::windows_setup::detail {

namespace sapi = platform::setup_api;

struct OpenDevice {
  sapi::DeviceInfoSet set;
  std::size_t element = 0;
};

SetupResult<OpenDevice> open_device(WindowsLayers& layers, std::string_view instance_id);
SetupResult<std::string> device_instance_id(WindowsLayers& layers, const sapi::DeviceInfoSet& set,
                                            std::size_t element);
std::vector<std::string> read_device_strings(WindowsLayers& layers, const sapi::DeviceInfoSet& set,
                                             std::size_t element, sapi::Property property);
SetupResult<DeviceNode> read_device_node(WindowsLayers& layers, std::string_view instance_id);
SetupResult<std::optional<sapi::DriverInfo>> find_inf_driver(WindowsLayers& layers, sapi::DeviceInfoSet& set,
                                                             std::optional<std::size_t> element,
                                                             sapi::DriverType type, std::string_view inf_path,
                                                             std::string_view section);
SetupResult<std::string> inbox_inf_path(WindowsLayers& layers, std::string_view inf_name);
std::optional<std::string> store_inf_path(WindowsLayers& layers, std::string_view published_name);
// The parent of a Windows path; empty when it has none.
std::string parent_of(std::string_view path);

}  // namespace lumaro::windows_setup::detail
