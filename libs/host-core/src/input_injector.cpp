/*
 * Renders touch and pen records as readable text lines for an injector that logs input. Each
 * inject call passes one line to write and reports success, so the relay sees no refused lift from
 * it.
 */
#include "lumaro/host_core/input_injector.h"

#include <fmt/format.h>

namespace lumaro::host_core {

std::string_view contact_state_name(ContactState state) {
  switch (state) {
    case ContactState::down:
      return "down";
    case ContactState::move:
      return "move";
    case ContactState::up:
      return "up";
    case ContactState::cancel:
      return "cancel";
  }
  // Reached for a value outside the enumerators, which is then named like an ended contact.
  return "cancel";
}

std::string_view pen_kind_name(PenKind kind) {
  switch (kind) {
    case PenKind::hover:
      return "hover";
    case PenKind::down:
      return "down";
    case PenKind::move:
      return "move";
    case PenKind::up:
      return "up";
    case PenKind::leave:
      return "leave";
  }
  return "leave";
}

InjectResult LogInjector::inject_touch(std::uint64_t time_us, std::span<const ContactRecord> contacts) {
  std::string list;
  for (const auto& c : contacts) {
    // The separator goes before each contact but the first, as in "#0 down (10, 20) primary; #1
    // move (30, 40)".
    if (!list.empty()) list += "; ";
    list += fmt::format("#{} {} ({}, {})", c.pointer_id, contact_state_name(c.state()), c.x, c.y);
    if (c.has_size != 0) list += fmt::format(" size {}", c.size);
    if (c.primary != 0) list += " primary";
  }
  // An empty span still writes a line, with "0 contacts" and nothing after the colon.
  write(fmt::format("input: touch t={} us, {} contact{}: {}", time_us, contacts.size(), contacts.size() == 1 ? "" : "s",
                    list));
  return {};
}

InjectResult LogInjector::inject_pen(const PenRecord& pen) {
  std::string buttons;
  // Joins the set buttons with a plus sign, so barrel and eraser together read "barrel+eraser".
  const auto add = [&](bool set, std::string_view name) {
    if (!set) return;
    if (!buttons.empty()) buttons += "+";
    buttons += name;
  };
  add(pen.barrel, "barrel");
  add(pen.eraser, "eraser");
  add(pen.inverted, "inverted");
  if (buttons.empty()) buttons = "none";
  write(fmt::format("input: pen {} ({}, {}) t={} us, pressure {}, tilt ({}, {}), rotation {}, buttons {}",
                    pen_kind_name(pen.kind), pen.x, pen.y, pen.time_us, pen.pressure, pen.tilt_x, pen.tilt_y,
                    pen.rotation, buttons));
  return {};
}

}  // namespace lumaro::host_core
