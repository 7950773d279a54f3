/*
 * Simulates a Windows PC in memory: devices, driver store, files, certificates, processes and
 * firewall rules are plain containers that the operations search and edit. An operation that can
 * fail first looks for a scripted failure, so an injected error returns before any state moves;
 * most edits then append a line to `changes`. Catalog signatures link the areas: signing or
 * seeding records a signer per catalog path, copying a folder or adding a package carries it
 * along, and trust holds once that signer's certificate is in the Root store. Root devices and USB
 * devices live in separate lists with separate rules for removal.
 */
#include "lumaro/windows_setup/fake_computer.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

// Gives an empty text when no backslash is left, which is what ends the climb through the
// ancestors in `copy_package_folder`: "C:\A\B" gives "C:\A", then "C:", then "".
std::string parent_of(std::string_view path) {
  auto cut = path.find_last_of('\\');
  return std::string(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut));
}

std::string last_of(std::string_view path) {
  auto cut = path.find_last_of('\\');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The character after the prefix must be a backslash, so "C:\App2" does not count as inside
// "C:\App". The folder itself counts as inside. The comparison is case-sensitive.
bool inside(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '\\');
}

}  // namespace

// Seeds the tables directly, without scripted failures or entries in `changes`. Without a signer
// the catalogs get no entry in `catalog_signers`, so `trust_of` reports them as not trusted and
// `add_driver_package` refuses their packages.
void FakeComputer::add_install_folder(std::string_view folder, std::optional<Thumbprint> signer) {
  files.insert(app_program_path(folder));
  files.insert(host_program_path(folder));
  files.insert(join_path(folder, "lumaro-setup.exe"));
  for (const DriverPackage& p : driver_packages()) {
    std::string package_folder = shipped_package_folder(folder, p);
    folders.insert(package_folder);
    for (const std::string& f : p.files) files.insert(join_path(package_folder, f));
    if (signer) catalog_signers[join_path(package_folder, p.catalog_name)] = *signer;
  }
}

// Fills the Root store only, because that is the store which `trust_of` and `add_driver_package`
// consult. An existing entry for the thumbprint is overwritten.
void FakeComputer::trust_publisher(const Thumbprint& t) {
  stores[MachineStore::Root][t] = CertificateFacts{"Example Publisher", "Example", true};
}

// Looks the operation up by name and does not use the entry up, so a scripted operation fails on
// every call for as long as its entry stays in `failures_`. The unexpected value carries no result
// type, which lets one helper serve operations with different results.
std::optional<std::unexpected<SetupError>> FakeComputer::scripted(const std::string& op) const {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return setup_failure(it->second);
}

// A macro because it has to return from the calling operation. It belongs at the top of the body:
// placed after an edit, a scripted failure would leave that edit behind. The text must equal the
// key used in `failures_`.
#define LM_FAKE_SCRIPTED(op) \
  if (auto failure = scripted(op)) return *failure

SetupResult<std::uint32_t> FakeComputer::windows_build() {
  LM_FAKE_SCRIPTED("windows_build");
  return build;
}

SetupResult<std::vector<std::string>> FakeComputer::devices_with_hardware_id(std::string_view hardware_id) {
  LM_FAKE_SCRIPTED("devices_with_hardware_id");
  std::vector<std::string> out;
  for (const RootDevice& d : root_devices) {
    if (ascii_iequal(d.hardware_id, hardware_id)) out.push_back(d.instance_id);
  }
  return out;
}

// Gives one entry per device, not per INF: two devices that both use oem3.inf yield that name
// twice. Devices with an empty `driver_inf` are left out.
SetupResult<std::vector<std::string>> FakeComputer::devices_with_driver_inf(std::string_view hardware_id) {
  LM_FAKE_SCRIPTED("devices_with_driver_inf");
  std::vector<std::string> out;
  for (const RootDevice& d : root_devices) {
    if (ascii_iequal(d.hardware_id, hardware_id) && !d.driver_inf.empty()) out.push_back(d.driver_inf);
  }
  return out;
}

