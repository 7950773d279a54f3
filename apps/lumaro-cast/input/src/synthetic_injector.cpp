#include "lumaro/input/synthetic_injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace lumaro::input {

namespace pf = platform;
using host_core::ContactRecord;
using host_core::ContactState;
using host_core::InjectResult;
using host_core::PenKind;
using host_core::PenRecord;

namespace {

constexpr pf::SyntheticPointerDevice INVALID_DEVICE = ~pf::SyntheticPointerDevice{0};

bool valid(pf::SyntheticPointerDevice device) { return device != 0 && device != INVALID_DEVICE; }

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Hundredths of a degree to whole degrees, half away from zero, within -90..90.
std::int32_t tilt_degrees(std::int16_t hundredths) {
  const std::int32_t t = hundredths;
  const std::int32_t degrees = t >= 0 ? (t + 50) / 100 : -((-t + 50) / 100);
  return std::clamp(degrees, -90, 90);
}

base::TextError last_error(std::string_view what) {
  return base::TextError{fmt::format("{}: {}", what, pf::win32_error_text(pf::get_last_error()))};
}

}  // namespace

pf::PointerTypeInfo touch_pointer_info(const ContactRecord& c) {
  pf::PointerTypeInfo info;
  info.type = pf::PT_TOUCH;
  pf::PointerTouchInfo& touch = info.touch_info;
  pf::PointerInfo& p = touch.pointer_info;
  p.pointer_type = pf::PT_TOUCH;
  p.pointer_id = c.pointer_id;
  switch (c.state()) {
    case ContactState::down:
      p.pointer_flags =
          pf::POINTER_FLAG_DOWN | pf::POINTER_FLAG_INRANGE | pf::POINTER_FLAG_INCONTACT | pf::POINTER_FLAG_CONFIDENCE;
      break;
    case ContactState::move:
      p.pointer_flags =
          pf::POINTER_FLAG_UPDATE | pf::POINTER_FLAG_INRANGE | pf::POINTER_FLAG_INCONTACT | pf::POINTER_FLAG_CONFIDENCE;
      break;
    case ContactState::up:
      p.pointer_flags = pf::POINTER_FLAG_UP | pf::POINTER_FLAG_CONFIDENCE;
      break;
    case ContactState::cancel:
      p.pointer_flags = pf::POINTER_FLAG_UP | pf::POINTER_FLAG_CANCELED;
      break;
  }
  if (c.primary != 0) p.pointer_flags |= pf::POINTER_FLAG_PRIMARY;
  p.pt_pixel_location = {c.x, c.y};
  p.pt_pixel_location_raw = {c.x, c.y};
  if (c.has_size != 0) {
    const std::int64_t half = c.size / 2;
    const std::int64_t rest = c.size >= 2 ? half : 1;
    touch.touch_mask = pf::TOUCH_MASK_CONTACTAREA;
    touch.rc_contact = {saturate(std::int64_t{c.x} - half), saturate(std::int64_t{c.y} - half),
                        saturate(std::int64_t{c.x} + rest), saturate(std::int64_t{c.y} + rest)};
    touch.rc_contact_raw = touch.rc_contact;
  }
  return info;
}

