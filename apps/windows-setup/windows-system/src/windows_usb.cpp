// WindowsSystem: the USB device operations of the cable set-up.
#include <fmt/format.h>

#include "device_helpers.h"
#include "lumaro/base/utf16.h"
#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {

namespace sapi = platform::setup_api;
using namespace detail;
using platform::win32::ERROR_NO_MORE_ITEMS;

namespace {

// inf_name is a string of its own because an own INF's name is copied from the choice. The section
// and class are views, so what they point to must outlive this struct; the sections are string
// literals.
struct ChoiceFacts {
  std::string inf_name;
  std::string_view section;
  std::string_view class_guid;
};

// Turns a choice into the search terms that offered_drivers and install_driver_on_device share, so
// both look for the same driver. WinUsb, for example, gives winusb.inf with section WINUSB. OwnInf
// leaves the switch and is answered by the last return, which uses the published name of the
// package instead of a fixed file name.
ChoiceFacts facts_of(const DriverChoice& choice) {
  switch (choice.kind) {
    case DriverChoice::Kind::Composite: return {"usb.inf", "Composite.Dev", usb_class_guid};
    case DriverChoice::Kind::WinUsb: return {"winusb.inf", "WINUSB", usb_device_class_guid};
    case DriverChoice::Kind::OwnInf: break;
  }
  return {choice.published_name, "WinUsb_Install", usb_device_class_guid};
}

// Must run after the class installer call, on the same set and element, because that call is what
// leaves the flags there. Either flag is enough. Parameters that cannot be read count as no
// restart, so false means only that no flag was seen.
bool restart_needed(WindowsLayers& layers, const sapi::DeviceInfoSet& set, std::size_t element) {
  auto params = layers.setup.get_device_install_params(set, element);
  return params && (params->flags & (sapi::DI_NEEDRESTART | sapi::DI_NEEDREBOOT)) != 0;
}

}  // namespace

// A device that cannot be located gives an empty optional and not an error, whatever the CONFIGRET
// was. A failure after that point is an error. The walk takes the first child and then its
// siblings, so this function adds direct children only and does not descend further.
SetupResult<std::optional<DeviceNode>> WindowsSystem::device_with_children(std::string_view instance_id) {
  std::string devnode;
  if (layers_.setup.locate_devnode(devnode, instance_id, false) != sapi::CR_SUCCESS) {
    return std::optional<DeviceNode>{};
  }
  auto node = read_device_node(layers_, instance_id);
  if (!node) return std::unexpected(node.error());
  std::string child;
  sapi::ConfigRet cr = layers_.setup.get_child(child, devnode);
  while (cr == sapi::CR_SUCCESS) {
    std::string id;
    // A child whose id cannot be read, or has 512 or more UTF-16 units, is skipped and the walk
    // goes on. The length is counted after conversion because UTF-8 bytes would overstate it for
    // non-ASCII text. A child that passes this test but cannot be read fails the whole call.
    if (layers_.setup.get_device_id(id, child) == sapi::CR_SUCCESS && base::utf8_to_utf16(id).size() < 512) {
      auto child_node = read_device_node(layers_, id);
      if (!child_node) return std::unexpected(child_node.error());
      node->children.push_back(std::move(*child_node));
    }
    std::string next;
    // The sibling is written to a separate string because child is still the input of the call.
    // Any result other than CR_SUCCESS ends the list, just as having no child does.
    cr = layers_.setup.get_sibling(next, child);
    child = next;
  }
  return std::optional(std::move(*node));
}

// Asks in order of preference. A driver that matches the device itself gives Compatible, and the
// class search is then not made. ClassOnly means that the INF has the section but it was not among
// the device's compatible drivers. The answer is what install_driver_on_device expects as its
// offer.
SetupResult<DriverOffer> WindowsSystem::offered_drivers(std::string_view instance_id, const DriverChoice& choice) {
  const ChoiceFacts facts = facts_of(choice);
  auto inf = inbox_inf_path(layers_, facts.inf_name);
  if (!inf) return std::unexpected(inf.error());
  auto device = open_device(layers_, instance_id);
  if (!device) return std::unexpected(device.error());
  auto compatible =
      find_inf_driver(layers_, device->set, device->element, sapi::DriverType::Compatible, *inf, facts.section);
  if (!compatible) return std::unexpected(compatible.error());
  if (*compatible) return DriverOffer::Compatible;
  // This set is made for the driver's class and holds no device, hence the nullopt element below.
  // The search therefore does not depend on the class the device has now.
  auto class_set = layers_.setup.create_device_info_list(facts.class_guid);
  if (!class_set) return setup_failure(setup_error_text("cannot create a device information set", class_set.error()));
  auto in_class = find_inf_driver(layers_, *class_set, std::nullopt, sapi::DriverType::Class, *inf, facts.section);
  if (!in_class) return std::unexpected(in_class.error());
  return *in_class ? DriverOffer::ClassOnly : DriverOffer::NotOffered;
}

