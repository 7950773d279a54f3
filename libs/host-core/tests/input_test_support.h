// Helpers of the input relay tests: control messages built as raw bytes and decoded as the
// input thread receives them, a recording injector, and a control channel that keeps what it was
// given.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/host_core/input_injector.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_transport.h"

namespace lumaro::host_core::input_test {

// Wire phases: touch 1 down, 2 move, 3 up, 4 cancel; pen 1 hover, 2 down, 3 move, 4 up, 5 leave.
struct WireContact {
  std::uint8_t id = 0;
  std::uint8_t phase = 1;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t size = 0;
};
struct WireTouchSample {
  std::uint64_t time = 0;
  std::vector<WireContact> contacts;
};
struct WirePen {
  std::uint64_t time = 0;
  std::uint8_t phase = 1;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t pressure = 0;
  std::int16_t tilt_x = 0;
  std::int16_t tilt_y = 0;
  std::uint16_t rotation = 0;
  std::uint8_t buttons = 0;  // barrel 1, eraser 2, inverted 4
};

inline base::Bytes touch_bytes(const std::vector<WireTouchSample>& samples) {
  base::Bytes b;
  base::ByteWriter w(b);
  w.u8(7).u8(static_cast<std::uint8_t>(samples.size()));
  for (const auto& s : samples) {
    w.u64(s.time).u8(static_cast<std::uint8_t>(s.contacts.size()));
    for (const auto& c : s.contacts) w.u8(c.id).u8(c.phase).u16(c.x).u16(c.y).u16(c.size);
  }
  return b;
}

inline base::Bytes pen_bytes(const std::vector<WirePen>& samples) {
  base::Bytes b;
  base::ByteWriter w(b);
  w.u8(8).u8(static_cast<std::uint8_t>(samples.size()));
  for (const auto& s : samples) {
    w.u64(s.time)
        .u8(s.phase)
        .u16(s.x)
        .u16(s.y)
        .u16(s.pressure)
        .i16(s.tilt_x)
        .i16(s.tilt_y)
        .u16(s.rotation)
        .u8(s.buttons);
  }
  return b;
}

inline base::Bytes caps_bytes(std::uint8_t contacts, std::uint8_t pen, std::uint16_t levels) {
  base::Bytes b;
  base::ByteWriter(b).u8(6).u8(contacts).u8(pen).u16(levels);
  return b;
}

// The message as the control channel would hand it over; a failed decode fails the test.
inline protocol::ControlMessage decoded(const base::Bytes& bytes) {
  auto m = protocol::decode_message(bytes);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? *m : protocol::ControlMessage{protocol::Goodbye{}};
}

inline protocol::ControlMessage touch(const std::vector<WireTouchSample>& samples) {
  return decoded(touch_bytes(samples));
}
inline protocol::ControlMessage pen(const std::vector<WirePen>& samples) { return decoded(pen_bytes(samples)); }

// An expected contact as handed to an injector.
inline ContactRecord contact(std::uint32_t pointer_id, std::int32_t x, std::int32_t y, ContactState state,
                             bool primary = false, std::optional<std::uint32_t> size = std::nullopt) {
  ContactRecord r;
  r.has_size = size ? 1 : 0;
  r.size = size.value_or(0);
  r.pointer_id = pointer_id;
  r.x = x;
  r.y = y;
  r.primary = primary ? 1 : 0;
  r.tag = static_cast<std::uint8_t>(state);
  return r;
}

inline PenRecord pen_record(PenKind kind, std::uint64_t time, std::int32_t x, std::int32_t y,
                            std::uint16_t pressure = 0) {
  PenRecord r;
  r.kind = kind;
  r.time_us = time;
  r.x = x;
  r.y = y;
  r.pressure = pressure;
  return r;
}

struct TouchCall {
  std::uint64_t time_us = 0;
  std::vector<ContactRecord> contacts;
  bool operator==(const TouchCall&) const = default;
};
struct Destroyed {
  int injector = 0;
  bool operator==(const Destroyed&) const = default;
};
using Call = std::variant<TouchCall, PenRecord, Destroyed>;

// What every injector made by one factory saw, in order; outlives the injectors.
struct InjectorLog {
  std::vector<Call> calls;
  int made = 0;
  int live = 0;
  // Set to fail a call: answers the failure text, or nothing to let it pass.
  std::function<std::optional<std::string>(const Call&)> fail;

  std::vector<TouchCall> touches() const {
    std::vector<TouchCall> out;
    for (const auto& c : calls) {
      if (const auto* t = std::get_if<TouchCall>(&c)) out.push_back(*t);
    }
    return out;
  }
  std::vector<PenRecord> pens() const {
    std::vector<PenRecord> out;
    for (const auto& c : calls) {
      if (const auto* p = std::get_if<PenRecord>(&c)) out.push_back(*p);
    }
    return out;
  }
};

class RecordingInjector final : public InputInjector {
 public:
  RecordingInjector(std::shared_ptr<InjectorLog> log, std::size_t max_contacts)
      : log_(std::move(log)), max_(max_contacts), number_(++log_->made) {
    ++log_->live;
  }
  ~RecordingInjector() override {
    --log_->live;
    log_->calls.emplace_back(Destroyed{number_});
  }
  std::size_t max_touch_contacts() const override { return max_; }
  InjectResult inject_touch(std::uint64_t time_us, std::span<const ContactRecord> contacts) override {
    return record(TouchCall{time_us, {contacts.begin(), contacts.end()}});
  }
  InjectResult inject_pen(const PenRecord& pen) override { return record(pen); }

 private:
  InjectResult record(Call call) {
    if (log_->fail) {
      if (auto failure = log_->fail(call)) return std::unexpected(base::TextError{*failure});
    }
    log_->calls.push_back(std::move(call));
    return {};
  }
  std::shared_ptr<InjectorLog> log_;
  std::size_t max_;
  int number_;
};

class RecordingControl final : public transport::ControlTransport {
 public:
  std::expected<void, transport::TransportError> send(const protocol::ControlMessage& message) override {
    sent.push_back(message);
    if (fail_sends) return std::unexpected(transport::TransportError::closed());
    return {};
  }
  transport::ControlRecvResult recv(std::chrono::nanoseconds) override {
    return std::optional<protocol::ControlMessage>{};
  }

  std::vector<bool> statuses() const {
    std::vector<bool> out;
    for (const auto& m : sent) {
      if (const auto* s = std::get_if<protocol::InputStatus>(&m)) out.push_back(s->input_on);
    }
    return out;
  }

  std::vector<protocol::ControlMessage> sent;
  bool fail_sends = false;
};

}  // namespace lumaro::host_core::input_test
