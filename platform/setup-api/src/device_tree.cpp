/*
 * Keeps the simulated computer's devices and driver packages in one JSON file and fills a root
 * with the files a Windows installation or an installer would bring. Each public tree function
 * takes the lock through lock_tree, then uses load, save or both; those two do no locking
 * themselves. The UniqueFd holds the lock until the function returns. Only change_device_tree
 * keeps it across both the read and the write, so a read_device_tree followed by a
 * write_device_tree can overwrite what another program changed in between.
 */
#include "lumaro/platform/device_tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lumaro/base/ascii.h"
#include "lumaro/base/json.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/crypt_trust.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::setup_api {

namespace fs = std::filesystem;
using base::JsonMember;
using base::JsonValue;

namespace {

JsonValue texts(const std::vector<std::string>& list) {
  JsonValue::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return JsonValue(std::move(a));
}

// Takes the result of a find directly: a null pointer or a value that is no array gives an empty
// list, and items that are not strings are dropped.
std::vector<std::string> texts_of(const JsonValue* v) {
  std::vector<std::string> out;
  if (v && v->as_array()) {
    for (const auto& s : *v->as_array()) {
      if (const auto* t = s.as_string()) out.push_back(*t);
    }
  }
  return out;
}

std::string text_of(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

// The fallback also covers a value of the wrong type, not just a missing key.
bool flag_of(const JsonValue& object, std::string_view key, bool otherwise) {
  const JsonValue* v = object.find(key);
  return v && v->as_bool() ? *v->as_bool() : otherwise;
}

// The keys here and in from_json must stay the same. A DeviceEntry field added to only one of them
// is lost the next time a change reads the file and writes it back.
JsonValue to_json(const DeviceTree& tree) {
  JsonValue::Array devices;
  for (const auto& d : tree.devices) {
    JsonValue::Array values;
    for (const auto& [name, list] : d.hardware_values) {
      values.emplace_back(JsonValue::object({{"name", name}, {"texts", texts(list)}}));
    }
    devices.emplace_back(JsonValue::object({{"id", d.id},
                                            {"parent", d.parent},
                                            {"present", d.present},
                                            {"class_guid", d.class_guid},
                                            {"class_name", d.class_name},
                                            {"description", d.description},
                                            {"hardware_ids", texts(d.hardware_ids)},
                                            {"compatible_ids", texts(d.compatible_ids)},
                                            {"service", d.service},
                                            {"driver_inf", d.driver_inf},
                                            {"driver_section", d.driver_section},
                                            {"removal_pending", d.removal_pending},
                                            {"hardware_values", JsonValue(std::move(values))}}));
  }
  JsonValue::Array store;
  for (const auto& s : tree.store) {
    store.emplace_back(JsonValue::object({{"published", s.published}, {"inf_name", s.inf_name}, {"folder", s.folder}}));
  }
  return JsonValue::object({{"devices", JsonValue(std::move(devices))}, {"store", JsonValue(std::move(store))}});
}

DeviceTree from_json(const JsonValue& v) {
  DeviceTree tree;
  if (const JsonValue* devices = v.find("devices"); devices && devices->as_array()) {
    for (const auto& d : *devices->as_array()) {
      DeviceEntry e;
      e.id = text_of(d, "id");
      // The id is what find looks devices up by, so an entry without one is left out, and the next
      // change writes the file without it.
      if (e.id.empty()) continue;
      e.parent = text_of(d, "parent");
      e.present = flag_of(d, "present", true);
      e.class_guid = text_of(d, "class_guid");
      e.class_name = text_of(d, "class_name");
      e.description = text_of(d, "description");
      e.hardware_ids = texts_of(d.find("hardware_ids"));
      e.compatible_ids = texts_of(d.find("compatible_ids"));
      e.service = text_of(d, "service");
      e.driver_inf = text_of(d, "driver_inf");
      e.driver_section = text_of(d, "driver_section");
      e.removal_pending = flag_of(d, "removal_pending", false);
      if (const JsonValue* values = d.find("hardware_values"); values && values->as_array()) {
        for (const auto& hv : *values->as_array()) {
          e.hardware_values.emplace_back(text_of(hv, "name"), texts_of(hv.find("texts")));
        }
      }
      tree.devices.push_back(std::move(e));
    }
  }
  if (const JsonValue* store = v.find("store"); store && store->as_array()) {
    for (const auto& s : *store->as_array()) {
      tree.store.push_back(StoreEntry{text_of(s, "published"), text_of(s, "inf_name"), text_of(s, "folder")});
    }
  }
  return tree;
}

// Keeps two cases apart: no value when the file cannot be opened, an empty tree when its text does
// not parse. display_driver_offered answers true for the first and false for the second; the other
// callers treat both as empty. The caller holds the lock.
std::optional<DeviceTree> load(const std::string& root) {
  std::ifstream in(root + "/" + kDeviceTreeFile, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto parsed = base::parse_json(text);
  if (!parsed) return DeviceTree{};
  return from_json(*parsed);
}

// The lock is on a file of its own because save replaces devices.json by a rename: a lock on the
// old file would not hold back a program that opens the new one. The folder is made first so that
// the lock file can be created in a fresh root. O_CLOEXEC keeps a program started meanwhile from
// inheriting the descriptor and with it the lock.
base::UniqueFd lock_tree(const std::string& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  base::UniqueFd fd(::open((root + "/devices.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.valid()) {
    // A signal can interrupt the wait for another holder; the wait then starts again.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return fd;
}

bool save(const std::string& root, const DeviceTree& tree) {
  const std::string path = root + "/" + kDeviceTreeFile;
  // The temporary file sits beside the real one, so the rename stays within one file system and
  // swaps the file in a single step. The process id keeps the temporary names of two programs
  // apart.
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << to_json(tree).pretty() << '\n';
    // Flushing before the test brings out errors of buffered writes, such as a full disk, while
    // the old tree is still in place. The block's end closes the stream before the rename.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

// A failure to make the parent folders is not tested here, because opening the file then fails and
// the flush reports it.
bool write_text(const std::string& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// The sections form a chain: [Manufacturer] gives Generic.Section with the decoration NTamd64,
// [Generic.Section.NTamd64] ties the id USB\COMPOSITE to the install section Composite.Dev, and
// [Composite.Dev.Services] names the service usbccgp. Renaming one link means renaming it in both
// places. The two inbox INFs have no CatalogFile, unlike the packages below.
constexpr std::string_view kUsbInf =
    "; Inbox USB composite device driver of the sandbox\n"
    "[Version]\nSignature=\"$Windows NT$\"\nClass=USB\nClassGuid={36FC9E60-C465-11CF-8056-444553540000}\n\n"
    "[Manufacturer]\n%Generic%=Generic.Section,NTamd64\n\n"
    "[Generic.Section.NTamd64]\n%USB\\COMPOSITE.DeviceDesc%=Composite.Dev,USB\\COMPOSITE\n\n"
    "[Composite.Dev.Services]\nAddService=usbccgp,0x00000002,CommonClassParent_Service_Inst\n";
constexpr std::string_view kWinUsbInf =
    "; Inbox WinUSB driver of the sandbox\n"
    "[Version]\nSignature=\"$Windows NT$\"\nClass=USBDevice\nClassGuid={88BAE032-5A81-49F0-BC3D-A4FF138216D6}\n\n"
    "[Manufacturer]\n%Generic%=Generic,NTamd64\n\n"
    "[Generic.NTamd64]\n%USB\\MS_COMP_WINUSB.DeviceDesc%=WINUSB,USB\\MS_COMP_WINUSB\n\n"
    "[WINUSB.Services]\nAddService=WinUSB,0x00000002,WinUSB_ServiceInstall\n";

// Root\LumaroIdd is the id kDisplayHardwareId holds, and CatalogFile is the name
// write_install_folder gives the catalog; change them together.
constexpr std::string_view kDisplayInf =
    "; Lumaro virtual display driver\n"
    "[Version]\nSignature=\"$Windows NT$\"\nClass=Display\nClassGuid={4d36e968-e325-11ce-bfc1-08002be10318}\n"
    "Provider=%Quelmark%\nCatalogFile=lumaroidd.cat\nDriverVer=12/01/2026,1.0.0.0\n\n"
    "[Manufacturer]\n%Quelmark%=Quelmark,NTamd64\n\n"
    "[Quelmark.NTamd64]\n%LumaroIdd.DeviceDesc%=LumaroIdd_Install,Root\\LumaroIdd\n\n"
    "[LumaroIdd_Install.Services]\nAddService=LumaroIdd,0x00000002,LumaroIdd_Service_Inst\n\n"
    "[Strings]\nQuelmark=\"Quelmark\"\nLumaroIdd.DeviceDesc=\"Lumaro Virtual Display\"\n";
// Both USB ids lead to the same install section, so a device with either one gets the WinUSB
// service.
constexpr std::string_view kAccessoryInf =
    "; Lumaro USB accessory driver (WinUSB)\n"
    "[Version]\nSignature=\"$Windows NT$\"\nClass=USBDevice\nClassGuid={88BAE032-5A81-49F0-BC3D-A4FF138216D6}\n"
    "Provider=%Quelmark%\nCatalogFile=aoa-winusb.cat\nDriverVer=12/01/2026,1.0.0.0\n\n"
    "[Manufacturer]\n%Quelmark%=Quelmark,NTamd64\n\n"
    "[Quelmark.NTamd64]\n%Accessory.DeviceDesc%=WinUsb_Install,USB\\VID_18D1&PID_2D00,USB\\VID_18D1&PID_2D01\n\n"
    "[WinUsb_Install.Services]\nAddService=WinUSB,0x00000002,WinUsb_Service_Inst\n\n"
    "[Strings]\nQuelmark=\"Quelmark\"\nAccessory.DeviceDesc=\"Android accessory (Lumaro)\"\n";

}  // namespace

// The pointer goes into the devices vector, so adding or removing devices can invalidate it. With
// duplicate ids the first entry wins.
DeviceEntry* DeviceTree::find(std::string_view id) {
  for (auto& d : devices) {
    if (same_text(d.id, id)) return &d;
  }
  return nullptr;
}

// Casting const away is sound because the other overload only reads, and the result is handed out
// as const again.
const DeviceEntry* DeviceTree::find(std::string_view id) const { return const_cast<DeviceTree*>(this)->find(id); }

bool same_text(std::string_view a, std::string_view b) { return base::ascii_iequal(a, b); }

DeviceTree read_device_tree(const std::string& root) {
  base::UniqueFd lock = lock_tree(root);
  return load(root).value_or(DeviceTree{});
}

bool write_device_tree(const std::string& root, const DeviceTree& tree) {
  base::UniqueFd lock = lock_tree(root);
  if (!lock.valid()) return false;
  return save(root, tree);
}

// The callback must not call the tree functions of this file for the same root: each opens the
// lock file anew, and flock makes that second descriptor wait for the first, which is released
// only after the callback returns. The callback edits a local copy, so edits made before it
// answers false are dropped.
bool change_device_tree(const std::string& root, const std::function<bool(DeviceTree&)>& change) {
  base::UniqueFd lock = lock_tree(root);
  if (!lock.valid()) return false;
  DeviceTree tree = load(root).value_or(DeviceTree{});
  if (!change(tree)) return false;
  return save(root, tree);
}

bool display_driver_offered(const std::string& root) {
  base::UniqueFd lock = lock_tree(root);
  const auto tree = load(root);
  // This is why load is used here and not read_device_tree, which would turn the missing file into
  // an empty tree. Once any change has written the file, even with no devices in it, the answer
  // depends on its entries.
  if (!tree) return true;
  for (const auto& d : tree->devices) {
    if (!d.present || d.removal_pending || d.driver_inf.empty()) continue;
    bool has_id = false;
    for (const auto& id : d.hardware_ids) has_id = has_id || same_text(id, kDisplayHardwareId);
    if (!has_id) continue;
    for (const auto& s : tree->store) {
      // A device using oem3.inf counts only while the store lists a package published as oem3.inf.
      // An inbox name such as winusb.inf does not count unless the store has an entry of that
      // name.
      if (same_text(s.published, d.driver_inf)) return true;
    }
  }
  return false;
}

bool prepare_computer(const std::string& root, std::uint32_t build) {
  std::error_code ec;
  fs::create_directories(root, ec);
  // Replaces any tree already there, so earlier devices and packages are forgotten. As the file
  // now exists, the display driver is not offered until a device for it is added.
  if (!write_device_tree(root, DeviceTree{})) return false;
  const std::string inf = sim::sim_windows_path(root, "C:\\Windows\\INF");
  if (!write_text(inf + "/usb.inf", kUsbInf) || !write_text(inf + "/winusb.inf", kWinUsbInf)) return false;
  fs::create_directories(sim::sim_windows_path(root, "C:\\Windows\\System32\\DriverStore\\FileRepository"), ec);
  fs::create_directories(root + "/certificates/LocalMachine/Root", ec);
  fs::create_directories(root + "/certificates/LocalMachine/TrustedPublisher", ec);
  return registry::sim::set_string(root, registry::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                   "CurrentBuildNumber", std::to_string(build));
}

bool ensure_windows_installation(const std::string& root, std::uint32_t build) {
  std::error_code ec;
  fs::create_directories(root, ec);
  const std::string inf = sim::sim_windows_path(root, "C:\\Windows\\INF");
  bool ok = true;
  // The write stands left of "&& ok" so that it still runs after an earlier failure; the other way
  // round, one failed file would skip the rest. Files already there are not rewritten.
  if (!fs::exists(inf + "/usb.inf", ec)) ok = write_text(inf + "/usb.inf", kUsbInf) && ok;
  if (!fs::exists(inf + "/winusb.inf", ec)) ok = write_text(inf + "/winusb.inf", kWinUsbInf) && ok;
  fs::create_directories(sim::sim_windows_path(root, "C:\\Windows\\System32\\DriverStore\\FileRepository"), ec);
  fs::create_directories(root + "/certificates/LocalMachine/Root", ec);
  fs::create_directories(root + "/certificates/LocalMachine/TrustedPublisher", ec);
  auto registry = registry::sim::file_registry(root);
  std::uint8_t none = 0;
  // The empty buffer asks only whether the value exists. Just ERROR_FILE_NOT_FOUND leads to a
  // write; any other outcome leaves the registry as it is, so a build number set earlier is kept.
  auto read = registry->get_value(registry::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                  "CurrentBuildNumber", registry::RRF_RT_ANY, std::span<std::uint8_t>(&none, 0));
  if (!read && read.error().code == registry::ERROR_FILE_NOT_FOUND) {
    ok = registry::sim::set_string(root, registry::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                   "CurrentBuildNumber", std::to_string(build)) && ok;
  }
  return ok;
}

bool write_install_folder(const std::string& root, std::string_view install_folder) {
  const std::string folder = sim::sim_windows_path(root, install_folder);
  const std::string accessory = folder + "/drivers/aoa-winusb";
  const std::string display = folder + "/drivers/idd";
  // The chain runs left to right and stops at the first failure, leaving what was written before
  // it. Each catalog comes after the files it lists, because the driver store later checks a
  // package's files against its catalog; a file changed afterwards needs its catalog written
  // again.
  return write_text(folder + "/lumaro.exe", "MZ lumaro\n") && write_text(folder + "/lumaro-cast.exe", "MZ cast\n") &&
         write_text(accessory + "/aoa-winusb.inf", kAccessoryInf) &&
         crypt_trust::write_unsigned_catalog(accessory + "/aoa-winusb.cat", accessory, {"aoa-winusb.inf"}) &&
         write_text(display + "/LumaroIdd.inf", kDisplayInf) && write_text(display + "/LumaroIdd.dll", "MZ idd\n") &&
         crypt_trust::write_unsigned_catalog(display + "/lumaroidd.cat", display, {"LumaroIdd.dll", "LumaroIdd.inf"});
}

}  // namespace lumaro::platform::setup_api