// An id that matches no root device answers false and is not an error. USB devices are not
// searched.
SetupResult<bool> FakeComputer::device_status(std::string_view instance_id) {
  LM_FAKE_SCRIPTED("device_status");
  for (const RootDevice& d : root_devices) {
    if (ascii_iequal(d.instance_id, instance_id)) return d.removing;
  }
  return false;
}

// The counter is padded to four digits, so 7 gives ROOT\DISPLAY\0007, and it is not reused after a
// removal. The device has no driver until `update_driver` matches its hardware id.
SetupResult<std::string> FakeComputer::create_root_device(std::string_view hardware_id) {
  LM_FAKE_SCRIPTED("create_root_device");
  std::string id = fmt::format("ROOT\\DISPLAY\\{:04}", next_device_++);
  root_devices.push_back({id, std::string(hardware_id), {}, false});
  changes.push_back("create_root_device " + id);
  return id;
}

// Root devices are searched first and really disappear from the list. A USB node stays in its list
// and only gets back the service it had before the first driver install.
SetupResult<bool> FakeComputer::remove_device(std::string_view instance_id) {
  LM_FAKE_SCRIPTED("remove_device");
  changes.push_back("remove_device " + std::string(instance_id));
  auto root = std::ranges::find_if(root_devices, [&](const RootDevice& d) { return ascii_iequal(d.instance_id, instance_id); });
  if (root != root_devices.end()) {
    root_devices.erase(root);
    return restart("remove_device");
  }
  if (DeviceNode* node = find_usb_node(instance_id)) {
    // The key is upper-cased here and in `install_driver_on_device`, since instance ids compare
    // without regard to case. Both sides must keep doing so or the saved service is not found.
    auto original = original_services_.find(ascii_upper(instance_id));
    if (original != original_services_.end()) node->service = original->second;
    return restart("remove_device");
  }
  return setup_failure(fmt::format("cannot open the device {}: no such device", instance_id));
}

// Accepts a package only if its INF name is a known one, the INF file exists, and the catalog
// beside it has a signer whose certificate is in the Root store. The checks run in that order, so
// a missing file is reported before a trust problem.
SetupResult<bool> FakeComputer::add_driver_package(std::string_view inf_path) {
  LM_FAKE_SCRIPTED("add_driver_package");
  std::string inf_name = last_of(inf_path);
  const DriverPackage* package = nullptr;
  for (const DriverPackage& p : driver_packages()) {
    if (ascii_iequal(p.inf_name, inf_name)) package = &p;
  }
  if (package == nullptr || !files.contains(std::string(inf_path))) {
    return setup_failure(fmt::format("cannot add {}: The system cannot find the file specified. (0x80070002)", inf_path));
  }
  std::string catalog = join_path(parent_of(inf_path), package->catalog_name);
  auto signer = catalog_signers.find(catalog);
  if (signer == catalog_signers.end() || !stores[MachineStore::Root].contains(signer->second)) {
    return setup_failure(fmt::format("cannot add {}: the publisher is not trusted (0xE0000242)", inf_path));
  }
  // The store keeps a package of the same INF and signer (the same version).
  for (const StorePackage& s : store) {
    // A stored package's signer is found through the catalog entry written for its store folder.
    // The same INF with another signer therefore becomes a second package, while a repeat returns
    // early without using a number or logging a change.
    auto kept = catalog_signers.find(join_path(s.folder, package->catalog_name));
    if (ascii_iequal(s.inf_name, inf_name) && kept != catalog_signers.end() && kept->second == signer->second) {
      return restart("add_driver_package");
    }
  }
  std::string published = fmt::format("oem{}.inf", next_package_++);
  // Cutting the last four characters drops ".inf" from the published name: with counter 5, Foo.inf
  // is published as oem5.inf and its folder ends in foo.inf_oem5. The number keeps folders of the
  // same INF apart.
  std::string folder = fmt::format("C:\\Windows\\System32\\DriverStore\\FileRepository\\{}_{}", ascii_lower(inf_name),
                                   published.substr(0, published.size() - 4));
  store.push_back({published, inf_name, folder});
  // Only the signer is recorded for the store folder; `files` and `folders` get nothing.
  // `catalog_signer` allows for this with its exception for paths under C:\Windows\.
  catalog_signers[join_path(folder, package->catalog_name)] = signer->second;
  changes.push_back("add_driver_package " + published);
  return restart("add_driver_package");
}

