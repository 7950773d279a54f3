/*
 * Turns a client's touch and pen messages into injector calls on the streamed monitor's desktop
 * rectangle. The owner calls tick first and then regularly, because it creates the injector for
 * the current mode, tells the client whether input is available and looks up the rectangle;
 * handle_event then maps and injects each message. The held contacts and the last pen record
 * mirror what the injector was told, so that lift_all can release them when the mode or rectangle
 * changes or the relay finishes. A refused lift sets a flag that leads to the platform injector
 * being dropped and made anew.
 */
#include "lumaro/host_core/input_relay.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace lumaro::host_core {

using protocol::PenPhase;
using protocol::TouchPhase;

base::LineSink stderr_line_sink() { return base::stderr_line_sink(); }

// Ten contacts and a pen with 4096 pressure levels and tilt give "10 touch contacts, a pen with
// pressure (4096 levels), tilt". A level count of 0 leaves out the parentheses.
std::string input_capabilities_text(const protocol::InputCapabilities& caps) {
  std::string text;
  if (caps.max_touch_contacts == 0) {
    text = "no touch screen";
  } else if (caps.max_touch_contacts == 1) {
    text = "1 touch contact";
  } else {
    text = fmt::format("{} touch contacts", caps.max_touch_contacts);
  }
  if (!caps.pen) return text + ", no pen";
  const protocol::PenCapabilities& pen = *caps.pen;
  std::vector<std::string> features;
  if (pen.pressure) {
    features.push_back(pen.pressure_levels != 0 ? fmt::format("pressure ({} levels)", pen.pressure_levels)
                                                : std::string("pressure"));
  }
  if (pen.tilt) features.emplace_back("tilt");
  if (pen.hover) features.emplace_back("hover");
  if (pen.eraser) features.emplace_back("eraser");
  if (pen.barrel) features.emplace_back("barrel button");
  if (pen.rotation) features.emplace_back("rotation");
  if (features.empty()) return text + ", a pen";
  return text + ", a pen with " + fmt::format("{}", fmt::join(features, ", "));
}

// The bucket starts full, so a first burst passes at once. tokens_ reads setup_, so setup_ has to
// be declared before it in the class.
InputRelay::InputRelay(InputRelaySetup setup) : setup_(std::move(setup)), tokens_(setup_.rate.burst) {}

InputMode InputRelay::mode() const { return setup_.mode ? setup_.mode->get() : InputMode::off; }

void InputRelay::write(const std::string& line) const {
  if (setup_.sink) setup_.sink(line);
}

// Leaves contacts_ and last_pen_ alone: a caller has to lift or clear them itself, or they would
// describe input the next injector never received.
void InputRelay::drop_injector() {
  injector_.reset();
  slot_ = Slot::none;
}

// Brings the injector in line with the mode: keeps a matching one, otherwise releases the old one
// and makes the wanted one. With mode on and a failed creation the slot stays empty, and a later
// tick tries again.
void InputRelay::ensure_injector(Instant now) {
  const InputMode wanted = mode();
  if ((slot_ == Slot::log && wanted == InputMode::log) || (slot_ == Slot::device && wanted == InputMode::on)) return;
  if (slot_ != Slot::none) {
    // The lift has to come before the drop, while the old injector can still release what it
    // holds.
    lift_all();
    drop_injector();
  }
  switch (wanted) {
    case InputMode::off:
      return;
    case InputMode::log:
      injector_ = std::make_unique<LogInjector>(setup_.sink);
      slot_ = Slot::log;
      return;
    case InputMode::on:
      break;
  }
  // After a failure the factory is left alone until CREATION_RETRY has passed, instead of being
  // called on every tick.
  if (creation_failure_ && creation_failure_at_ && elapsed_between(*creation_failure_at_, now) < CREATION_RETRY) {
    return;
  }
  std::expected<std::unique_ptr<InputInjector>, base::TextError> made =
      setup_.factory ? setup_.factory() : std::unexpected(base::TextError{"no input injector is available"});
  // Two failures are told apart below: the factory's own error, and a success that carries a null
  // pointer.
  if (made && *made) {
    creation_failure_.reset();
    creation_failure_at_.reset();
    injector_ = std::move(*made);
    slot_ = Slot::device;
    return;
  }
  std::string text = made ? std::string("the injector factory gave no injector") : made.error().text();
  // A repeated failure is written once; a different text, or the same one after a successful
  // creation, is written again.
  if (!creation_failure_ || *creation_failure_ != text) {
    write(fmt::format("input: cannot inject touch and pen input: {}", text));
  }
  creation_failure_ = std::move(text);
  creation_failure_at_ = now;
}

