// Touch, pen and input capability messages built as raw bytes, and decoded as the input thread
// receives them from the control channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/control_message.h"

namespace lumaro::test_support {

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
// A TouchFrame of one sample.
inline protocol::ControlMessage touch(std::uint64_t time, const std::vector<WireContact>& contacts) {
  return touch({WireTouchSample{time, contacts}});
}
inline protocol::ControlMessage pen(const std::vector<WirePen>& samples) { return decoded(pen_bytes(samples)); }

}  // namespace lumaro::test_support