// Goes through `add_driver_package`, so its trust checks and its scripted failure apply here too,
// with "cannot install" put in front of the text. It succeeds even when no device has the hardware
// id.
SetupResult<bool> FakeComputer::update_driver(std::string_view hardware_id, std::string_view inf_path) {
  LM_FAKE_SCRIPTED("update_driver");
  // The size shows whether the add made a new package: growing from 2 to 3 means the new one is at
  // the back. An unchanged size means an existing package was kept and must be looked up by INF
  // name.
  std::size_t before = store.size();
  auto added = add_driver_package(inf_path);
  if (!added) return setup_failure(fmt::format("cannot install {}: {}", inf_path, added.error()));
  std::string published;
  if (store.size() > before) {
    published = store.back().published_name;
  } else {
    for (const StorePackage& s : store) {
      if (ascii_iequal(s.inf_name, last_of(inf_path))) published = s.published_name;
    }
  }
  for (RootDevice& d : root_devices) {
    if (ascii_iequal(d.hardware_id, hardware_id)) d.driver_inf = published;
  }
  changes.push_back("update_driver " + published);
  return restart("update_driver");
}

SetupResult<std::vector<std::string>> FakeComputer::list_driver_packages(std::string_view inf_name) {
  LM_FAKE_SCRIPTED("list_driver_packages");
  std::vector<std::string> out;
  for (const StorePackage& s : store) {
    if (ascii_iequal(s.inf_name, inf_name)) out.push_back(s.published_name);
  }
  // The order is that of text, not of numbers: oem10.inf comes before oem2.inf.
  std::ranges::sort(out);
  return out;
}

SetupResult<std::string> FakeComputer::driver_store_location(std::string_view published_name) {
  LM_FAKE_SCRIPTED("driver_store_location");
  for (const StorePackage& s : store) {
    if (ascii_iequal(s.published_name, published_name)) return s.folder;
  }
  return setup_failure(fmt::format("{} is not in the driver store", published_name));
}

SetupResult<bool> FakeComputer::delete_driver_package(std::string_view published_name) {
  LM_FAKE_SCRIPTED("delete_driver_package");
  auto it = std::ranges::find_if(store, [&](const StorePackage& s) { return ascii_iequal(s.published_name, published_name); });
  if (it == store.end()) return setup_failure(fmt::format("{} is no longer in the driver store", published_name));
  // The signers must go before the package is erased, because the predicate reads the folder
  // through `it`. Root devices that use the package keep its name in `driver_inf`.
  std::erase_if(catalog_signers, [&](const auto& entry) { return inside(entry.first, it->folder); });
  store.erase(it);
  changes.push_back("delete_driver_package " + std::string(published_name));
  return restart("delete_driver_package");
}

