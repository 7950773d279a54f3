// InputInjector: the table of operations through which the input relay applies touch and pen
// input, in slot order, and the records it hands over. ContactRecord and PenRecord are plain
// values in desktop pixels.
//
// LogInjector: the injector of the input mode "log": it never fails and writes one line per call
// through its line sink.
//
// An injector is owned by one input relay and called only from its thread; a failure is a text
// the relay counts and logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "lumaro/base/error.h"
#include "lumaro/base/log.h"

namespace lumaro::host_core {

// The state of a contact handed to an injector.
enum class ContactState : std::uint8_t { down = 0, move = 1, up = 2, cancel = 3 };

// One touch contact (24 bytes). Inside the relay's contact table `tag` holds the device's contact
// id; in a frame handed to an injector it holds the ContactState.
struct ContactRecord {
  std::uint32_t has_size = 0;    // 1 when `size` is valid
  std::uint32_t size = 0;        // contact diameter in pixels
  std::uint32_t pointer_id = 0;  // the injector's contact slot
  std::int32_t x = 0;            // desktop pixels
  std::int32_t y = 0;
  std::uint8_t primary = 0;
  std::uint8_t tag = 0;

  ContactState state() const { return static_cast<ContactState>(tag & 3); }
  ContactRecord with_state(ContactState s) const {
    ContactRecord r = *this;
    r.tag = static_cast<std::uint8_t>(s);
    return r;
  }
  bool operator==(const ContactRecord&) const = default;
};
static_assert(sizeof(ContactRecord) == 24);

enum class PenKind : std::uint8_t { hover = 0, down = 1, move = 2, up = 3, leave = 4 };

// One pen sample (32 bytes).
struct PenRecord {
  std::uint64_t time_us = 0;  // the device's clock
  std::int32_t x = 0;         // desktop pixels
  std::int32_t y = 0;
  std::uint16_t pressure = 0;  // 0..65535
  std::int16_t tilt_x = 0;     // hundredths of a degree
  std::int16_t tilt_y = 0;
  std::uint16_t rotation = 0;  // hundredths of a degree
  PenKind kind = PenKind::hover;
  bool barrel = false;
  bool eraser = false;
  bool inverted = false;
  bool operator==(const PenRecord&) const = default;
};
static_assert(sizeof(PenRecord) == 32);

using InjectResult = std::expected<void, base::TextError>;

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // How many touch contacts it takes at once.
  virtual std::size_t max_touch_contacts() const = 0;
  // One frame of contacts; `time_us` is the sample's time, or 0 for a lift.
  virtual InjectResult inject_touch(std::uint64_t time_us, std::span<const ContactRecord> contacts) = 0;
  virtual InjectResult inject_pen(const PenRecord& pen) = 0;
};

std::string_view contact_state_name(ContactState state);  // "down", "move", "up", "cancel"
std::string_view pen_kind_name(PenKind kind);             // "hover", "down", "move", "up", "leave"

class LogInjector final : public InputInjector {
 public:
  explicit LogInjector(base::LineSink sink) : sink_(std::move(sink)) {}

  std::size_t max_touch_contacts() const override { return 10; }
  // "input: touch t={} us, {} contact{}: {}", contacts as "#{id} {state} ({x}, {y})[ size {}][ primary]"
  // joined by "; ".
  InjectResult inject_touch(std::uint64_t time_us, std::span<const ContactRecord> contacts) override;
  // "input: pen {kind} ({x}, {y}) t={} us, pressure {}, tilt ({}, {}), rotation {}, buttons {}", the
  // buttons as "barrel", "eraser", "inverted" joined by "+", or "none".
  InjectResult inject_pen(const PenRecord& pen) override;

 private:
  void write(const std::string& line) const {
    if (sink_) sink_(line);
  }
  base::LineSink sink_;
};

}  // namespace lumaro::host_core