// A token bucket, charged once per message however many samples it holds. At 100 tokens per
// second, 20 ms adds 2 tokens, and the total never passes the burst.
bool InputRelay::take_token(Instant now) {
  if (last_refill_) {
    const double seconds = std::chrono::duration<double>(elapsed_between(*last_refill_, now)).count();
    tokens_ = std::min(setup_.rate.burst, tokens_ + setup_.rate.per_second * seconds);
  }
  if (!last_refill_ || now > *last_refill_) last_refill_ = now;  // an earlier instant never credits twice
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

// Counts every failure but keeps the text of the first, which finish writes out.
void InputRelay::sink_failed(const base::TextError& error) {
  count_up(stats_.sink_errors);
  if (!stats_.first_sink_error) stats_.first_sink_error = error.text();
}

// Needs an injector. The frame is counted before the call, so the count includes refused frames
// and those lift_all sends.
bool InputRelay::inject_touch(std::uint64_t time_us, const std::vector<ContactRecord>& frame) {
  count_up(stats_.touch_frames_applied);
  InjectResult r = injector_->inject_touch(time_us, frame);
  if (!r) sink_failed(r.error());
  return r.has_value();
}

bool InputRelay::inject_pen(const PenRecord& record) {
  count_up(stats_.pen_samples_applied);
  InjectResult r = injector_->inject_pen(record);
  if (!r) sink_failed(r.error());
  return r.has_value();
}

// Releases everything held and forgets it, even when the injector refuses; the refusal is kept in
// lift_refused_ for recreate_after_refused_lift. Without an injector only the records are cleared.
void InputRelay::lift_all() {
  if (!injector_) {
    contacts_.clear();
    last_pen_.reset();
    return;
  }
  if (!contacts_.empty()) {
    std::vector<ContactRecord> frame;
    frame.reserve(contacts_.size());
    // All held contacts are cancelled together in one frame, at their last positions.
    for (const auto& c : contacts_) frame.push_back(c.with_state(ContactState::cancel));
    contacts_.clear();
    if (!inject_touch(0, frame)) lift_refused_ = true;
  }
  const std::optional<PenRecord> last = std::exchange(last_pen_, std::nullopt);
  if (!last) return;
  PenRecord lift = *last;
  lift.pressure = 0;
  // A touching pen goes up before it leaves; one that hovers or is already up only leaves.
  if (last->kind == PenKind::down || last->kind == PenKind::move) {
    lift.kind = PenKind::up;
    if (!inject_pen(lift)) lift_refused_ = true;
  }
  lift.kind = PenKind::leave;
  if (!inject_pen(lift)) lift_refused_ = true;
}

// Dropping the injector empties the slot, and ensure_injector fills it on the next tick. That runs
// before tick compares availability, so a successful recreation sends the client no status change.
void InputRelay::recreate_after_refused_lift() {
  if (lift_refused_ && slot_ == Slot::device) {
    write("input: the platform refused a lift; recreating its input devices");
    drop_injector();
    contacts_.clear();
    last_pen_.reset();
  }
  lift_refused_ = false;
}

void InputRelay::tick(Instant now, transport::ControlTransport& control) {
  ensure_injector(now);

  const bool available = slot_ != Slot::none;
  // The first tick reports the status even when input is unavailable, but then writes no log line;
  // later ticks report changes only.
  if (!reported_available_ || *reported_available_ != available) {
    (void)control.send(protocol::InputStatus{available});
    if (reported_available_ || available) {
      write(fmt::format("input: touch and pen input is {} (input mode {})", available ? "on" : "off",
                        input_mode_name(mode())));
    }
    reported_available_ = available;
  }

  // Only the rectangle lookup is held back by MAPPING_REFRESH; the mode and status above are
  // checked on every tick.
  if (last_refresh_ && elapsed_between(*last_refresh_, now) < MAPPING_REFRESH) return;
  last_refresh_ = now;
  const std::optional<MonitorRect> rect = setup_.locator ? setup_.locator() : std::nullopt;
  if (rect == mapping_) return;
  if (rect) {
    write(fmt::format("input: the stream maps to the desktop rectangle at ({}, {}), {}x{} pixels", rect->left,
                      rect->top, rect->width, rect->height));
  } else {
    write("input: the streamed monitor is gone; input is dropped");
  }
  // Held contacts have pixel positions in the old rectangle, so they are released before the new
  // one applies. A finger still on the client's screen is then unknown here, and its moves are
  // ignored until it goes down again.
  if (injector_) lift_all();
  mapping_ = rect;
  recreate_after_refused_lift();
}

// Answers true when the message was an input message, even if it was dropped, and false for any
// other kind.
bool InputRelay::handle_event(const protocol::ControlMessage& message, Instant now) {
  if (const auto* caps = std::get_if<protocol::InputCapabilities>(&message)) {
    std::string text = input_capabilities_text(*caps);
    write(fmt::format("input: the client reports {}", text));
    client_capabilities_ = std::move(text);
    return true;
  }
  const auto* touch = std::get_if<protocol::TouchFrame>(&message);
  const auto* pen = std::get_if<protocol::PenFrame>(&message);
  if (touch == nullptr && pen == nullptr) return false;
  if (!injector_) {
    count_up(ignored_while_off_);
    lift_refused_ = false;
    return true;
  }
  if (touch != nullptr) {
    touch_message(*touch, now);
  } else {
    pen_message(*pen, now);
  }
  // Done after the handlers return, because they work through injector_ and this destroys it.
  if (lift_refused_ && slot_ == Slot::device) recreate_after_refused_lift();
  lift_refused_ = false;
  return true;
}

// Applies the samples in order, each as a frame listing every held contact. A refused frame
// restores the contacts from before its sample and drops the rest of the message.
void InputRelay::touch_message(const protocol::TouchFrame& frame, Instant now) {
  count_up(stats_.touch_messages);
  if (!mapping_) {
    count_up(stats_.without_target);
    lift_all();
    return;
  }
  const MonitorRect rect = *mapping_;
  const bool limited = !take_token(now);
  if (limited) count_up(stats_.rate_limited);
  const std::size_t limit = injector_->max_touch_contacts();

  for (const protocol::TouchSample& sample : frame.samples) {
    // The copy serves both as the rollback state and as the old positions for the lift check.
    const std::vector<ContactRecord> before = contacts_;
    // Runs parallel to contacts_, index by index; an empty entry means the sample did not mention
    // that contact.
    std::vector<std::optional<ContactState>> kinds(contacts_.size());
    bool changed = false;

    for (const protocol::TouchContact& contact : sample.contacts) {
      const bool moving = contact.phase == TouchPhase::down || contact.phase == TouchPhase::move;
      // Over the rate limit, downs and moves are skipped, but ups and cancels still go through, so
      // that no finger stays pressed.
      if (limited && moving) continue;
      const std::int32_t x = map_coordinate(contact.x, rect.width, rect.left);
      const std::int32_t y = map_coordinate(contact.y, rect.height, rect.top);
      const std::optional<std::uint32_t> size =
          contact.size != 0 ? std::optional(map_contact_size(contact.size, rect.width)) : std::nullopt;

      const auto known =
          std::find_if(contacts_.begin(), contacts_.end(), [&](const ContactRecord& c) { return c.tag == contact.id; });
      if (known != contacts_.end()) {
        const auto index = static_cast<std::size_t>(known - contacts_.begin());
        // A repeated down for a contact already held counts as a move. A cancel keeps the last
        // position, and a sample without a size keeps the last size.
        ContactState kind = ContactState::move;
        if (contact.phase == TouchPhase::up) kind = ContactState::up;
        if (contact.phase == TouchPhase::cancel) kind = ContactState::cancel;
        if (contact.phase != TouchPhase::cancel) {
          known->x = x;
          known->y = y;
          if (size) {
            known->has_size = 1;
            known->size = *size;
          }
        }
        kinds[index] = kind;
        changed = true;
        continue;
      }
      // Only a down within the injector's limit starts a contact. A finger whose down was skipped
      // therefore has its later moves and its lift ignored too.
      if (contact.phase != TouchPhase::down || contacts_.size() >= limit) {
        count_up(stats_.ignored);
        continue;
      }
      // Takes the lowest free id: with 0 and 2 in use, the new contact gets 1.
      std::uint32_t pointer_id = 0;
      while (std::any_of(contacts_.begin(), contacts_.end(),
                         [&](const ContactRecord& c) { return c.pointer_id == pointer_id; })) {
        ++pointer_id;
      }
      ContactRecord added;
      added.pointer_id = pointer_id;
      added.x = x;
      added.y = y;
      // Primary is given to a contact that starts while no other is held, and is not passed on
      // when that one lifts.
      added.primary = contacts_.empty() ? 1 : 0;
      if (size) {
        added.has_size = 1;
        added.size = *size;
      }
      added.tag = contact.id;
      contacts_.push_back(added);
      kinds.emplace_back(ContactState::down);
      changed = true;
    }
    if (!changed) continue;

    // A finger lifted somewhere else than it was last seen first moves there, so that the
    // system sees the whole stroke before the lift.
    bool lifted_elsewhere = false;
    for (std::size_t i = 0; i < contacts_.size(); ++i) {
      if (kinds[i] != ContactState::up) continue;
      const auto old =
          std::find_if(before.begin(), before.end(), [&](const ContactRecord& c) { return c.tag == contacts_[i].tag; });
      if (old != before.end() && (old->x != contacts_[i].x || old->y != contacts_[i].y)) lifted_elsewhere = true;
    }
    if (lifted_elsewhere) {
      std::vector<ContactRecord> moves;
      // Walks the earlier contacts, so one that goes down in this same sample is left out: its
      // down has not been sent yet. A finger held at (100, 100) and lifted at (120, 100) gives a
      // move to (120, 100), then an up there.
      for (const ContactRecord& old : before) {
        const auto now_at =
            std::find_if(contacts_.begin(), contacts_.end(), [&](const ContactRecord& c) { return c.tag == old.tag; });
        if (now_at != contacts_.end()) moves.push_back(now_at->with_state(ContactState::move));
      }
      if (!inject_touch(sample.time_us, moves)) {
        contacts_ = before;
        lift_refused_ = true;
        return;
      }
    }

    std::vector<ContactRecord> out;
    out.reserve(contacts_.size());
    bool lifts = false;
    for (std::size_t i = 0; i < contacts_.size(); ++i) {
      // Contacts the sample did not mention are repeated as moves at their last position.
      const ContactState state = kinds[i].value_or(ContactState::move);
      if (state == ContactState::up || state == ContactState::cancel) lifts = true;
      out.push_back(contacts_[i].with_state(state));
    }
    if (!inject_touch(sample.time_us, out)) {
      contacts_ = before;
      // Only a frame with an up or a cancel in it counts as a refused lift; a refused move or down
      // does not cost the injector.
      if (lifts) lift_refused_ = true;
      return;
    }
    std::vector<ContactRecord> kept;
    kept.reserve(contacts_.size());
    for (std::size_t i = 0; i < contacts_.size(); ++i) {
      const ContactState state = out[i].state();
      if (state != ContactState::up && state != ContactState::cancel) kept.push_back(contacts_[i]);
    }
    contacts_ = std::move(kept);
  }
}

// Turns each sample into one to three records that form a valid pen sequence, whatever order of
// phases the client sends, and injects them one by one.
void InputRelay::pen_message(const protocol::PenFrame& frame, Instant now) {
  count_up(stats_.pen_messages);
  if (!mapping_) {
    count_up(stats_.without_target);
    lift_all();
    return;
  }
  const MonitorRect rect = *mapping_;
  const bool limited = !take_token(now);
  if (limited) count_up(stats_.rate_limited);

  for (const protocol::PenSample& sample : frame.samples) {
    const bool moving =
        sample.phase == PenPhase::hover || sample.phase == PenPhase::down || sample.phase == PenPhase::move;
    if (limited && moving) continue;
    // Worked out anew for each sample, since the records of the one before change last_pen_.
    const bool in_contact = last_pen_ && (last_pen_->kind == PenKind::down || last_pen_->kind == PenKind::move);

    PenRecord base;
    base.time_us = sample.time_us;
    base.x = map_coordinate(sample.x, rect.width, rect.left);
    base.y = map_coordinate(sample.y, rect.height, rect.top);
    base.tilt_x = sample.tilt_x;
    base.tilt_y = sample.tilt_y;
    base.rotation = sample.rotation;
    base.barrel = sample.buttons.barrel;
    base.eraser = sample.buttons.eraser;
    base.inverted = sample.buttons.inverted;
    const auto record = [&](PenKind kind, std::uint16_t pressure) {
      PenRecord r = base;
      r.kind = kind;
      r.pressure = pressure;
      return r;
    };

    std::vector<PenRecord> records;
    // Reads last_pen_, so it may run only while the pen is in contact. A pen lifted at a new place
    // first moves there with its old pressure and buttons, then goes up with pressure 0.
    const auto lift_sequence = [&] {
      if (base.x != last_pen_->x || base.y != last_pen_->y) {
        PenRecord move = record(PenKind::move, last_pen_->pressure);
        move.barrel = last_pen_->barrel;
        move.eraser = last_pen_->eraser;
        move.inverted = last_pen_->inverted;
        records.push_back(move);
      }
      records.push_back(record(PenKind::up, 0));
    };
    switch (sample.phase) {
      case PenPhase::down:
        records.push_back(record(in_contact ? PenKind::move : PenKind::down, sample.pressure));
        break;
      case PenPhase::move:
        // A move without a down before it, such as one skipped by the rate limit, becomes a hover
        // with no pressure.
        records.push_back(in_contact ? record(PenKind::move, sample.pressure) : record(PenKind::hover, 0));
        break;
      case PenPhase::up:
        if (in_contact) {
          lift_sequence();
        } else {
          count_up(stats_.ignored);
        }
        break;
      case PenPhase::leave:
        if (!last_pen_) {
          count_up(stats_.ignored);
          break;
        }
        // Leaving from contact at a new position gives three records: move, up, leave.
        if (in_contact) lift_sequence();
        records.push_back(record(PenKind::leave, 0));
        break;
      case PenPhase::hover:
        if (in_contact) lift_sequence();
        records.push_back(record(PenKind::hover, 0));
        break;
    }

    for (const PenRecord& r : records) {
      // last_pen_ is set before the call and put back on a refusal, so it keeps describing the
      // last record the injector accepted. The remaining records and samples are dropped.
      const std::optional<PenRecord> previous = last_pen_;
      if (r.kind == PenKind::leave) {
        last_pen_.reset();
      } else {
        last_pen_ = r;
      }
      if (!inject_pen(r)) {
        last_pen_ = previous;
        if (r.kind == PenKind::up || r.kind == PenKind::leave) lift_refused_ = true;
        return;
      }
    }
  }
}

// Lifts while the injector still exists, then drops it. The failure line comes after that, so it
// also covers a refused final lift.
InputReport InputRelay::finish() {
  if (injector_) lift_all();
  drop_injector();
  if (stats_.sink_errors > 0) {
    write(fmt::format("input: {} input calls failed, the first: {}", stats_.sink_errors,
                      stats_.first_sink_error.value_or("unknown")));
  }
  InputReport report;
  report.mode = mode();
  report.client_capabilities = client_capabilities_;
  // Set only if the latest attempt to create the injector failed, as a success clears it.
  report.injector_error = creation_failure_;
  report.ignored_while_off = ignored_while_off_;
  report.stats = stats_;
  return report;
}

}  // namespace lumaro::host_core