// Answers like netsh with an exit code: 0 for done or found, 1 for refused or not understood. For
// "advfirewall firewall add rule name=X" the verb is the third argument and the rule name is X.
// Calls are kept in `netsh_calls` even when they end in 1.
SetupResult<std::uint32_t> FakeComputer::run_netsh(std::span<const std::string> arguments) {
  LM_FAKE_SCRIPTED("run_netsh");
  netsh_calls.emplace_back(arguments.begin(), arguments.end());
  std::string name;
  for (const std::string& a : arguments) {
    if (a.starts_with("name=")) name = a.substr(5);
  }
  // Guards the read of `arguments[2]` below; shorter calls have no verb.
  if (arguments.size() < 3) return 1u;
  const std::string& verb = arguments[2];
  bool known = std::ranges::find(rules, name) != rules.end();
  if (verb == "show") return known ? 0u : 1u;
  if (verb == "add") {
    // Refusing a known name keeps the names added here distinct, so one name stands for one rule.
    if (known) return 1u;
    rules.push_back(name);
    changes.push_back("add rule " + name);
    return 0u;
  }
  if (verb == "delete") {
    if (!known) return 1u;
    // With the flag set, the delete still answers 0 and is logged, but the rule stays and a later
    // "show" finds it. This lets a caller meet a delete that reports success without effect.
    if (!netsh_delete_keeps_rule) std::erase(rules, name);
    changes.push_back("delete rule " + name);
    return 0u;
  }
  return 1u;
}

bool FakeComputer::is_file(std::string_view path) { return files.contains(std::string(path)); }
bool FakeComputer::is_folder(std::string_view path) { return folders.contains(std::string(path)); }

SetupResult<void> FakeComputer::copy_package_folder(std::string_view source, std::string_view target,
                                                    std::span<const std::string> file_names) {
  LM_FAKE_SCRIPTED("copy_package_folder");
  // Clears old files and signers so that nothing stale mixes with the copy. A scripted
  // `remove_folder` failure surfaces here as well. The source must lie outside the target, or its
  // files are gone before they can be copied.
  if (auto removed = remove_folder(target); !removed) {
    return setup_failure(fmt::format("cannot empty {}: {}", target, removed.error()));
  }
  // Registers the target and its ancestors, so `is_folder` holds for the whole chain.
  for (std::string f = std::string(target); !f.empty(); f = parent_of(f)) folders.insert(f);
  // A missing source file stops the loop: files copied before it stay in the target, and no copy
  // entry is logged.
  for (const std::string& name : file_names) {
    std::string from = join_path(source, name);
    if (!files.contains(from)) {
      return setup_failure(fmt::format("cannot copy {} to {}: The system cannot find the file specified. (os error 2)",
                                       name, target));
    }
    files.insert(join_path(target, name));
    // The signature travels with the file, so a copied catalog is trusted exactly when its source
    // is.
    if (auto signer = catalog_signers.find(from); signer != catalog_signers.end()) {
      catalog_signers[join_path(target, name)] = signer->second;
    }
  }
  changes.push_back("copy_package_folder " + std::string(target));
  return {};
}

// Purges files, subfolders and signers together; a signer left behind would make a later file at
// the same path look signed. A missing folder is a success and logs nothing.
SetupResult<void> FakeComputer::remove_folder(std::string_view folder) {
  LM_FAKE_SCRIPTED("remove_folder");
  bool existed = folders.contains(std::string(folder));
  std::erase_if(files, [&](const std::string& f) { return inside(f, folder); });
  std::erase_if(folders, [&](const std::string& f) { return inside(f, folder); });
  std::erase_if(catalog_signers, [&](const auto& entry) { return inside(entry.first, folder); });
  if (existed) changes.push_back("remove_folder " + std::string(folder));
  return {};
}

SetupResult<std::vector<ProcessEntry>> FakeComputer::list_processes(std::span<const std::string> program_paths) {
  LM_FAKE_SCRIPTED("list_processes");
  std::vector<ProcessEntry> out;
  for (const ProcessEntry& p : processes) {
    if (std::ranges::any_of(program_paths, [&](const std::string& path) { return same_path(path, p.image_path); })) {
      out.push_back(p);
    }
  }
  return out;
}

// Succeeds and logs the id even when no such process is listed.
SetupResult<void> FakeComputer::end_process(std::uint32_t process_id) {
  LM_FAKE_SCRIPTED("end_process");
  std::erase_if(processes, [&](const ProcessEntry& p) { return p.process_id == process_id; });
  changes.push_back(fmt::format("end_process {}", process_id));
  return {};
}

