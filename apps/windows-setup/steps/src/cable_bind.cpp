/*
 * Gives an Android device on a USB cable a driver the app can reach it through, one node at a
 * time. The id is checked as text, the device tree is read and recognised as Android, and then
 * each pass picks one node, installs a driver on it, waits for the device to reappear and looks at
 * it again. Recording a node has to come before changing it, because the give-back works from that
 * record. A run that changed nothing restores the record it found. Problems become report lines;
 * nothing is returned to the caller.
 */
#include <algorithm>

#include <fmt/format.h>

#include "lumaro/base/utf8.h"
#include "lumaro/windows_setup/cable_setup.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

constexpr std::string_view adb_id = "USB\\Class_ff&SubClass_42&Prot_01";
// Enough for the longest normal path: pass 1 puts the composite driver on the whole device, pass 2
// puts WinUSB on one of the interfaces that then appear, and pass 3 finds that interface bound and
// reports Ok.
constexpr int max_passes = 3;
// 20 polls of 500 ms make the 10 s that the warning in wait_for_device names; change the three
// together.
constexpr int max_polls = 20;
constexpr std::uint64_t poll_ms = 500;

// Returns a view into the caller's text, so nothing is copied and the result lives only as long as
// that text.
std::string_view trim_unicode(std::string_view text) {
  // Leading white space.
  while (!text.empty()) {
    std::size_t pos = 0;
    char32_t c = base::decode_utf8_lossy(text, pos);
    if (!is_unicode_space(c)) break;
    text.remove_prefix(pos);
  }
  // Trailing white space: step back over one UTF-8 sequence at a time.
  while (!text.empty()) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so the loop walks back to the lead byte.
    // For a text ending in E3 80 80 it goes from the last 80 to E3, and the three bytes are
    // decoded and removed as one character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    char32_t c = base::decode_utf8_lossy(text, pos);
    if (!is_unicode_space(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The whole id must match, apart from letter case; an id that only begins like adb_id doesn't
// count.
bool has_adb(const DeviceNode& n) {
  return std::ranges::any_of(n.compatible_ids, [](const std::string& id) { return ascii_iequal(id, adb_id); });
}

// The class test is a prefix match, so "USB\Class_06&SubClass_01&Prot_01" counts as well as the
// bare class.
bool has_mtp(const DeviceNode& n) {
  return std::ranges::any_of(n.compatible_ids, [](const std::string& id) {
    return ascii_iequal(id, "USB\\MS_COMP_MTP") || ascii_istarts_with(id, "USB\\Class_06");
  });
}

// Judged by the ids in the instance id alone: "USB\VID_18D1&PID_2D01\x" passes, the same vendor
// with PID_2D02 does not. An id that can't be parsed gives false.
bool in_accessory_mode(const DeviceNode& device) {
  auto ids = parse_vid_pid(device.instance_id);
  return ids && ids->first == 0x18D1 && (ids->second == 0x2D00 || ids->second == 0x2D01);
}

// A node without a service, meaning no driver is set up for it, matches no name.
bool service_is(const DeviceNode& n, std::string_view service) { return n.service && ascii_iequal(*n.service, service); }

// Reads the first four characters and ignores the rest. "18D1&PID" runs through 1, 24, 397 and
// 6353, which is 0x18D1. Lower-case digits are refused, so callers must pass upper-case text. Four
// digits always fit in 16 bits, so the cast loses nothing.
std::optional<std::uint16_t> hex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint16_t v = 0;
  for (char c : text.substr(0, 4)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = static_cast<std::uint16_t>(v * 16 + d);
  }
  return v;
}

// A child that already runs WinUSB ends the search with AlreadyBound, which passes() reports as
// success; otherwise the label goes into the action text of the report.
BindingTarget target_for_child(const DeviceNode& child, std::string label) {
  if (service_is(child, "winusb")) return {BindingTarget::Kind::AlreadyBound, child.instance_id, {}};
  return {BindingTarget::Kind::Interface, child.instance_id, std::move(label)};
}

std::string choice_label(const DriverChoice& choice) {
  switch (choice.kind) {
    case DriverChoice::Kind::Composite: return "Microsoft's composite driver (usb.inf)";
    case DriverChoice::Kind::WinUsb: return "Microsoft's WinUSB (winusb.inf)";
    case DriverChoice::Kind::OwnInf: break;
  }
  return fmt::format("Lumaro's WinUSB package ({})", choice.published_name);
}

// One bind-usb run; its members are the step's state between the numbered stages.
class Binding {
 public:
  Binding(StepContext& ctx, std::string device) : ctx_(ctx), device_(std::move(device)) {}

  // Everything that can refuse the device happens here, before the first change. An unreadable
  // record also ends the run, since a node that can't be recorded couldn't be given back later.
  void run() {
    auto read = ctx_.system.device_with_children(device_);
    if (!read) return fail(fmt::format("cannot read {}: {}", device_, read.error()));
    if (!*read) return fail(fmt::format("{} is not plugged in; plug the device in and try again", device_));
    node_ = std::move(**read);
    if (!is_android_device(node_)) {
      return fail(fmt::format("{} is not an Android phone or tablet (no ADB interface, not Google's accessory, and "
                              "no file transfer interface from an Android maker): left alone",
                              device_));
    }
    auto record = ctx_.system.read_cable_record();
    if (!record) {
      return fail(fmt::format("cannot read {}: {}; {} is left as it was", cable_record_place, record.error(), device_));
    }
    // original_ stays as read so it can be written back; nodes are added to working_ only.
    original_ = *record;
    working_ = std::move(*record);
    passes();
    // Runs however passes() ended, which is why passes() may return from the middle of its loop.
    put_record_back();
  }

 private:
  void fail(std::string text) { ctx_.report.push(ReportLevel::Fail, std::move(text)); }
  void warn(std::string text) { ctx_.report.push(ReportLevel::Warn, std::move(text)); }

  // Each pass chooses afresh from node_, which wait_for_device replaces, because a new driver on
  // the device can change which children exist. Success is reported only when a later look finds
  // the target bound, not straight after an install.
  void passes() {
    for (int pass = 0; pass < max_passes; ++pass) {
      BindingTarget target = choose_binding_target(node_);
      if (target.kind == BindingTarget::Kind::AlreadyBound) {
        ctx_.report.push(ReportLevel::Ok, fmt::format("{} can be reached by Lumaro over the cable now", device_));
        return;
      }
      if (target.kind == BindingTarget::Kind::NoKnownInterface) return fail(fmt::format("{}: {}", device_, target.text));
      installed_ = false;
      if (!try_choices(target)) return;
      if (!wait_for_device()) return;
    }
  }

  // Stages 6 and 7; false ends the step.
  bool try_choices(const BindingTarget& target) {
    bool whole = target.kind == BindingTarget::Kind::WholeDevice;
    // A whole device gets the composite driver so that its interfaces become separate nodes; a
    // single interface gets WinUSB at once.
    std::optional<DriverChoice> choice = whole ? DriverChoice::composite() : DriverChoice::winusb();
    while (choice) {
      auto outcome = try_choice(target, *choice);
      // Stop comes with its own FAIL line already pushed, so none is added here. Next has left
      // only a warning, and the closing FAIL below follows when no choice remains.
      if (outcome == Outcome::Stop) return false;
      if (outcome == Outcome::Installed) return true;
      choice = next_choice(*choice, target.node);
    }
    std::string state = changed_ ? fmt::format("{} may have changed; it is recorded, so \"Give file transfer back\" "
                                               "(or the uninstaller) gives it its own drivers again",
                                               target.node)
                                 : fmt::format("{} is left as it was", target.node);
    fail(fmt::format("no driver the app can reach {} through could be installed: {}", target.node, state));
    return false;
  }

  enum class Outcome { Next, Installed, Stop };

  // The order matters: ask for the offer, check the id, write the record, move the class, install.
  // The steps up to the record leave the device untouched, so they can give up without any repair.
  Outcome try_choice(const BindingTarget& target, const DriverChoice& choice) {
    const std::string& node = target.node;
    std::string action =
        target.kind == BindingTarget::Kind::WholeDevice
            ? fmt::format("give {} {} instead of {}", device_, choice_label(choice), target.text)
            : fmt::format("give {} {} {} (file transfer from this device stops on this PC until it is given back)",
                          target.text, node, choice_label(choice));
    auto offer = ctx_.system.offered_drivers(node, choice);
    if (!offer) {
      warn(fmt::format("cannot read which drivers {} offers {}: {}", driver_choice_inf(choice), node, offer.error()));
      return Outcome::Next;
    }
    if (*offer == DriverOffer::NotOffered) {
      warn(fmt::format("{} offers no {} driver for {}", driver_choice_inf(choice), driver_choice_section(choice), node));
      return Outcome::Next;
    }
    // The node can be a child whose id came from the system rather than from the argument, so it
    // must pass the same check before it enters the record.
    auto checked = parse_usb_instance_id(node);
    if (!checked) {
      fail(fmt::format("cannot record the device node: {}; it is left as it was", checked.error()));
      return Outcome::Stop;
    }
    // The record is written only when add reports something new; a second driver choice for the
    // same node therefore doesn't write it again.
    if (working_.add(device_, node)) {
      std::string record_action =
          ascii_iequal(node, device_)
              ? fmt::format("record {} in {} before changing it, so \"Give file transfer back\" and the uninstaller "
                            "give it back",
                            device_, cable_record_place)
              : fmt::format("record {} of {} in {} (and {}) before changing it, so \"Give file transfer back\" and "
                            "the uninstaller give it back",
                            node, device_, cable_record_place, "UsbCableNodes");
      auto written = ctx_.change(record_action, [&] { return ctx_.system.write_cable_record(working_); });
      if (!written) {
        fail(fmt::format("cannot {}: {}; {} is left as it was", record_action, written.error(), node));
        return Outcome::Stop;
      }
    }
    // ClassOnly means the driver is found only through the class list of its INF, so the node has
    // to join that setup class first: USB for the composite driver, USBDevice for both WinUSB
    // choices.
    if (*offer == DriverOffer::ClassOnly) {
      bool composite = choice.kind == DriverChoice::Kind::Composite;
      std::string move = fmt::format("move {} into the setup class {} of {}, whose class list has its {} driver", node,
                                     composite ? "USB" : "USBDevice", driver_choice_inf(choice), driver_choice_section(choice));
      auto moved = ctx_.change(move, [&] {
        return ctx_.system.set_device_class(node, composite ? usb_class_guid : usb_device_class_guid);
      });
      if (!moved) {
        warn(fmt::format("cannot {}: {}", move, moved.error()));
        return Outcome::Next;
      }
      // Set before the install is tried: if that fails, the node is still in another class and
      // must stay in the record.
      changed_ = true;
    }
    auto put = ctx_.change(action, [&] { return ctx_.system.install_driver_on_device(node, choice, *offer); });
    if (!put) {
      warn(fmt::format("cannot {}: {}", action, put.error()));
      return Outcome::Next;
    }
    changed_ = true;
    installed_ = true;
    ctx_.restart_needed(*put, action);
    // Only Microsoft's WinUSB needs the two steps below, the interface GUID and then a restart so
    // that it is read. When either fails, changed_ stays true and the record keeps the node.
    if (choice.kind != DriverChoice::Kind::WinUsb) return Outcome::Installed;

    std::string guids = fmt::format(
        "register the device interface {} for {} (Microsoft's winusb.inf writes none; the app finds the device by it)",
        winusb_interface_guid, node);
    auto registered = ctx_.change(guids, [&] { return ctx_.system.write_interface_guids(node, winusb_interface_guid); });
    if (!registered) {
      fail(fmt::format("cannot {}: {}", guids, registered.error()));
      installed_ = false;
      return Outcome::Stop;
    }
    std::string restart = fmt::format("restart {} so WinUSB reads it", node);
    auto restarted = ctx_.change(restart, [&] { return ctx_.system.restart_device(node); });
    if (!restarted) {
      fail(fmt::format("cannot {}: {} (unplugging the device and plugging it in again does it too)", restart,
                       restarted.error()));
      installed_ = false;
      return Outcome::Stop;
    }
    ctx_.restart_needed(*restarted, restart);
    return Outcome::Installed;
  }

  // Offers at most one fallback: after Microsoft's WinUSB comes the first listed aoa-winusb.inf
  // package. The composite driver and the own package have no successor, so the loop in
  // try_choices runs at most twice.
  std::optional<DriverChoice> next_choice(const DriverChoice& tried, const std::string& node) {
    if (tried.kind != DriverChoice::Kind::WinUsb) return std::nullopt;
    auto listed = ctx_.system.list_driver_packages("aoa-winusb.inf");
    if (!listed) {
      warn(fmt::format("cannot list the driver store: {}", listed.error()));
      return std::nullopt;
    }
    if (listed->empty()) {
      warn(fmt::format("{} is not in the driver store (Repair adds it)", "aoa-winusb.inf"));
      return std::nullopt;
    }
    ctx_.report.push(ReportLevel::Info, fmt::format("trying Lumaro's own WinUSB package for {}", node));
    return DriverChoice::own_inf(listed->front());
  }

  // Stage 8; true when the device is back for another pass.
  bool wait_for_device() {
    if (!installed_) return false;
    // A dry run has no changed device to wait for, so it describes the next pass and ends after
    // the first.
    if (ctx_.dry_run) {
      ctx_.report.push(ReportLevel::Info,
                       "then, once Windows lists the device again, its interfaces are looked at again (WinUSB for one "
                       "of them if none can be reached)");
      return false;
    }
    for (int poll = 0; poll < max_polls; ++poll) {
      ctx_.system.sleep_ms(poll_ms);
      auto read = ctx_.system.device_with_children(device_);
      // A failed read or an absent device counts as not back yet, and polling goes on.
      if (!read || !*read) continue;
      // A device that is listed but has neither WinUSB nor children has nothing new to choose from
      // yet, so it isn't accepted.
      if (service_is(**read, "winusb") || !(*read)->children.empty()) {
        node_ = std::move(**read);
        return true;
      }
    }
    warn(fmt::format("{} did not come back within 10 s; unplug it and plug it in again", device_));
    return false;
  }

  void put_record_back() {
    // The old record returns only if no change succeeded in any pass. Example: the node was
    // recorded, then both drivers turned out not to be offered. If the node had been recorded by
    // an earlier run, working_ equals original_ and nothing is written.
    if (changed_ || ctx_.dry_run || working_ == original_) return;
    std::string action = fmt::format("take {} out of the record {} again (nothing was changed)", device_,
                                     cable_record_place);
    auto written = ctx_.change(action, [&] { return ctx_.system.write_cable_record(original_); });
    if (!written) {
      warn(fmt::format("cannot {} ({}); \"Give file transfer back\" would only find it as it is", action,
                       written.error()));
    }
  }

  StepContext& ctx_;
  std::string device_;
  DeviceNode node_;
  CableRecord original_;
  CableRecord working_;
  // Covers the whole run and is never reset: once a class move or install succeeded, the record is
  // kept even if a later pass fails.
  bool changed_ = false;
  // Covers one pass; passes() clears it before each try.
  bool installed_ = false;
};

}  // namespace

SetupResult<std::string> parse_usb_instance_id(std::string_view text) {
  std::string_view id = trim_unicode(text);
  // One backslash belongs to the prefix, so a count of two leaves exactly one more, between the
  // vendor and product part and the serial or port. The character range '!' to '~' shuts out
  // spaces, control characters and non-ASCII bytes inside the id.
  bool ok = id.size() >= 8 && id.size() <= 200 && ascii_istarts_with(id, "USB\\VID_") &&
            std::ranges::count(id, '\\') == 2 && id.find("..") == std::string_view::npos &&
            std::ranges::all_of(id, [](char c) { return c >= '!' && c <= '~' && c != '/' && c != '"'; });
  if (!ok) {
    return setup_failure(fmt::format(
        "not a USB device's instance ID: {} (expected USB\\VID_xxxx&PID_yyyy\\<serial or port>)", id));
  }
  return std::string(id);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_vid_pid(std::string_view instance_id) {
  auto first = instance_id.find('\\');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view part = instance_id.substr(first + 1);
  // Only the segment between the first two backslashes is searched, so a serial that happens to
  // contain "VID_" can't be taken for the vendor. Without a second backslash the rest of the text
  // is used.
  part = part.substr(0, part.find('\\'));
  // hex4 accepts upper-case digits only, so "vid_04e8" must become "VID_04E8" first.
  std::string upper = ascii_upper(part);
  auto vid_at = upper.find("VID_");
  auto pid_at = upper.find("PID_");
  if (vid_at == std::string::npos || pid_at == std::string::npos) return std::nullopt;
  auto vid = hex4(std::string_view(upper).substr(vid_at + 4));
  auto pid = hex4(std::string_view(upper).substr(pid_at + 4));
  if (!vid || !pid) return std::nullopt;
  return std::pair{*vid, *pid};
}

bool android_maker_vid(std::uint16_t vid) {
  static constexpr std::uint16_t makers[] = {0x0414, 0x0482, 0x0489, 0x04DD, 0x04E8, 0x05C6, 0x0B05, 0x0BB4,
                                             0x0E8D, 0x0FCE, 0x1004, 0x109B, 0x12D1, 0x1782, 0x17EF, 0x18D1,
                                             0x1949, 0x19D2, 0x1EBF, 0x22B8, 0x22D9, 0x2717, 0x2916, 0x2A45,
                                             0x2A70, 0x2AE5, 0x2D95, 0x2E04, 0x339B};
  return std::ranges::find(makers, vid) != std::end(makers);
}

// Accessory ids or an ADB interface are enough from any vendor. File transfer alone is not,
// because cameras and other devices offer it too, so it also needs a listed vendor id.
bool is_android_device(const DeviceNode& device) {
  if (in_accessory_mode(device)) return true;
  // Looks at the device and its direct children, since a device with one interface carries the ids
  // itself.
  auto any = [&](bool (*test)(const DeviceNode&)) {
    return test(device) || std::ranges::any_of(device.children, test);
  };
  if (any(has_adb)) return true;
  auto ids = parse_vid_pid(device.instance_id);
  return ids && android_maker_vid(ids->first) && any(has_mtp);
}

// Picks the one node to change next. With children, any service other than usbccgp, or none, means
// the whole device goes first; after that an interface is chosen. Without children the device
// itself is the only candidate.
BindingTarget choose_binding_target(const DeviceNode& device) {
  const std::string none_of_interfaces = "none of the device's interfaces is one the setup knows (ADB, MTP or accessory)";
  if (!device.children.empty()) {
    if (!device.service) return {BindingTarget::Kind::WholeDevice, device.instance_id, "no driver"};
    if (!ascii_iequal(*device.service, "usbccgp")) {
      return {BindingTarget::Kind::WholeDevice, device.instance_id, *device.service};
    }
    // In accessory mode only interface 00 is taken, as in "USB\VID_18D1&PID_2D01&MI_00". If it is
    // missing, the search ends without falling back to ADB.
    if (in_accessory_mode(device)) {
      for (const DeviceNode& child : device.children) {
        bool usb = std::ranges::any_of(child.hardware_ids, [](const std::string& h) { return h.starts_with("USB\\"); });
        bool mi00 = std::ranges::any_of(child.hardware_ids,
                                        [](const std::string& h) { return ascii_upper(h).ends_with("&MI_00"); });
        if (usb && mi00) return target_for_child(child, "the accessory interface");
      }
      return {BindingTarget::Kind::NoKnownInterface, {}, none_of_interfaces};
    }
    // All children are searched for ADB before any is tried for MTP, so a phone with both gets ADB
    // whatever order Windows lists them in.
    for (const DeviceNode& child : device.children) {
      if (has_adb(child)) return target_for_child(child, "the ADB interface");
    }
    for (const DeviceNode& child : device.children) {
      if (has_mtp(child)) return target_for_child(child, "the MTP (file transfer) interface");
    }
    return {BindingTarget::Kind::NoKnownInterface, {}, none_of_interfaces};
  }
  // Tested before the interface ids, which stay the same once WinUSB is bound; the other way
  // round, a finished device would be bound again on each pass.
  if (service_is(device, "winusb")) return {BindingTarget::Kind::AlreadyBound, device.instance_id, {}};
  if (in_accessory_mode(device) || has_mtp(device) || has_adb(device)) {
    return {BindingTarget::Kind::Interface, device.instance_id, "the device (it has one interface)"};
  }
  return {BindingTarget::Kind::NoKnownInterface, {},
          "the device has no interface the setup knows (no ADB, MTP or accessory)"};
}

// Binding receives the trimmed and checked id, not the caller's text; a malformed id ends here
// with one FAIL line and no call to the system.
void run_bind_usb(StepContext& ctx, std::string_view instance_text) {
  auto device = parse_usb_instance_id(instance_text);
  if (!device) {
    ctx.report.push(ReportLevel::Fail, device.error().text());
    return;
  }
  Binding(ctx, *device).run();
}

}  // namespace lumaro::windows_setup
