/*
 * Decides which session may drive the input devices and filters each session's input accordingly.
 * InputHandover records one owner and the instant of its last granted take. HandoverInjector
 * claims before it passes a touch frame or pen record to its own devices, and releases with the
 * record that ends what it holds. A refused session first lifts what it left on its devices, then
 * drops the new input and reports success. The ownership is shared under the mutex, while held
 * contacts and the held pen belong to one injector and have no lock.
 */
#include "lumaro/input/input_handover.h"

#include <algorithm>

namespace lumaro::input {

using host_core::ContactRecord;
using host_core::ContactState;
using host_core::InjectResult;
using host_core::PenKind;
using host_core::PenRecord;

bool InputHandover::claim(std::uint64_t session, Claim claim) {
  const host_core::Instant now = clock_->now();
  std::lock_guard lock(mutex_);
  // The hold time runs from the owner's last granted take, since each take stamps a new instant; a
  // refusal changes nothing.
  const bool granted =
      !owner_ || owner_->session == session || host_core::elapsed_between(owner_->since, now) >= HOLD_TIME;
  if (!granted) return false;
  if (claim == Claim::take) {
    owner_ = Owner{session, now};
  } else {
    owner_.reset();
  }
  return true;
}

std::uint64_t InputHandover::new_session_id() {
  std::lock_guard lock(mutex_);
  return next_session_++;
}

void InputHandover::leave(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  // A session that already lost the devices must not clear the new owner's claim.
  if (owner_ && owner_->session == session) owner_.reset();
}

std::optional<std::uint64_t> InputHandover::owner() const {
  std::lock_guard lock(mutex_);
  if (!owner_) return std::nullopt;
  return owner_->session;
}

HandoverInjector::HandoverInjector(std::unique_ptr<host_core::InputInjector> devices,
                                   std::shared_ptr<InputHandover> handover)
    : devices_(std::move(devices)), handover_(std::move(handover)), session_(handover_->new_session_id()) {}

HandoverInjector::~HandoverInjector() {
  handover_->leave(session_);
  devices_.reset();
}

std::size_t HandoverInjector::max_touch_contacts() const { return devices_->max_touch_contacts(); }

InjectResult HandoverInjector::inject_touch(std::uint64_t time_us, std::span<const ContactRecord> contacts) {
  const auto in_contact = [](const ContactRecord& c) {
    return c.state() == ContactState::down || c.state() == ContactState::move;
  };
  const bool moving = std::any_of(contacts.begin(), contacts.end(), in_contact);
  // The frame is judged as a whole: an up for one contact beside a move for another is still a
  // take. A present pen also keeps the ownership.
  const auto claim =
      !held_.empty() && !pen_present_ && !moving ? InputHandover::Claim::release : InputHandover::Claim::take;
  if (!handover_->claim(session_, claim)) {
    // Another session drives the devices: what this one still holds is lifted, its frame dropped.
    if (held_.empty()) return {};
    std::vector<ContactRecord> lift;
    lift.reserve(held_.size());
    // The cancels use the last injected positions, not those of the refused frame.
    for (const auto& c : held_) lift.push_back(c.with_state(ContactState::cancel));
    held_.clear();
    primary_.reset();
    return devices_->inject_touch(0, lift);
  }

  if (held_.empty() && !contacts.empty()) {
    const auto marked =
        std::find_if(contacts.begin(), contacts.end(), [](const ContactRecord& c) { return c.primary != 0; });
    primary_ = (marked != contacts.end() ? *marked : contacts.front()).pointer_id;
  }
  std::vector<ContactRecord> out(contacts.begin(), contacts.end());
  for (auto& c : out) c.primary = primary_ && c.pointer_id == *primary_ ? 1 : 0;
  // The held set changes after a successful injection, so a failed frame leaves the earlier
  // contacts recorded for a later lift.
  if (InjectResult r = devices_->inject_touch(time_us, out); !r) return r;

  for (const auto& c : out) {
    std::erase_if(held_, [&](const ContactRecord& h) { return h.pointer_id == c.pointer_id; });
    if (in_contact(c)) held_.push_back(c);
  }
  if (held_.empty()) primary_.reset();
  return {};
}

InjectResult HandoverInjector::inject_pen(const PenRecord& pen) {
  if (!pen_present_) {
    if (pen.kind != PenKind::hover && pen.kind != PenKind::down) return {};
    if (!handover_->claim(session_, InputHandover::Claim::take)) return {};
  } else {
    const auto claim =
        pen.kind == PenKind::leave && held_.empty() ? InputHandover::Claim::release : InputHandover::Claim::take;
    if (!handover_->claim(session_, claim)) {
      // Lift the pen this session left on the devices, then drop the record.
      pen_present_ = false;
      if (!held_pen_) return {};
      // The lift keeps the last position. A pen in contact needs an up before the leave, and the
      // leave is sent even if the up fails; the first error is returned.
      PenRecord lift = *held_pen_;
      lift.pressure = 0;
      InjectResult result;
      if (held_pen_->kind == PenKind::down || held_pen_->kind == PenKind::move) {
        lift.kind = PenKind::up;
        result = devices_->inject_pen(lift);
      }
      lift.kind = PenKind::leave;
      held_pen_ = lift;
      InjectResult left = devices_->inject_pen(lift);
      return result ? left : result;
    }
  }
  if (InjectResult r = devices_->inject_pen(pen); !r) return r;
  held_pen_ = pen;
  pen_present_ = pen.kind != PenKind::leave;
  return {};
}

}  // namespace lumaro::input