// Searches each device and its direct children, plugged in or not. The pointer leads into
// `usb_devices` and is valid only while that list is unchanged.
DeviceNode* FakeComputer::find_usb_node(std::string_view id, UsbDevice** owner) {
  for (UsbDevice& d : usb_devices) {
    // Set before the comparison so that a matching child also reports its parent device. After a
    // failed search it holds the last device visited, so it means something only when a node is
    // returned.
    if (owner != nullptr) *owner = &d;
    if (ascii_iequal(d.node.instance_id, id)) return &d.node;
    for (DeviceNode& child : d.node.children) {
      if (ascii_iequal(child.instance_id, id)) return &child;
    }
  }
  return nullptr;
}

// Matches top-level devices only: the id of a child, or of a device that is not plugged in, gives
// an empty value and not an error.
SetupResult<std::optional<DeviceNode>> FakeComputer::device_with_children(std::string_view instance_id) {
  LM_FAKE_SCRIPTED("device_with_children");
  for (const UsbDevice& d : usb_devices) {
    if (ascii_iequal(d.node.instance_id, instance_id) && d.present) return std::optional<DeviceNode>(d.node);
  }
  return std::optional<DeviceNode>{};
}

SetupResult<DriverOffer> FakeComputer::offered_drivers(std::string_view instance_id, const DriverChoice& choice) {
  LM_FAKE_SCRIPTED("offered_drivers");
  // Keys join the upper-cased id and the INF name, such as USB\DEV1|winusb.inf. Without an entry,
  // WinUsb is offered through its class only and the other kinds as compatible, even for an
  // unknown id.
  auto it = offers.find(ascii_upper(instance_id) + "|" + driver_choice_inf(choice));
  if (it != offers.end()) return it->second;
  return choice.kind == DriverChoice::Kind::WinUsb ? DriverOffer::ClassOnly : DriverOffer::Compatible;
}

// Leaves only a log entry; the node itself keeps no class.
SetupResult<void> FakeComputer::set_device_class(std::string_view instance_id, std::string_view class_guid) {
  LM_FAKE_SCRIPTED("set_device_class");
  changes.push_back(fmt::format("set_device_class {} {}", instance_id, class_guid));
  return {};
}

// Relies on the offer the caller passes in and does not look it up in `offers` again.
SetupResult<bool> FakeComputer::install_driver_on_device(std::string_view instance_id, const DriverChoice& choice,
                                                         DriverOffer offer) {
  LM_FAKE_SCRIPTED("install_driver_on_device");
  DeviceNode* node = find_usb_node(instance_id);
  if (node == nullptr || offer == DriverOffer::NotOffered) {
    return setup_failure(fmt::format("{} has no driver for {}", driver_choice_inf(choice), instance_id));
  }
  // Must run before the service is overwritten. `try_emplace` keeps the first value: after WinUsb
  // and then Composite on one node, the saved service is still the one from before WinUsb, and
  // removal restores that.
  original_services_.try_emplace(ascii_upper(instance_id), node->service);
  node->service = choice.kind == DriverChoice::Kind::Composite ? "usbccgp" : "winusb";
  changes.push_back(fmt::format("install_driver_on_device {} {}", instance_id, driver_choice_inf(choice)));
  return restart("install_driver_on_device");
}

// Recorded in `interface_guids` only, with no entry in `changes`.
SetupResult<void> FakeComputer::write_interface_guids(std::string_view instance_id, std::string_view guid) {
  LM_FAKE_SCRIPTED("write_interface_guids");
  interface_guids[std::string(instance_id)] = std::string(guid);
  return {};
}

// Does not check that the device exists; the request is logged for any id.
SetupResult<bool> FakeComputer::restart_device(std::string_view instance_id) {
  LM_FAKE_SCRIPTED("restart_device");
  changes.push_back("restart_device " + std::string(instance_id));
  return restart("restart_device");
}

