/*
 * Converts touch contacts and pen records into Windows pointer records and injects them through a
 * pair of synthetic devices. create makes both devices or reports an error, and the destructor
 * destroys them. The two conversion functions hold no state, so each record depends on its input
 * alone. create_synthetic_injector puts the handover in front of the devices, and the factory
 * repeats that whole construction on each call.
 */
#include "lumaro/input/synthetic_injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "lumaro/platform/pointer_input_sim.h"

namespace lumaro::input {

namespace pf = platform;
using host_core::ContactRecord;
using host_core::ContactState;
using host_core::InjectResult;
using host_core::PenKind;
using host_core::PenRecord;

namespace {

constexpr platform::pointer_input::SyntheticPointerDevice INVALID_DEVICE =
    ~platform::pointer_input::SyntheticPointerDevice{0};

// Both zero and the all-ones handle count as a failed creation.
bool valid(platform::pointer_input::SyntheticPointerDevice device) { return device != 0 && device != INVALID_DEVICE; }

// Keeps contact edges near the limits of the 32-bit range from wrapping to the other side of the
// desktop.
std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Hundredths of a degree to whole degrees, half away from zero, within -90..90.
std::int32_t tilt_degrees(std::int16_t hundredths) {
  const std::int32_t t = hundredths;
  // Integer division cuts toward zero, so the negative side is mirrored to round alike: -4550
  // becomes -(4600 / 100) = -46, and 4549 becomes 4599 / 100 = 45.
  const std::int32_t degrees = t >= 0 ? (t + 50) / 100 : -((-t + 50) / 100);
  return std::clamp(degrees, -90, 90);
}

// Must run directly after the failed call, because another system call may replace the last error
// code.
base::TextError last_error(platform::pointer_input::PointerInputApi& devices, std::string_view what) {
  return base::TextError{
      fmt::format("{}: {}", what, platform::win32::win32_error_hresult_text(devices.get_last_error()))};
}

}  // namespace

platform::pointer_input::PointerTypeInfo touch_pointer_info(const ContactRecord& c) {
  platform::pointer_input::PointerTypeInfo info;
  info.type = platform::pointer_input::PT_TOUCH;
  platform::pointer_input::PointerTouchInfo& touch = info.touch_info;
  platform::pointer_input::PointerInfo& p = touch.pointer_info;
  p.pointer_type = platform::pointer_input::PT_TOUCH;
  p.pointer_id = c.pointer_id;
  switch (c.state()) {
    case ContactState::down:
      p.pointer_flags = platform::pointer_input::POINTER_FLAG_DOWN | platform::pointer_input::POINTER_FLAG_INRANGE |
                        platform::pointer_input::POINTER_FLAG_INCONTACT |
                        platform::pointer_input::POINTER_FLAG_CONFIDENCE;
      break;
    case ContactState::move:
      p.pointer_flags = platform::pointer_input::POINTER_FLAG_UPDATE | platform::pointer_input::POINTER_FLAG_INRANGE |
                        platform::pointer_input::POINTER_FLAG_INCONTACT |
                        platform::pointer_input::POINTER_FLAG_CONFIDENCE;
      break;
    case ContactState::up:
      // An up carries neither the in-range nor the in-contact flag, so the finger is gone from the
      // device altogether. A cancel below also drops the confidence flag and is marked as
      // canceled.
      p.pointer_flags = platform::pointer_input::POINTER_FLAG_UP | platform::pointer_input::POINTER_FLAG_CONFIDENCE;
      break;
    case ContactState::cancel:
      p.pointer_flags = platform::pointer_input::POINTER_FLAG_UP | platform::pointer_input::POINTER_FLAG_CANCELED;
      break;
  }
  if (c.primary != 0) p.pointer_flags |= platform::pointer_input::POINTER_FLAG_PRIMARY;
  p.pt_pixel_location = {c.x, c.y};
  p.pt_pixel_location_raw = {c.x, c.y};
  if (c.has_size != 0) {
    const std::int64_t half = c.size / 2;
    // A size of 0 or 1 still covers one pixel, as an empty rectangle would have no area: at x =
    // 1920 a size of 1 gives 1920..1921, while a size of 50 gives 1895..1945.
    const std::int64_t rest = c.size >= 2 ? half : 1;
    // The mask tells the system that the rectangle is filled in, so it is set together with it and
    // left alone for a contact without a size.
    touch.touch_mask = platform::pointer_input::TOUCH_MASK_CONTACTAREA;
    touch.rc_contact = {saturate(std::int64_t{c.x} - half), saturate(std::int64_t{c.y} - half),
                        saturate(std::int64_t{c.x} + rest), saturate(std::int64_t{c.y} + rest)};
    touch.rc_contact_raw = touch.rc_contact;
  }
  return info;
}

platform::pointer_input::PointerTypeInfo pen_pointer_info(const PenRecord& pen) {
  platform::pointer_input::PointerTypeInfo info;
  info.type = platform::pointer_input::PT_PEN;
  platform::pointer_input::PointerPenInfo& out = info.pen_info;
  platform::pointer_input::PointerInfo& p = out.pointer_info;
  p.pointer_type = platform::pointer_input::PT_PEN;
  p.pointer_id = 0;
  // In contact, the barrel button turns the pen's press into the second button instead of the
  // first. Hover, up and leave carry no button flag.
  const std::uint32_t button = pen.barrel ? platform::pointer_input::POINTER_FLAG_SECONDBUTTON
                                          : platform::pointer_input::POINTER_FLAG_FIRSTBUTTON;
  switch (pen.kind) {
    case PenKind::hover:
      p.pointer_flags = platform::pointer_input::POINTER_FLAG_UPDATE | platform::pointer_input::POINTER_FLAG_INRANGE;
      break;
    case PenKind::down:
      p.pointer_flags = platform::pointer_input::POINTER_FLAG_DOWN | platform::pointer_input::POINTER_FLAG_INRANGE |
                        platform::pointer_input::POINTER_FLAG_INCONTACT | button;
      break;
    case PenKind::move:
      p.pointer_flags = platform::pointer_input::POINTER_FLAG_UPDATE | platform::pointer_input::POINTER_FLAG_INRANGE |
                        platform::pointer_input::POINTER_FLAG_INCONTACT | button;
      break;
    case PenKind::up:
      // Unlike a finger, a lifted pen stays in range and can go on hovering.
      p.pointer_flags = platform::pointer_input::POINTER_FLAG_UP | platform::pointer_input::POINTER_FLAG_INRANGE;
      break;
    // An update without the in-range flag is what takes the pen out of range.
    case PenKind::leave: p.pointer_flags = platform::pointer_input::POINTER_FLAG_UPDATE; break;
  }
  p.pointer_flags |= platform::pointer_input::POINTER_FLAG_PRIMARY;
  p.pt_pixel_location = {pen.x, pen.y};
  p.pt_pixel_location_raw = {pen.x, pen.y};
  if (pen.barrel) out.pen_flags |= platform::pointer_input::PEN_FLAG_BARREL;
  if (pen.inverted) out.pen_flags |= platform::pointer_input::PEN_FLAG_INVERTED;
  if (pen.eraser) out.pen_flags |= platform::pointer_input::PEN_FLAG_ERASER;
  out.pen_mask = platform::pointer_input::PEN_MASK_PRESSURE | platform::pointer_input::PEN_MASK_TILT_X |
                 platform::pointer_input::PEN_MASK_TILT_Y;
  // The rotation is declared valid when the input is not zero, even if it is below one degree and
  // becomes 0 further down.
  if (pen.rotation != 0) out.pen_mask |= platform::pointer_input::PEN_MASK_ROTATION;
  // Scales 0..65535 to 0..1024, rounded to the nearest step: 65535 gives 1024, 32768 gives 512,
  // and anything below 32 gives 0. The largest product is about 67 million and fits in 32 bits.
  out.pressure = (std::uint32_t{pen.pressure} * 1024 + 32767) / 65535;
  // Cut, not rounded, so that 35999 gives 359 and not 360.
  out.rotation = pen.rotation / 100u;
  out.tilt_x = tilt_degrees(pen.tilt_x);
  out.tilt_y = tilt_degrees(pen.tilt_y);
  return info;
}

std::expected<std::unique_ptr<SyntheticInjector>, base::TextError> SyntheticInjector::create(
    std::shared_ptr<platform::pointer_input::PointerInputApi> devices) {
  if (!devices) devices = platform::pointer_input::sim::sim_pointer_input();
  const platform::pointer_input::SyntheticPointerDevice touch = devices->create_synthetic_pointer_device(
      platform::pointer_input::PT_TOUCH, SYNTHETIC_TOUCH_CONTACTS, platform::pointer_input::POINTER_FEEDBACK_DEFAULT);
  if (!valid(touch)) return std::unexpected(last_error(*devices, "cannot create the synthetic touch device"));
  const platform::pointer_input::SyntheticPointerDevice pen = devices->create_synthetic_pointer_device(
      platform::pointer_input::PT_PEN, 1, platform::pointer_input::POINTER_FEEDBACK_DEFAULT);
  if (!valid(pen)) {
    // The error text is taken before the touch device is destroyed, since that call may overwrite
    // the last error.
    base::TextError error = last_error(*devices, "cannot create the synthetic pen device");
    devices->destroy_synthetic_pointer_device(touch);
    return std::unexpected(std::move(error));
  }
  // The constructor is private, so std::make_unique cannot reach it. An object exists only with
  // two valid handles, which is why the destructor does not check them.
  return std::unique_ptr<SyntheticInjector>(new SyntheticInjector(std::move(devices), touch, pen));
}

SyntheticInjector::~SyntheticInjector() {
  devices_->destroy_synthetic_pointer_device(touch_);
  devices_->destroy_synthetic_pointer_device(pen_);
}

InjectResult SyntheticInjector::inject_touch(std::uint64_t, std::span<const ContactRecord> contacts) {
  if (contacts.empty()) return {};
  std::vector<platform::pointer_input::PointerTypeInfo> records;
  records.reserve(contacts.size());
  // The contacts go out in a single call, so the system sees them as one simultaneous frame.
  for (const auto& c : contacts) records.push_back(touch_pointer_info(c));
  if (!devices_->inject_synthetic_pointer_input(touch_, records)) {
    return std::unexpected(last_error(*devices_, "touch injection failed"));
  }
  return {};
}

InjectResult SyntheticInjector::inject_pen(const PenRecord& pen) {
  const platform::pointer_input::PointerTypeInfo record = pen_pointer_info(pen);
  if (!devices_->inject_synthetic_pointer_input(pen_, std::span(&record, 1))) {
    return std::unexpected(last_error(*devices_, "pen injection failed"));
  }
  return {};
}

std::expected<std::unique_ptr<host_core::InputInjector>, base::TextError> create_synthetic_injector(
    std::shared_ptr<InputHandover> handover, std::shared_ptr<platform::pointer_input::PointerInputApi> devices) {
  // The devices come first: if they fail, no HandoverInjector is built and no session id is used
  // up.
  auto injector = SyntheticInjector::create(std::move(devices));
  if (!injector) return std::unexpected(injector.error());
  return std::make_unique<HandoverInjector>(std::move(*injector), std::move(handover));
}

host_core::InjectorFactory synthetic_injector_factory(std::shared_ptr<InputHandover> handover,
                                                      std::shared_ptr<platform::pointer_input::PointerInputApi> devices) {
  // The lambda keeps its own shared pointers and passes copies on, so it can be called again after
  // an earlier injector was dropped.
  return [handover = std::move(handover), devices = std::move(devices)]() {
    return create_synthetic_injector(handover, devices);
  };
}

}  // namespace lumaro::input
