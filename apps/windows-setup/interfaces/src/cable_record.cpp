/*
 * Maps a driver choice to its INF file and install section, and keeps the record of cable devices
 * and the nodes paired with them. Adding and forgetting edit two lists, and the two queries read
 * them. A device may stand in the device list, in a pair or in both, so device_ids merges the two.
 * Ids compare without regard to ASCII case, and the spelling stored first stays.
 */
#include <algorithm>

#include "lumaro/windows_setup/setup_system.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

bool lists(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::any_of(ids, [&](const std::string& d) { return ascii_iequal(d, id); });
}

}  // namespace

// An own INF leaves the switch and answers its published name; the other two kinds use INF files
// that come with Windows.
std::string driver_choice_inf(const DriverChoice& choice) {
  switch (choice.kind) {
    case DriverChoice::Kind::Composite: return "usb.inf";
    case DriverChoice::Kind::WinUsb: return "winusb.inf";
    case DriverChoice::Kind::OwnInf: break;
  }
  return choice.published_name;
}

std::string_view driver_choice_section(const DriverChoice& choice) {
  switch (choice.kind) {
    case DriverChoice::Kind::Composite: return "Composite.Dev";
    case DriverChoice::Kind::WinUsb: return "WINUSB";
    case DriverChoice::Kind::OwnInf: break;
  }
  return "WinUsb_Install";
}

bool CableRecord::add(std::string_view device, std::string_view node) {
  bool changed = false;
  if (!lists(devices, device)) {
    devices.emplace_back(device);
    changed = true;
  }
  // A node equal to its device makes no pair, yet a device added above still counts as a change.
  if (ascii_iequal(node, device)) return changed;
  bool paired = std::ranges::any_of(
      nodes, [&](const CableNode& p) { return ascii_iequal(p.device, device) && ascii_iequal(p.node, node); });
  if (!paired) {
    nodes.push_back({std::string(device), std::string(node)});
    changed = true;
  }
  return changed;
}

void CableRecord::forget(std::string_view device, bool keep, std::span<const std::string> remaining) {
  auto is_remaining = [&](std::string_view node) {
    return std::ranges::any_of(remaining, [&](const std::string& r) { return ascii_iequal(r, node); });
  };
  std::erase_if(nodes, [&](const CableNode& p) { return ascii_iequal(p.device, device) && !is_remaining(p.node); });
  // The device goes only when keep is false and no node remains; one remaining node holds it even
  // with keep false. Otherwise it gets its own entry, since the erased pairs may have been its
  // only trace.
  if (!keep && remaining.empty()) {
    std::erase_if(devices, [&](const std::string& d) { return ascii_iequal(d, device); });
  } else if (!lists(devices, device)) {
    devices.emplace_back(device);
  }
}

std::vector<std::string> CableRecord::device_ids() const {
  std::vector<std::string> out;
  for (const std::string& d : devices) {
    if (!lists(out, d)) out.push_back(d);
  }
  for (const CableNode& p : nodes) {
    if (!lists(out, p.device)) out.push_back(p.device);
  }
  return out;
}

std::vector<std::string> CableRecord::nodes_of(std::string_view device) const {
  std::vector<std::string> out;
  for (const CableNode& p : nodes) {
    if (ascii_iequal(p.device, device) && !ascii_iequal(p.node, p.device)) out.push_back(p.node);
  }
  return out;
}

}  // namespace lumaro::windows_setup