// A child has no presence of its own and answers with that of its parent device. Reading `owner`
// is valid here because a found node means it was set.
SetupResult<DevicePresence> FakeComputer::locate_device(std::string_view instance_id) {
  LM_FAKE_SCRIPTED("locate_device");
  UsbDevice* owner = nullptr;
  if (find_usb_node(instance_id, &owner) == nullptr) return DevicePresence::Unknown;
  return owner->present ? DevicePresence::Present : DevicePresence::Absent;
}

// Works for unplugged devices too, since the search ignores presence. The node stays listed with
// its original service, so it can still be located afterwards.
SetupResult<bool> FakeComputer::remove_usb_device(std::string_view instance_id) {
  LM_FAKE_SCRIPTED("remove_usb_device");
  DeviceNode* node = find_usb_node(instance_id);
  if (node == nullptr) return setup_failure(fmt::format("{} is not on this PC", instance_id));
  auto original = original_services_.find(ascii_upper(instance_id));
  if (original != original_services_.end()) node->service = original->second;
  changes.push_back("remove_usb_device " + std::string(instance_id));
  return restart("remove_usb_device");
}

SetupResult<void> FakeComputer::rescan_devices() {
  LM_FAKE_SCRIPTED("rescan_devices");
  return {};
}

// Adds up the requested time without waiting, and does not move the `clock` that `now` returns.
void FakeComputer::sleep_ms(std::uint64_t milliseconds) { slept_ms += milliseconds; }

SetupResult<CableRecord> FakeComputer::read_cable_record() {
  LM_FAKE_SCRIPTED("read_cable_record");
  return cable;
}

SetupResult<void> FakeComputer::write_cable_record(const CableRecord& record) {
  LM_FAKE_SCRIPTED("write_cable_record");
  cable = record;
  changes.push_back("write_cable_record");
  return {};
}

std::uint64_t FakeComputer::now() { return clock; }

SetupResult<CatalogSigner> FakeComputer::catalog_signer(std::string_view catalog_path) {
  LM_FAKE_SCRIPTED("catalog_signer");
  std::string path(catalog_path);
  auto it = catalog_signers.find(path);
  if (it != catalog_signers.end()) return CatalogSigner::signed_by(it->second);
  if (!files.contains(path) && !catalog_path.starts_with("C:\\Windows\\")) {
    return setup_failure(fmt::format("cannot read {} as a catalog: The system cannot find the file specified. (0x80070002) (0x80070002)", path));
  }
  return CatalogSigner::unsigned_catalog();
}

SetupResult<SignedCertificate> FakeComputer::sign_catalog(const CertificateRequest& request,
                                                          std::span<const std::string> catalog_paths) {
  LM_FAKE_SCRIPTED("sign_catalog");
  Thumbprint t;
  // Each call gets its own thumbprint by filling all bytes with one value: counter 2 gives 0x12
  // throughout. The cast wraps, so values repeat after 256 calls.
  t.bytes.fill(static_cast<std::uint8_t>(0x10 + next_certificate_++));
  // Remembers the subject for `add_certificate`. No store is touched here, so the signed catalogs
  // are not trusted until the certificate is added to Root.
  made_[t] = CertificateFacts{request.common_name, request.organization, true};
  for (const std::string& catalog : catalog_paths) {
    // Catalogs before the missing one already carry the new signer when this returns.
    if (!files.contains(catalog)) return setup_failure(fmt::format("cannot sign {}: no such file", catalog));
    catalog_signers[catalog] = t;
  }
  changes.push_back("sign_catalog " + t.text());
  return SignedCertificate{{0x30, 0x82}, request.common_name, t};
}