// Writes the ClassGuid property of the device. This matters for a ClassOnly offer, since Windows
// builds the class driver list of a device from the class that device is in.
SetupResult<void> WindowsSystem::set_device_class(std::string_view instance_id, std::string_view class_guid) {
  auto device = open_device(layers_, instance_id);
  if (!device) return std::unexpected(device.error());
  std::u16string wide = base::utf8_to_utf16(class_guid);
  // The registry text needs its terminator inside the byte count: a GUID text of 38 units becomes
  // 39 units, or 78 bytes.
  wide.push_back(u'\0');
  const std::vector<std::uint8_t> bytes = base::utf16le_bytes(wide);
  if (auto set = layers_.setup.set_device_registry_property(device->set, device->element, sapi::Property::ClassGuid,
                                                            bytes);
      !set) {
    return setup_failure(setup_error_text(fmt::format("cannot move {} into the driver's class", instance_id), set.error()));
  }
  return {};
}

// Repeats the search of offered_drivers in a freshly opened set, because a driver can be selected
// only from a list built in the set it is installed through. The offer decides which list is
// searched, and the returned bool is passed on from di_install_device as it is.
SetupResult<bool> WindowsSystem::install_driver_on_device(std::string_view instance_id, const DriverChoice& choice,
                                                          DriverOffer offer) {
  const ChoiceFacts facts = facts_of(choice);
  if (offer == DriverOffer::NotOffered) {
    return setup_failure(fmt::format("{} has no {} driver for {}", facts.inf_name, facts.section, instance_id));
  }
  // NotOffered has already returned above, so whatever is not Compatible here is ClassOnly.
  const auto type = offer == DriverOffer::Compatible ? sapi::DriverType::Compatible : sapi::DriverType::Class;
  auto inf = inbox_inf_path(layers_, facts.inf_name);
  if (!inf) return std::unexpected(inf.error());
  auto device = open_device(layers_, instance_id);
  if (!device) return std::unexpected(device.error());
  auto driver = find_inf_driver(layers_, device->set, device->element, type, *inf, facts.section);
  if (!driver) return std::unexpected(driver.error());
  // Two layers are checked: the first test caught a failed search, this one a search that worked
  // but found nothing. That can happen when things changed after the offer was determined.
  if (!*driver) {
    return setup_failure(fmt::format("{} no longer offers its {} driver for {}", *inf, facts.section, instance_id));
  }
  // di_install_device takes no driver argument and installs the one selected on this element, so
  // the selection has to come first.
  if (auto selected = layers_.setup.set_selected_driver(device->set, device->element, **driver); !selected) {
    return setup_failure(setup_error_text("cannot select the driver", selected.error()));
  }
  auto installed = layers_.setup.di_install_device(device->set, device->element);
  if (!installed) return setup_failure(setup_error_text("cannot install the driver on the device", installed.error()));
  return *installed;
}

// Opens the hardware key before writing, so that a key that cannot be opened is reported apart
// from a value that cannot be written. The value is given as a list with this one GUID.
SetupResult<void> WindowsSystem::write_interface_guids(std::string_view instance_id, std::string_view guid) {
  auto device = open_device(layers_, instance_id);
  if (!device) return std::unexpected(device.error());
  if (auto key = layers_.setup.open_device_hardware_key(device->set, device->element); !key) {
    return setup_failure(setup_error_text(fmt::format("cannot open the hardware key of {}", instance_id), key.error()));
  }
  if (auto written = layers_.setup.set_hardware_value(device->set, device->element, "DeviceInterfaceGUIDs",
                                                      {std::string(guid)});
      !written) {
    return setup_failure(
        fmt::format("cannot write DeviceInterfaceGUIDs for {} (error {})", instance_id, written.error()));
  }
  return {};
}