pf::PointerTypeInfo pen_pointer_info(const PenRecord& pen) {
  pf::PointerTypeInfo info;
  info.type = pf::PT_PEN;
  pf::PointerPenInfo& out = info.pen_info;
  pf::PointerInfo& p = out.pointer_info;
  p.pointer_type = pf::PT_PEN;
  p.pointer_id = 0;
  const std::uint32_t button = pen.barrel ? pf::POINTER_FLAG_SECONDBUTTON : pf::POINTER_FLAG_FIRSTBUTTON;
  switch (pen.kind) {
    case PenKind::hover:
      p.pointer_flags = pf::POINTER_FLAG_UPDATE | pf::POINTER_FLAG_INRANGE;
      break;
    case PenKind::down:
      p.pointer_flags = pf::POINTER_FLAG_DOWN | pf::POINTER_FLAG_INRANGE | pf::POINTER_FLAG_INCONTACT | button;
      break;
    case PenKind::move:
      p.pointer_flags = pf::POINTER_FLAG_UPDATE | pf::POINTER_FLAG_INRANGE | pf::POINTER_FLAG_INCONTACT | button;
      break;
    case PenKind::up:
      p.pointer_flags = pf::POINTER_FLAG_UP | pf::POINTER_FLAG_INRANGE;
      break;
    case PenKind::leave:
      p.pointer_flags = pf::POINTER_FLAG_UPDATE;
      break;
  }
  p.pointer_flags |= pf::POINTER_FLAG_PRIMARY;
  p.pt_pixel_location = {pen.x, pen.y};
  p.pt_pixel_location_raw = {pen.x, pen.y};
  if (pen.barrel) out.pen_flags |= pf::PEN_FLAG_BARREL;
  if (pen.inverted) out.pen_flags |= pf::PEN_FLAG_INVERTED;
  if (pen.eraser) out.pen_flags |= pf::PEN_FLAG_ERASER;
  out.pen_mask = pf::PEN_MASK_PRESSURE | pf::PEN_MASK_TILT_X | pf::PEN_MASK_TILT_Y;
  if (pen.rotation != 0) out.pen_mask |= pf::PEN_MASK_ROTATION;
  out.pressure = (std::uint32_t{pen.pressure} * 1024 + 32767) / 65535;
  out.rotation = pen.rotation / 100u;
  out.tilt_x = tilt_degrees(pen.tilt_x);
  out.tilt_y = tilt_degrees(pen.tilt_y);
  return info;
}

std::expected<std::unique_ptr<SyntheticInjector>, base::TextError> SyntheticInjector::create() {
  const pf::SyntheticPointerDevice touch =
      pf::create_synthetic_pointer_device(pf::PT_TOUCH, SYNTHETIC_TOUCH_CONTACTS, pf::POINTER_FEEDBACK_DEFAULT);
  if (!valid(touch)) return std::unexpected(last_error("cannot create the synthetic touch device"));
  const pf::SyntheticPointerDevice pen =
      pf::create_synthetic_pointer_device(pf::PT_PEN, 1, pf::POINTER_FEEDBACK_DEFAULT);
  if (!valid(pen)) {
    base::TextError error = last_error("cannot create the synthetic pen device");
    pf::destroy_synthetic_pointer_device(touch);
    return std::unexpected(std::move(error));
  }
  return std::unique_ptr<SyntheticInjector>(new SyntheticInjector(touch, pen));
}

SyntheticInjector::~SyntheticInjector() {
  pf::destroy_synthetic_pointer_device(touch_);
  pf::destroy_synthetic_pointer_device(pen_);
}

InjectResult SyntheticInjector::inject_touch(std::uint64_t, std::span<const ContactRecord> contacts) {
  if (contacts.empty()) return {};
  std::vector<pf::PointerTypeInfo> records;
  records.reserve(contacts.size());
  for (const auto& c : contacts) records.push_back(touch_pointer_info(c));
  if (!pf::inject_synthetic_pointer_input(touch_, records))
    return std::unexpected(last_error("touch injection failed"));
  return {};
}

InjectResult SyntheticInjector::inject_pen(const PenRecord& pen) {
  const pf::PointerTypeInfo record = pen_pointer_info(pen);
  if (!pf::inject_synthetic_pointer_input(pen_, std::span(&record, 1))) {
    return std::unexpected(last_error("pen injection failed"));
  }
  return {};
}

std::expected<std::unique_ptr<host_core::InputInjector>, base::TextError> create_synthetic_injector(
    std::shared_ptr<InputHandover> handover) {
  auto devices = SyntheticInjector::create();
  if (!devices) return std::unexpected(devices.error());
  return std::make_unique<HandoverInjector>(std::move(*devices), std::move(handover));
}

host_core::InjectorFactory synthetic_injector_factory(std::shared_ptr<InputHandover> handover) {
  return [handover = std::move(handover)]() { return create_synthetic_injector(handover); };
}

}  // namespace lumaro::input