// Trust needs both a signer entry for the path and that signer's certificate in the Root store; no
// other store counts. It uses `find` because a const method cannot use the inserting `operator[]`.
CatalogTrust FakeComputer::trust_of(std::string_view catalog) const {
  auto it = catalog_signers.find(std::string(catalog));
  if (it == catalog_signers.end()) return CatalogTrust::not_trusted(0x800B0100);
  auto root = stores.find(MachineStore::Root);
  if (root == stores.end() || !root->second.contains(it->second)) return CatalogTrust::not_trusted(cert_e_untrustedroot);
  return CatalogTrust::trusted_by(it->second);
}

SetupResult<CatalogTrust> FakeComputer::verify_catalog(std::string_view catalog_path) {
  LM_FAKE_SCRIPTED("verify_catalog");
  CatalogTrust trust = trust_of(catalog_path);
  // Only a result that would be trusted uses up the count. With `stale_verifies` at 2, two calls
  // report an untrusted root and the third reports trust.
  if (trust.trusted && stale_verifies > 0) {
    --stale_verifies;
    return CatalogTrust::not_trusted(cert_e_untrustedroot);
  }
  return trust;
}

// Skips the stale count, so it can report trust while `verify_catalog` still denies it. An empty
// value means the process gave no answer, which is different from a failed call.
SetupResult<std::optional<CatalogTrust>> FakeComputer::verify_catalog_in_new_process(std::string_view catalog_path) {
  LM_FAKE_SCRIPTED("verify_catalog_in_new_process");
  if (!new_process_answers) return std::optional<CatalogTrust>{};
  return std::optional<CatalogTrust>(trust_of(catalog_path));
}

SetupResult<std::optional<CertificateFacts>> FakeComputer::find_certificate(MachineStore store, const Thumbprint& t) {
  LM_FAKE_SCRIPTED("find_certificate");
  auto& held = stores[store];
  auto it = held.find(t);
  if (it == held.end()) return std::optional<CertificateFacts>{};
  return std::optional<CertificateFacts>(it->second);
}

SetupResult<void> FakeComputer::add_certificate(MachineStore store, const SignedCertificate& certificate) {
  LM_FAKE_SCRIPTED("add_certificate");
  auto& held = stores[store];
  // A second add to the same store is refused and does not replace the entry, so callers have to
  // look first or handle the error.
  if (held.contains(certificate.thumbprint)) {
    return setup_failure(fmt::format("cannot add the certificate to {}: The object or property already exists. "
                                     "(0x80092005) (0x80092005)",
                                     store_text(store)));
  }
  // Certificates from `sign_catalog` keep the organization of their request; others get a fixed
  // one.
  auto facts = made_.find(certificate.thumbprint);
  held[certificate.thumbprint] =
      facts != made_.end() ? facts->second : CertificateFacts{certificate.common_name, "Quelmark", true};
  changes.push_back(fmt::format("add_certificate {} {}", store_text(store), certificate.thumbprint.text()));
  return {};
}

// Deleting a certificate that is not there succeeds without a log entry. Its facts stay in
// `made_`, so adding it again gives the same subject.
SetupResult<void> FakeComputer::delete_certificate(MachineStore store, const Thumbprint& t) {
  LM_FAKE_SCRIPTED("delete_certificate");
  if (stores[store].erase(t) != 0) changes.push_back(fmt::format("delete_certificate {} {}", store_text(store), t.text()));
  return {};
}

std::string FakeComputer::record_location() { return std::string(certificate_record_location); }

SetupResult<std::vector<std::string>> FakeComputer::read_certificate_record() {
  LM_FAKE_SCRIPTED("read_certificate_record");
  return certificate_record;
}

// Replaces the whole record, keeping order and duplicates; an empty span leaves it empty.
SetupResult<void> FakeComputer::write_certificate_record(std::span<const std::string> strings) {
  LM_FAKE_SCRIPTED("write_certificate_record");
  certificate_record.assign(strings.begin(), strings.end());
  changes.push_back("write_certificate_record");
  return {};
}

}  // namespace lumaro::windows_setup