SetupResult<bool> WindowsSystem::restart_device(std::string_view instance_id) {
  auto device = open_device(layers_, instance_id);
  if (!device) return std::unexpected(device.error());
  // The class installer takes its request from parameters stored on the element, so they must be
  // set on the same set and element before the call.
  if (auto params = layers_.setup.set_class_install_params(device->set, device->element); !params) {
    return setup_failure(setup_error_text("cannot ask for the device's restart", params.error()));
  }
  if (auto changed = layers_.setup.call_class_installer(sapi::InstallFunction::PropertyChange, device->set,
                                                        device->element);
      !changed) {
    return setup_failure(setup_error_text(fmt::format("cannot restart {}", instance_id), changed.error()));
  }
  return restart_needed(layers_, device->set, device->element);
}

// Looks twice: the first call finds only devices that are there now, the second also accepts ones
// Windows merely remembers. So success on the second try means Absent, and CR_NO_SUCH_DEVNODE
// means Unknown. Any other code is an error, and only the second call's code is reported.
SetupResult<DevicePresence> WindowsSystem::locate_device(std::string_view instance_id) {
  std::string devnode;
  if (layers_.setup.locate_devnode(devnode, instance_id, false) == sapi::CR_SUCCESS) return DevicePresence::Present;
  const sapi::ConfigRet cr = layers_.setup.locate_devnode(devnode, instance_id, true);
  if (cr == sapi::CR_SUCCESS) return DevicePresence::Absent;
  if (cr == sapi::CR_NO_SUCH_DEVNODE) return DevicePresence::Unknown;
  return setup_failure(fmt::format("CM_Locate_DevNodeW failed for {} (CONFIGRET {})", instance_id, cr));
}

SetupResult<bool> WindowsSystem::remove_usb_device(std::string_view instance_id) {
  // The text before the first backslash: USB\X\1 gives USB. Without a backslash the whole id is
  // taken. An empty id, or one that begins with a backslash, gives an empty enumerator and is
  // refused.
  const std::string enumerator(instance_id.substr(0, instance_id.find('\\')));
  if (enumerator.empty()) return setup_failure(fmt::format("{} names no enumerator", instance_id));
  auto set = layers_.setup.get_class_devs(enumerator);
  if (!set) return setup_failure(setup_error_text("cannot list the USB devices", set.error()));
  // The loop has no end condition of its own. It ends at the matching device, on a failure, or
  // when the list runs out, which is reported as an error and not as false.
  for (std::size_t index = 0;; ++index) {
    auto element = layers_.setup.enum_device_info(*set, index);
    if (!element) {
      if (element.error() == ERROR_NO_MORE_ITEMS) return setup_failure(fmt::format("{} is not on this PC", instance_id));
      return setup_failure(setup_error_text("cannot list the USB devices", element.error()));
    }
    auto id = device_instance_id(layers_, *set, *element);
    if (!id) return std::unexpected(id.error());
    // Instance ids are compared without regard to ASCII case, so the caller's spelling need not
    // match the one Windows returns.
    if (!ascii_iequal(*id, instance_id)) continue;
    if (auto params = layers_.setup.set_class_install_params(*set, *element); !params) {
      return setup_failure(setup_error_text("cannot ask for the device's removal", params.error()));
    }
    if (auto removed = layers_.setup.call_class_installer(sapi::InstallFunction::Remove, *set, *element); !removed) {
      return setup_failure(setup_error_text(fmt::format("cannot remove the device {}", instance_id), removed.error()));
    }
    // The set still holds the element after the removal, so its flags can be read here.
    return restart_needed(layers_, *set, *element);
  }
}

SetupResult<void> WindowsSystem::rescan_devices() {
  std::string root;
  // An empty instance id asks for the root of the device tree, so the enumeration below starts at
  // the top and not at one device.
  if (const sapi::ConfigRet cr = layers_.setup.locate_devnode(root, {}, false); cr != sapi::CR_SUCCESS) {
    return setup_failure(fmt::format("cannot find the device tree's root (CONFIGRET {})", cr));
  }
  if (const sapi::ConfigRet cr = layers_.setup.reenumerate_devnode(root); cr != sapi::CR_SUCCESS) {
    return setup_failure(fmt::format("CM_Reenumerate_DevNode failed (CONFIGRET {})", cr));
  }
  return {};
}

}  // namespace lumaro::windows_setup
