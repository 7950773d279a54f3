/*
 * Undoes the USB driver setup made for the cable: devices named in the cable record are removed
 * from Windows so that it installs its own drivers again. An entry point reads the record, picks
 * the device ids, and hands them to give_back_list, which calls give_back_device for each node and
 * device, asks for a rescan and writes the record last. That order matters: the record can then
 * keep whatever could not be given back. report_cable_devices only reads the record and reports.
 */
#include <fmt/format.h>

#include "lumaro/windows_setup/cable_setup.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

constexpr std::string_view nothing_to_give_back =
    "no USB device was set up for the cable by Lumaro: nothing to give back";

// Gives the devices back; an empty list is reported as nothing to give back.
void give_back_list(StepContext& ctx, const CableRecord& record, const std::vector<std::string>& devices) {
  if (devices.empty()) {
    ctx.report.push(ReportLevel::Ok, std::string(nothing_to_give_back));
    return;
  }
  // The loop reads nodes from the untouched record and makes its edits on this copy.
  CableRecord working = record;
  for (const std::string& device : devices) {
    std::vector<std::string> remaining;
    // The nodes bound under a device go first, then the device itself. One failure does not stop
    // the rest; failed nodes are collected and passed to forget together with whether the device
    // itself failed.
    for (const std::string& node : record.nodes_of(device)) {
      if (!give_back_device(ctx, node)) remaining.push_back(node);
    }
    bool given_back = give_back_device(ctx, device);
    working.forget(device, !given_back, remaining);
  }
  // Phrased so that it fits both the action and the failure text "cannot ask Windows to look for
  // new hardware". A failed rescan is only a warning, since replugging has the same effect, and
  // the record is still written.
  const std::string rescan = "ask Windows to look for new hardware";
  if (auto scanned = ctx.change(rescan, [&] { return ctx.system.rescan_devices(); }); !scanned) {
    ctx.report.push(ReportLevel::Warn,
                    fmt::format("cannot {} ({}): unplug the device and plug it in again", rescan, scanned.error()));
  }
  // Both texts lead to the same write_cable_record call; an empty working record is announced as a
  // deletion.
  std::string action = working.empty()
                           ? fmt::format("delete the record {} (and {})", cable_record_place, "UsbCableNodes")
                           : fmt::format("rewrite the record {} with {} device(s)", cable_record_place,
                                         working.device_ids().size());
  if (auto written = ctx.change(action, [&] { return ctx.system.write_cable_record(working); }); !written) {
    ctx.report.push(ReportLevel::Fail, fmt::format("cannot {}: {}", action, written.error()));
  }
}

}  // namespace

// Matches on the whole id or, failing that, on the part after the last backslash, ignoring ASCII
// case. USB\VID_1234&PID_0001\AB12 therefore matches USB\VID_1234&PID_0002\ab12. An id without a
// backslash, or with nothing after it, matches only as a whole.
bool instance_id_matches(std::string_view recorded, std::string_view asked) {
  if (ascii_iequal(recorded, asked)) return true;
  auto a = recorded.rfind('\\');
  auto b = asked.rfind('\\');
  if (a == std::string_view::npos || b == std::string_view::npos) return false;
  std::string_view ra = recorded.substr(a + 1);
  std::string_view rb = asked.substr(b + 1);
  return !ra.empty() && ascii_iequal(ra, rb);
}

// Returns true when nothing is left to do for the id, which includes a device Windows no longer
// knows. False means the id has to stay in the record.
bool give_back_device(StepContext& ctx, std::string_view id) {
  auto presence = ctx.system.locate_device(id);
  if (!presence) {
    ctx.report.push(ReportLevel::Fail, fmt::format("cannot tell whether Windows knows {}: {}", id, presence.error()));
    return false;
  }
  if (*presence == DevicePresence::Unknown) {
    ctx.report.push(ReportLevel::Ok, fmt::format("{} is no longer known to Windows: nothing to remove", id));
    return true;
  }
  bool present = *presence == DevicePresence::Present;
  std::string action =
      present ? fmt::format("remove the device {} so Windows gives it its own drivers again (file transfer comes back)",
                            id)
              : fmt::format("remove the device {}, which is not plugged in, so Windows gives it its own drivers again "
                            "when it is (file transfer comes back)",
                            id);
  // A device that is not plugged in takes a different removal call from a present one.
  auto removed = ctx.change(action, [&] {
    return present ? ctx.system.remove_device(id) : ctx.system.remove_usb_device(id);
  });
  if (!removed) {
    ctx.report.push(ReportLevel::Fail, fmt::format("cannot {}: {}", action, removed.error()));
    return false;
  }
  ctx.restart_needed(*removed, action);
  return true;
}

void run_unbind_usb(StepContext& ctx, std::string_view instance_text) {
  auto asked = parse_usb_instance_id(instance_text);
  if (!asked) {
    ctx.report.push(ReportLevel::Fail, asked.error().text());
    return;
  }
  auto record = ctx.system.read_cable_record();
  if (!record) {
    ctx.report.push(ReportLevel::Fail, fmt::format("cannot read {}: {}", cable_record_place, record.error()));
    return;
  }
  std::vector<std::string> devices;
  // Several recorded devices can match one id, and all of them are given back. No match gives an
  // empty list, which give_back_list reports as Ok.
  for (const std::string& id : record->device_ids()) {
    if (instance_id_matches(id, *asked)) devices.push_back(id);
  }
  give_back_list(ctx, *record, devices);
}

void give_back_cable_devices(StepContext& ctx) {
  auto record = ctx.system.read_cable_record();
  if (!record) {
    ctx.report.push(ReportLevel::Fail, fmt::format("cannot read {}: {}", cable_record_place, record.error()));
    return;
  }
  give_back_list(ctx, *record, record->device_ids());
}

void report_cable_devices(StepContext& ctx) {
  auto record = ctx.system.read_cable_record();
  if (!record) {
    ctx.report.push(ReportLevel::Warn, fmt::format("cannot read {}: {}", cable_record_place, record.error()));
    return;
  }
  if (record->empty()) {
    ctx.report.push(ReportLevel::Info, "no USB device is set up for the cable");
    return;
  }
  for (const std::string& id : record->device_ids()) {
    std::vector<std::string> nodes = record->nodes_of(id);
    std::string bound = nodes.empty() ? std::string() : fmt::format(" (bound: {})", join(nodes, ", "));
    ctx.report.push(ReportLevel::Ok, fmt::format("set up for the cable (file transfer off on this PC): {}{}", id, bound));
  }
}

}  // namespace lumaro::windows_setup
